// The tool dispatcher: one tool call of a model round or of a Code Mode cell. It shows
// the call to the page as a tool item, routes it to one adapter (tool_routes.hpp), keeps
// the approval outcome and the turn's cancelled flag, shortens long output, completes the
// item and hands back what the round stores and sends on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/tool_context.hpp"
#include "agent_server/usage/event.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"

namespace tovira_app_server::turn {

inline constexpr std::size_t kInlineLimit = 24576;
inline constexpr std::size_t kCodeModeInlineLimit = 4194304;
inline constexpr std::size_t kCodeModePreviewLimit = 4096;

// Shared by the calls of one round.
struct ToolFlags {
  bool interrupted = false;  // the turn's cancelled flag
  bool context_changed = false;
};

struct ToolOutcome {
  std::optional<usage::Event> usage;  // absent when the turn was interrupted before the call
  std::vector<usage::Event> nested;   // calls made by the tool itself, in order
  Json message;                       // the stored tool message
  std::string text;                   // the output for the model
  bool failed = false;
  std::optional<std::string> retained;  // output id of a Code Mode output retained whole
  std::vector<std::string> previews;    // images for the model, standard Base64
  int64_t input = 0, output = 0, total = 0;
  bool context_changed = false;
};

// Advances `seq`, shows the call as a tool item, and answers it. Sets flags.interrupted
// when it finds the turn interrupted.
tovira::platform::async::Task<ToolOutcome> run_tool(const chat_model::ToolCall& call, ToolContext& context,
                                                    const Emitter& emitter, uint64_t& seq,
                                                    tovira::platform::async::CancellationToken stop, ToolFlags& flags,
                                                    bool from_code_mode = false);

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_output(std::string_view text, std::size_t limit);

}  // namespace tovira_app_server::turn
