// Sign-in flows: the Copilot device sign-in and the OAuth sign-ins of the HTTP MCP servers.
// A view of a Runtime (Runtime::sign_in()), valid while that runtime lives.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp::oauth {
class Manager;
}

namespace tovira_app_server::runtime {

class Runtime;
struct SharedState;

class SignIn {
 public:
  explicit SignIn(const Runtime& rt);

  // "provider/copilot/connect" for the phases "begin", "finish", "cancel" and "refresh".
  // Blocking: waits for the Copilot command-line agent (and for the user, in "finish").
  tovira::platform::Result<Json> connect_copilot_provider(const Json& params) const;
  // How long a started device sign-in waits for "finish" before it is dropped.
  void set_copilot_expiry(std::chrono::milliseconds after) const;

  // The OAuth manager of the HTTP MCP servers (its sealed file beside the database), once
  // the runtime has its executor; the MCP configuration takes its bearer tokens from it.
  std::shared_ptr<mcp::oauth::Manager> mcp_oauth() const;
  // Withdraws the pending sign-in of a server whose authorization page could not be opened.
  void cancel_mcp_oauth(std::string_view url) const;

 private:
  const Runtime& rt_;
  SharedState* shared_;
};

}  // namespace tovira_app_server::runtime
