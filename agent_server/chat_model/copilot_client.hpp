// The Copilot command-line agent as the asynchronous client one model request uses: a
// fresh agent process in a fresh temporary directory, spoken to in JSON-RPC 2.0 frames
// with Content-Length headers on its standard streams, from the request's own task. There
// is no reader of its own: a request reads the agent's frames until its answer comes,
// keeping the session events it passes on the way, and an event wait reads on where the
// last one stopped. Requests of the agent are answered as they arrive: permissions are
// denied, everything else is refused.
//
// The agent starts from an allow-listed environment (PATH, HOME, LANG, LC_*, XDG_*,
// TMPDIR), so no credential of ours and no token variable reaches it. Dropping the client
// kills the agent's process group, then removes its directory.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/chat_model/error.hpp"
#include "agent_server/chat_model/reading.hpp"
#include "agent_server/chat_model/transport.hpp"
#include "platform/async/timer.hpp"
#include "platform/fs/fs.hpp"
#include "platform/intake/intake.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"

namespace tovira_app_server::chat_model::copilot {

using Json = tovira::platform::json::Json;
using Deadline = tovira::platform::async::Deadline;

inline constexpr std::int64_t kClientProtocol = 4;

enum class Failure {
  Refused,   // the agent answered with an error
  Closed,    // the agent's output ended or broke the framing
  TimedOut,  // the deadline passed first
};

// The agent's environment: the allow-listed names of the application's own
// (platform/process), the proxy and certificate variables among them.
std::vector<std::pair<std::string, std::string>> agent_environment();

class Client {
 public:
  // Starts `program` ("--server", "--stdio", "--no-auto-update") and checks its protocol
  // within 15 seconds: version 4, or none reported. Errors: texts::kCliMissing when it cannot
  // be started, texts::kSdkFailed otherwise.
  static Task<std::expected<std::unique_ptr<Client>, ModelError>> connect(
      std::string program, std::chrono::milliseconds handshake = std::chrono::seconds(15));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Task<std::expected<Json, Failure>> request(std::string_view method, Json params, Deadline deadline);
  // The login the agent is signed in to, if any; texts::kSdkFailed when the status cannot be
  // read within 15 seconds.
  Task<std::expected<std::optional<std::string>, ModelError>> login();

  // From now on the events of `session_id` are kept for next_event.
  void subscribe(std::string session_id);
  // The next kept event ({type, data, ...}); Closed when the agent's output has ended.
  Task<std::expected<Json, Failure>> next_event(Deadline deadline);

  const std::filesystem::path& directory() const { return directory_->path(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  Client() = default;
  // Reads what the agent has written and handles every complete frame in it.
  Task<std::expected<void, Failure>> read_more(Deadline deadline);
  Task<void> handle(Json message);
  Task<bool> send(const Json& message);

  // Released last: the directory outlives the process that works in it.
  std::optional<tovira::platform::fs::TempDir> directory_;
  std::optional<tovira::platform::process::Child> child_;
  std::string buffer_;
  // Everything the agent writes for one request counts against the bound of one answer.
  tovira::platform::intake::Intake intake_{tovira::platform::intake::Bounds{.total = kMaxStreamBytes}};
  std::map<std::int64_t, Json> answers_;
  // Requests of our own whose answers nobody waits for (permission decisions).
  std::set<std::int64_t> unanswered_;
  std::deque<Json> events_;
  std::optional<std::string> session_;
  std::int64_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace tovira_app_server::chat_model::copilot
