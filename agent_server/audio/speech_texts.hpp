// Texts of speech synthesis.
#pragma once

namespace tovira_app_server::audio::texts {

// The constants in this namespace are pointers, so == between two of them compares addresses;
// compare the words through std::string_view.
inline constexpr const char* kBadSpeechText = "朗读文本为空或超出大小限制";
inline constexpr const char* kBadVoice = "音色名称无效";
inline constexpr const char* kNoSpeechAudio = "语音模型未返回音频";
inline constexpr const char* kGeminiSpeechFormat = "Gemini 返回了不支持的语音格式";
inline constexpr const char* kBadRate = "语音采样率无效";
inline constexpr const char* kBadPcm = "PCM 音频数据无效";
inline constexpr const char* kDashScopeNoAudio = "百炼未返回合成音频";
inline constexpr const char* kDashScopeNoHttps = "百炼音频地址无法使用 HTTPS";
inline constexpr const char* kUnknownSpeechFormat = "合成音频格式无法识别";
inline constexpr const char* kSpeechTimeout = "语音合成超时";
// The size is part of the sentence, so it has to change together with the limit it reports.
inline constexpr const char* kSpeechTooLarge = "合成音频超过 24 MiB";

// These are voice identifiers of the speech services rather than sentences to show, so they must
// not be translated.
inline constexpr const char* kDefaultOpenAiVoice = "alloy";
inline constexpr const char* kDefaultGeminiVoice = "Kore";
inline constexpr const char* kDefaultDashScopeVoice = "Cherry";

}  // namespace tovira_app_server::audio::texts
