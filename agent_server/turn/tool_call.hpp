// One tool call of a model round, as the turn loop sees it: the call goes to the tool
// dispatcher, which announces it to the page, runs it and hands back what the round
// stores and sends on. Until the dispatcher's routing lands, every call is answered as a
// tool this session does not provide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/usage/event.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"

namespace tovira_app_server::turn {

// Shared by the calls of one round.
struct ToolFlags {
  bool interrupted = false;
  bool context_changed = false;
};

struct ToolOutcome {
  std::optional<usage::Event> usage;  // absent when the turn was interrupted before the call
  std::vector<usage::Event> nested;   // calls made by the tool itself, in order
  Json message;                       // the stored tool message
  std::string text;                   // the output for the model
  std::vector<std::string> previews;  // generated images as data URLs
  int64_t input = 0, output = 0, total = 0;
  bool context_changed = false;
};

// Advances `seq`, shows the call as a tool item, and answers it. Sets flags.interrupted
// when it finds the turn interrupted.
tovira::platform::async::Task<ToolOutcome> run_tool(const chat_model::ToolCall& call, const Emitter& emitter,
                                                    uint64_t& seq, tovira::platform::async::CancellationToken stop,
                                                    ToolFlags& flags);

}  // namespace tovira_app_server::turn
