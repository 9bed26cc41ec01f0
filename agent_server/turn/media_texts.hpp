// Texts of the image generation and speech adapters.
#pragma once

#include "agent_server/common/texts.hpp"

namespace tovira_app_server::turn::texts {

inline constexpr const char* kGenerateImageTitle = "用 {} 生成图片";
inline constexpr const char* kImageDetail = "{}\n\n会调用画图模型服务并可能产生费用。";
inline constexpr const char* kSpeechTitle = "用 {} 合成语音";
inline constexpr const char* kSpeechDetail = "{}\n\n会将内容发送到配置的语音模型服务。";
inline constexpr const char* kImageSaved = "已生成并保存到 {}。";
inline constexpr const char* kSpeechSaved = "语音已生成并保存到 {}。";

inline constexpr const char* kImageUnattended = "无人值守模式无法批准画图请求";
inline constexpr const char* kSpeechUnattended = "无人值守模式无法批准语音请求";
inline constexpr const char* kImagePolicyBefore = "审批策略已更新，请重新发起画图";
inline constexpr const char* kSpeechPolicyBefore = "审批策略已更新，请重新发起语音请求";
inline constexpr const char* kImagePolicySave = "审批策略已更新，生成图片未保存";
inline constexpr const char* kSpeechPolicySave = "审批策略已更新，生成音频未保存";
inline constexpr const char* kImageChannelFailed = "画图渠道不可用";
inline constexpr const char* kSpeechChannelFailed = "语音渠道不可用";
inline constexpr const char* kImageSaveUncertain = "生成图片保存结果待核对";
inline constexpr const char* kSpeechSaveUncertain = "生成音频保存结果待核对";
inline constexpr const char* kImageInterrupted = "已中断，已发出的画图请求可能已经产生费用";
inline constexpr const char* kSpeechInterrupted = "语音请求已中断";
inline constexpr const char* kMediaDeclined = common::texts::kUserDeclined;
inline constexpr const char* kSpeechBadArguments = "语音工具参数无效";
inline constexpr const char* kArgumentEmpty = "{} 不能为空";
inline constexpr const char* kNoImageModel = "未配置画图模型";
inline constexpr const char* kNoChannelDatabase = "模型渠道数据库不可用";

}  // namespace tovira_app_server::turn::texts
