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

struct Account {
  std::string id;
  std::string host;
  std::string login;
  Json reference() const;  // {id, host, login}
};

class DeviceFlow {
 public:
  DeviceFlow(std::shared_ptr<Connection> connection, std::string user_code)
      : connection_(std::move(connection)), user_code_(std::move(user_code)) {}
  const std::string& user_code() const { return user_code_; }
  // Waits for the user to finish on GitHub's page; when cancelled meanwhile, the agent is
  // told to cancel the authentication.
  std::expected<Account, CallError> finish(bool allow_plaintext, const std::shared_ptr<Cancel>& cancel);
  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::string user_code_;
};

// A device flow to complete, or an account that is signed in and can run models.
struct Enrollment {
  std::optional<DeviceFlow> flow;
  std::optional<Account> account;
};

std::expected<Enrollment, CallError> enroll(const std::shared_ptr<Connection>& connection,
                                            const std::shared_ptr<Cancel>& cancel);
std::expected<std::vector<std::string>, CallError> account_models(Connection& connection, const Json& account,
                                                                  std::chrono::milliseconds limit);

}  // namespace tovira_app_server::chat_model::copilot
