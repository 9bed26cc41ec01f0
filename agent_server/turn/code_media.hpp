// The media a Code Mode call collected from its script: resolved one at a time on the
// blocking pool, bounded in total, generated pictures and audio saved under the workspace's
// "generated/" after approval, pictures attached for the model, every item listed as a
// content part. Also the short title of an exec call's item.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_server/code_mode/events.hpp"
#include "agent_server/turn/code_evidence.hpp"

namespace tovira_app_server::turn {

inline constexpr std::size_t kCodeMediaTotal = 16777216;
inline constexpr std::size_t kCodeMediaAttachBytes = 4194304;
inline constexpr std::size_t kCodeTitleChars = 120;

struct CodeMediaEnd {
  enum class Kind { Done, Failed, Interrupted } kind = Kind::Done;
  std::string error;
};

// Processes `items` in order, appending output lines to `text` and filling `evidence`; the
// first failure or interruption drops the items after it.
tovira::platform::async::Task<CodeMediaEnd> code_media_step(ToolCallScope& scope,
                                                            std::vector<code_mode::event::Media> items,
                                                            CodeEvidence& evidence, std::string& text);

// The first 120 characters of an exec call's string `title`; nothing for anything else.
std::optional<std::string> code_title(const chat_model::ToolCall& call);

}  // namespace tovira_app_server::turn
