// A Copilot session starts knowing nothing of the conversation: every request's
// chat-completions body is turned into the session's system text, the events to import and
// the tool records the session may call. Both conversions are pure and run before any
// agent process is started, so a body that cannot be converted costs no process.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "agent_server/chat_model/error.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model::copilot {

using Json = tovira::platform::json::Json;

struct History {
  std::string system;        // the "system" and "developer" texts joined by a blank line
  std::vector<Json> events;  // {type, data} in conversation order
};

// `messages`: the body's message list (null when absent). The results of `failed_calls` are
// imported as failed, so the model reads them as errors rather than as output.
std::expected<History, ModelError> history(const Json& messages, const std::set<std::string>& failed_calls = {});

// `tools`: the body's tool list; anything but an array means no tools. Each record holds
// name, description, parameters, defer "never" and overridesBuiltInTool true.
std::expected<std::vector<Json>, ModelError> copilot_tools(const Json& tools);

}  // namespace tovira_app_server::chat_model::copilot
