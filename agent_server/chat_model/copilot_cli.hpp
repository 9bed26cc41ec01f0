// The Copilot command-line agent as a child process: started with "--server --stdio
// --no-auto-update", spoken to in JSON-RPC 2.0 frames with Content-Length headers over its
// standard streams, its protocol version checked first. On top of it: the GitHub
// device-code sign-in and the account's model list. Every call is blocking and ends early
// when its cancellation flag is raised. Dropping the connection ends the agent's process
// group.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model::copilot {

using Json = tovira::platform::json::Json;

// The protocol spoken; an agent that reports no version is taken at its word.
inline constexpr int kProtocolVersion = 4;

// Raised once to end every wait of one sign-in attempt.
struct Cancel {
  std::atomic<bool> raised{false};
};

struct CallError {
  bool cancelled = false;
  std::string message;
};

class Connection {
 public:
  // Starts `program` (a path, or a name looked up in PATH) and checks its protocol.
  // Errors: texts::kCliMissing when it cannot be started, texts::kSdkFailed otherwise.
  static std::expected<std::shared_ptr<Connection>, CallError> connect(const std::string& program,
                                                                       const std::shared_ptr<Cancel>& cancel);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::expected<Json, CallError> call(std::string_view method, const Json& params,
                                      const std::shared_ptr<Cancel>& cancel, std::chrono::milliseconds limit);
  void notify(std::string_view method, const Json& params);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// GitHub's page where the user enters a device code, and the web address a signed-in
// account's host must be.
inline constexpr std::string_view kDeviceLoginPage = "https://github.com/login/device";
inline constexpr std::string_view kGithubWeb = "https://github.com";

// A Copilot account record: {id, login, host} after a device-code sign-in, {login} alone when
// the agent was signed in already (id and host empty).
struct Account {
  std::string id;
  std::string host;
  std::string login;
  Json reference() const;
};

class DeviceFlow {
 public:
  DeviceFlow(std::shared_ptr<Connection> connection, std::string flow_id, std::string user_code,
             std::chrono::seconds expiry)
      : connection_(std::move(connection)),
        flow_id_(std::move(flow_id)),
        user_code_(std::move(user_code)),
        expiry_(expiry) {}
  const std::string& user_code() const { return user_code_; }
  // Waits, at most the flow's expiry from now, for the user to finish on GitHub's page,
  // giving the agent the user's consent to a plaintext credential file once when it asks.
  // A failure, or a cancellation meanwhile, tells the agent to cancel the sign-in.
  std::expected<Account, CallError> finish(bool allow_plaintext, const std::shared_ptr<Cancel>& cancel);
  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::string flow_id_;
  std::string user_code_;
  std::chrono::seconds expiry_;
};

// A device flow to complete, or an account that is signed in already.
struct Enrollment {
  std::optional<DeviceFlow> flow;
  std::optional<Account> account;
};

// The login the agent is signed in to ("auth.getStatus"), if any.
std::expected<std::optional<std::string>, CallError> signed_in_login(Connection& connection,
                                                                     const std::shared_ptr<Cancel>& cancel);
// Within 30 seconds: the signed-in account, or a started device-code sign-in.
std::expected<Enrollment, CallError> enroll(const std::shared_ptr<Connection>& connection,
                                            const std::shared_ptr<Cancel>& cancel);
// The models of an account record, in the agent's order; a record without an id must be the
// agent's signed-in login. Within `limit`.
std::expected<std::vector<std::string>, CallError> account_models(Connection& connection, const Json& account,
                                                                  std::chrono::milliseconds limit);

}  // namespace tovira_app_server::chat_model::copilot
