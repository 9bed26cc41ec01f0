// One running MCP client session: JSON-RPC 2.0 over a transport (a child process's standard
// streams with one message per line, or streamable HTTP), the initialize handshake, requests
// with their answers, and the server's own messages: a tools-list-changed notification
// raises the session's change counter, every other notification is dropped, and a request
// from the server is refused as an unknown method (a ping is answered). A message that
// cannot be read fails the request it answers at once. What a server may make the client do
// on its own is bounded: past kUnaskedMessages messages, or kUnaskedBytes, that answer
// nothing within kUnaskedWindow, the session is dropped and says why, and so do the call
// waiting then and every later call of its tools.
//
// The session's tasks own its transport; dropping the last Session handle (or cancel())
// ends them, kills a child process's group and fails every request still waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_server/mcp/server.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::mcp {

inline constexpr const char* kProtocolVersion = "2025-11-25";
inline constexpr const char* kClientName = "Tovira";
inline constexpr const char* kClientVersion = "1.0.0";
// One incoming message (a stdio line, an HTTP body, one server-sent event) at most.
inline constexpr std::size_t kMessageCap = 4u << 20;
// Messages a server may send that answer no request of the client (notifications, its own
// requests, stray or unreadable lines) within one window, and their bytes: each message
// counts its size and at least kUnaskedBytes / kUnaskedMessages, so both a flood of small
// messages and one of large messages (logs of megabytes) pass it. A chatty server stays far
// below; one that floods passes it within moments.
inline constexpr std::size_t kUnaskedMessages = 2000;
inline constexpr std::uint64_t kUnaskedBytes = 32ull << 20;
inline constexpr std::chrono::seconds kUnaskedWindow{10};

struct RpcError {
  enum class Kind {
    Remote,        // the server answered with a JSON-RPC error
    Closed,        // the session ended before the answer
    AuthRequired,  // the HTTP server demands authorization (401)
    Unreadable,    // the server's answer cannot be read
    Transport,     // anything else below the protocol
  };
  Kind kind = Kind::Transport;
  std::string message;
};

// What an HTTP transport needs beyond the row: the bearer token to send, if any. The OAuth
// sign-in plugs in here; a 401 answer surfaces as RpcError::Kind::AuthRequired with the
// resource-metadata address the server named (when it named one).
struct HttpAccess {
  std::optional<std::string> bearer_token;
  // CA certificates trusted besides the system's (tests only).
  std::optional<std::filesystem::path> extra_ca_file;
  // Filled with the resource-metadata address of a 401's challenge, when it names one.
  std::shared_ptr<std::optional<std::string>> challenge;
};

struct SessionState;

class Session {
 public:
  struct Private {};
  Session(Private, std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the row's child process (no shell; the allow-listed environment plus the row's
  // own variables) and runs the handshake. The failure is the user-facing message; a
  // failed handshake of a child carries the last lines of its error output, masked, which
  // is otherwise read and dropped.
  static tovira::platform::async::Task<tovira::platform::Result<std::shared_ptr<Session>>> start(
      tovira::platform::async::Runtime& rt, const Server& server, HttpAccess access = {});

  using Result = std::expected<tovira::platform::json::Json, RpcError>;
  // Sends a request and waits for its answer (callers bound the wait).
  tovira::platform::async::Task<Result> request(std::string method, std::optional<tovira::platform::json::Json> params);

  const tovira::platform::json::Json& initialize_result() const { return init_; }
  bool declares_tools() const;
  std::uint64_t generation() const;
  // False once the transport has ended or the session was cancelled.
  bool running() const;
  bool cancelled() const;
  void cancel();
  // Why the client dropped the server, when it did (it sent more than it may on its own).
  std::optional<std::string> drop_reason() const;
  // Where a 401 said the resource's metadata lives, when it said so.
  std::optional<std::string> resource_metadata() const;

 private:
  std::shared_ptr<SessionState> state_;
  tovira::platform::json::Json init_;
};

// The environment a stdio server starts from: the allow-listed names of the application's
// own (platform/process), then the row's variables.
std::vector<std::pair<std::string, std::string>> server_environment(const Server& server);

}  // namespace tovira_app_server::mcp
