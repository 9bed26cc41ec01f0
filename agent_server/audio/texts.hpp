// Texts of the audio services.
#pragma once

#include "agent_server/media_http/texts.hpp"

namespace tovira_app_server::audio::texts {

// The speech synthesis header fills this same namespace, so a name defined in both would be a
// redefinition wherever both are included.
inline constexpr const char* kUnsupported = "不支持的音频格式";
inline constexpr const char* kMismatch = "音频内容与文件格式不一致";
// The limit is spelled out in the words and does not follow from a constant, so a changed limit
// needs a changed sentence.
inline constexpr const char* kTooLarge = "音频超过 25 MiB";
inline constexpr const char* kBadBase64 = "音频 Base64 编码无效";
inline constexpr const char* kNoType = "音频文件缺少类型";
inline constexpr const char* kNoDir = "无法创建音频附件目录";
inline constexpr const char* kNoFile = "无法创建音频附件";
inline constexpr const char* kWriteFailed = "无法写入音频附件";
inline constexpr const char* kSaveFailed = "无法保存音频附件";
inline constexpr const char* kBadStagedName = "音频附件标识无效";
inline constexpr const char* kNoStagedDir = "音频附件不存在";
inline constexpr const char* kStagedUnreadable = "无法读取音频附件";
inline constexpr const char* kWorkspaceUnreadable = "无法读取工作区音频";

inline constexpr const char* kNoBaseUrl = "语音服务地址未配置";
inline constexpr const char* kQueryInBaseUrl = "语音服务地址不能包含查询参数";
inline constexpr const char* kProtocolUnsupported = "当前渠道协议不支持语音";
inline constexpr const char* kBadGeminiModel = "无效的 Gemini 语音模型 ID";
inline constexpr const char* kBadGeminiUrl = "Gemini 地址无效";
inline constexpr const char* kNoConnection = "无法初始化语音连接";
inline constexpr const char* kBadKey = "语音服务 Key 无效";
inline constexpr const char* kBadResponse = "语音服务响应格式无效";
inline constexpr const char* kRefused = "语音服务拒绝了请求";
inline constexpr const char* kGeminiUnfinished = "Gemini 未完成语音处理";
inline constexpr const char* kGeminiNoParts = "Gemini 没有返回语音处理结果";
// This one is a prompt rather than a message for the user. Asking for the transcription alone
// matters because anything else the model says would be mixed into the transcript.
inline constexpr const char* kGeminiInstruction = "Transcribe this audio verbatim. Return only the transcription.";

inline constexpr const char* kTimeout = "语音转写超时";
inline constexpr const char* kBadMime = "录音格式无效";
inline constexpr const char* kNoText = "转写响应缺少正文";
inline constexpr const char* kNotUtf8 = "转写结果不是 UTF-8 文本";
inline constexpr const char* kTranscriptTooLarge = "转写结果超过大小限制";

// From here on the names are aliases: each copies the pointer of a media_http text, so rewording
// the text there rewords it here too, and a wording meant for audio alone needs its own literal in
// place of the alias.
inline constexpr const char* kBadMediaUrl = media_http::texts::kBadUrl;
inline constexpr const char* kMediaUrlRules = media_http::texts::kUrlRules;
inline constexpr const char* kNoMediaConnection = media_http::texts::kNoConnection;
inline constexpr const char* kMediaStatus = media_http::texts::kStatus;
inline constexpr const char* kMediaTooLarge = media_http::texts::kTooLarge;
inline constexpr const char* kMediaReadFailed = media_http::texts::kReadFailed;

}  // namespace tovira_app_server::audio::texts
