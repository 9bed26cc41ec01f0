// Texts of the transcribe_audio tool.
#pragma once

#include "agent_server/turn/media_texts.hpp"

namespace tovira_app_server::turn::transcribe_texts {

// Filled with the speech-to-text role's model name.
inline constexpr const char* kTitle = "用 {} 转写音频";
inline constexpr const char* kDetail = texts::kSpeechDetail;
inline constexpr const char* kUnattended = texts::kSpeechUnattended;
// Also answers a policy that was Bypass at first and then asks for approval, because no approval
// was collected.
inline constexpr const char* kPolicyChanged = texts::kSpeechPolicyBefore;
// Covers both a missing transcriber and a preparation job that failed without a result.
inline constexpr const char* kUnavailable = texts::kSpeechChannelFailed;
inline constexpr const char* kInterrupted = texts::kSpeechInterrupted;
inline constexpr const char* kBadArguments = texts::kSpeechBadArguments;
inline constexpr const char* kEmptyArgument = texts::kArgumentEmpty;

}  // namespace tovira_app_server::turn::transcribe_texts
