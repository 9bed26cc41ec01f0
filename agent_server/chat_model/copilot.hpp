// Requests of "github-copilot" providers go through the Copilot command-line agent rather
// than HTTP: each request converts its chat-completions body, starts an agent process of
// its own, creates a session that may only ask for the request's own tools, imports the
// whole conversation, reads one answer from the session's events and ends the session and
// the process. The tool calls come back as a Round for the turn loop to run.
#pragma once

#include <chrono>
#include <expected>
#include <set>
#include <string>

#include "agent_server/chat_model/error.hpp"
#include "agent_server/chat_model/sink.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/chat_model/transport.hpp"
#include "agent_server/chat_model/usage.hpp"

namespace tovira_app_server::chat_model::copilot {

inline constexpr std::size_t kAnswerLimit = 8 * 1024 * 1024;

// What every request uses: the agent to start (a path, or a name looked up in PATH) and the
// time limits. One setting for the process; the runtime sets the program it is given.
struct Settings {
  std::string program = "copilot";
  std::chrono::milliseconds handshake{15'000};
  std::chrono::milliseconds create{30'000};
  std::chrono::milliseconds exchange{180'000};
  std::chrono::milliseconds close{3'000};  // the abort, then the deletion, each
};
void configure(Settings settings);
void set_program(std::string program);
Settings settings();

// A session's managed settings allow the request only when nothing is managed and no
// policy helper failed: failClosed false, managedKeys empty, and the three flags unset.
std::expected<void, ModelError> verify_policy(const Json& managed);

// account: the provider's `copilotAccount` (null when absent); body: a chat-completions
// request body; failed_calls: the ids of the calls whose tool failed.
Task<std::expected<Round, ModelError>> infer(const Json& account, const Json& body, TokenUsage& usage,
                                             DeltaCallback callback, const std::set<std::string>& failed_calls = {});

}  // namespace tovira_app_server::chat_model::copilot
