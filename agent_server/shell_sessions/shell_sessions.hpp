// Persistent shells: long-lived /bin/sh processes in which the model runs one command after
// another, keeping directory, exported variables and functions. The Pool holds them by chat
// session and shell id within its limits; a Lease is the exclusive use of one shell for one
// command; the wrapper protocol reads each command's output, status and new directory back
// from the shell's one output stream.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent_server/common/shown.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/intake/intake.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}
namespace tovira_app_server::command_sandbox {
class Sandbox;
}
namespace tovira_app_server::command_tool {
class Redactor;
}

namespace tovira_app_server::shell_sessions {

using Path = std::filesystem::path;
namespace process = tovira::platform::process;

inline constexpr std::size_t kShellsPerSession = 4;
inline constexpr std::size_t kShellsInAll = 32;
inline constexpr std::size_t kOutputCap = 1000000;

struct Evaluation {
  std::string text;
  int32_t status = 0;
  bool complete = true;
  std::string cwd;
};

// One shell process with the buffered reader over its output.
class Shell {
 public:
  Shell(process::Child child, Path cwd, bool sandboxed);
  tovira::platform::async::Task<tovira::platform::Result<Evaluation>> evaluate(std::string command);
  const Path& cwd() const { return cwd_; }
  void set_cwd(Path p) { cwd_ = std::move(p); }
  bool sandboxed() const { return sandboxed_; }
  process::Child& child() { return child_; }

 private:
  struct Segment {
    std::string bytes;
    bool truncated = false;
  };
  tovira::platform::async::Task<tovira::platform::Result<Segment>> segment(std::size_t limit);

  process::Child child_;
  Path cwd_;
  bool sandboxed_;
  std::string buffer_;
  std::size_t pos_ = 0;
  tovira::platform::intake::Intake intake_;  // everything the shell prints, over its life
};

class Slot {
 public:
  Slot(std::unique_ptr<Shell> shell, pid_t pid);
  ~Slot();
  bool alive() const;
  // Kills the shell's whole process group; a second close does nothing.
  void close();
  bool try_acquire() { return !busy_.exchange(true); }
  void release() { busy_.store(false); }
  bool busy() const { return busy_.load(); }
  Shell& shell() { return *shell_; }
  std::chrono::steady_clock::time_point last_used() const;
  void touch();

 private:
  std::unique_ptr<Shell> shell_;
  mutable std::mutex pid_mutex_;
  std::optional<pid_t> pid_;
  std::atomic<bool> busy_{true};
  std::atomic<int64_t> last_used_;
};

// The masked output, then the server's notes after it; `text` is the two together.
struct Finished {
  std::string text;
  bool complete = true;
  std::string output;
  std::vector<common::Shown> notes;
};
struct TimedOut {
  std::string text;
  common::Shown shown;  // the same text with its key
};
struct Failed {
  std::string text;
  common::Shown shown;  // the same text with its key
};
struct Cancelled {};
using RunOutcome = std::variant<Finished, TimedOut, Failed, Cancelled>;

class Lease {
 public:
  Lease(std::string id, std::shared_ptr<Slot> slot, std::chrono::seconds idle);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  const std::string& id() const { return id_; }
  Shell& shell() { return slot_->shell(); }
  // Runs one command; consumes the lease. A time-out, a broken shell and a stop all end
  // the whole shell.
  tovira::platform::async::Task<RunOutcome> run(std::string command, std::chrono::seconds limit,
                                                tovira::platform::async::CancellationToken stop,
                                                const command_tool::Redactor& redactor);

 private:
  std::string id_;
  std::shared_ptr<Slot> slot_;
  std::chrono::seconds idle_;
};

class Pool {
 public:
  explicit Pool(std::chrono::seconds idle = std::chrono::seconds(1800));
  // Opens a shell in `dir` (inside the sandbox when one is given). The idle watcher runs on
  // `executor` when one is given.
  tovira::platform::Result<Lease> open(const std::string& session_id, const Path& dir,
                                       const command_sandbox::Sandbox* sandbox, process::Executor ex,
                                       tovira::platform::async::Runtime* executor) const;
  tovira::platform::Result<Lease> get(const std::string& session_id, const std::string& shell_id) const;
  void retire(const std::vector<std::string>& session_ids) const;
  // Shells hold descriptors registered with the io_context they were opened on: the
  // runtime clears the pool (interrupt_all) before that context ends.
  void clear(bool close) const;
  std::size_t size() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Slot>> shells;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
  std::chrono::seconds idle_;
};

}  // namespace tovira_app_server::shell_sessions
