// Requests of "github-copilot" providers go through the Copilot command-line agent rather
// than HTTP. That backend is a module of its own; until it is connected, this delegation
// point answers every request with the not-connected text and sends nothing.
#pragma once

#include <expected>

#include "agent_server/chat_model/error.hpp"
#include "agent_server/chat_model/sink.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/chat_model/transport.hpp"
#include "agent_server/chat_model/usage.hpp"

namespace tovira_app_server::chat_model::copilot {

// account: the provider's `copilotAccount` (null when absent); body: a chat-completions
// request body.
Task<std::expected<Round, ModelError>> infer(const Json& account, const Json& body, TokenUsage& usage,
                                             DeltaCallback callback);

}  // namespace tovira_app_server::chat_model::copilot
