// Texts of the transcribe_audio tool.
#pragma once

namespace tovira_app_server::turn::transcribe_texts {

inline constexpr const char* kTitle = "用 {} 转写音频";
inline constexpr const char* kDetail = "{}\n\n会将内容发送到配置的语音模型服务。";
inline constexpr const char* kUnattended = "无人值守模式无法批准语音请求";
inline constexpr const char* kPolicyChanged = "审批策略已更新，请重新发起语音请求";
inline constexpr const char* kUnavailable = "语音渠道不可用";
inline constexpr const char* kInterrupted = "语音请求已中断";
inline constexpr const char* kBadArguments = "语音工具参数无效";
inline constexpr const char* kEmptyArgument = "{} 不能为空";

}  // namespace tovira_app_server::turn::transcribe_texts
