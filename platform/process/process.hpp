// Child processes: every program the application runs starts here.
//
// A child is spawned with posix_spawn into a process group of its own, with pipes opened
// close-on-exec and an environment built explicitly (never the credentials the application
// itself holds). Its exit is awaited on the io_context through a pidfd. Dropping a Child
// kills its whole group and reaps the leader, so no program outlives the object that
// started it unless the object is kept. Every group also ends with the application, even
// one killed by SIGKILL: a watcher process of our own kills the groups still running then.
//
// run() is the common case: spawn, feed stdin, capture both streams up to their caps,
// end the group on a deadline or on cancellation, and report how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"

namespace tovira::platform::process {

using async::Executor;
using async::Task;

// Names a child never receives, whatever the caller puts in its environment.
bool never_passed(std::string_view name);

// The proxy and certificate variables: HTTP_PROXY, HTTPS_PROXY, NO_PROXY and ALL_PROXY in
// upper or lower case, SSL_CERT_FILE, SSL_CERT_DIR and NODE_EXTRA_CA_CERTS. A child that
// reaches the network fails without them behind a proxy or a private certificate authority.
bool is_network_variable(std::string_view name);
// What a child started for the user (an MCP server, the Copilot agent) keeps of the
// application's own environment: PATH, HOME, LANG, LC_*, XDG_*, TMPDIR and the network
// variables; nothing that may hold a credential.
bool is_allow_listed(std::string_view name);

// An explicit child environment, kept in insertion order.
class Environment {
 public:
  Environment() = default;
  // The application's own environment without the names never passed on.
  static Environment inherit();
  // The application's own environment restricted to the allow-listed names.
  static Environment allow_listed();

  void set(std::string name, std::string value);
  void unset(std::string_view name);
  const std::string* get(std::string_view name) const;
  // Removes every entry whose name the predicate accepts.
  void remove_if(const std::function<bool(std::string_view name)>& drop);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

enum class Stdio { Null, Pipe };

struct SpawnOptions {
  // An absolute or relative path, or a bare name looked up in the child environment's PATH
  // (the application's own PATH is never consulted).
  std::string program;
  std::vector<std::string> args;     // argv[1..]
  std::optional<std::string> argv0;  // defaults to `program`
  Environment env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  bool stderr_to_stdout = false;  // both streams into the stdout pipe, in write order
  // Held by the child's handle until the child has been reaped and the handle is gone: what
  // must outlive the process (and go with it), such as the mount points of a sandbox.
  std::shared_ptr<void> keep_alive;
};

struct SpawnError {
  std::string message;
  int error = 0;  // errno, 0 when not a system error
};

struct ExitStatus {
  int code = -1;   // exit code when the child exited
  int signal = 0;  // the signal that ended it, otherwise 0
  bool exited() const { return signal == 0 && code >= 0; }
  bool success() const { return exited() && code == 0; }
  std::string describe() const;
};

// One end of a pipe to or from a child, served on the child's executor.
class Pipe {
 public:
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reads what is there, up to `size` bytes; 0 at the end of the stream (or after close()).
  // Throws operation_aborted when the awaiting task is cancelled, like any Asio wait.
  Task<std::size_t> read_some(char* data, std::size_t size);
  // Writes everything; false when the child's end is gone.
  Task<bool> write_all(std::string_view data);
  // Writes what the pipe takes at once, on the calling thread and without waiting: the bytes
  // written (0 when the pipe is full), or nullopt when the child's end is gone.
  std::optional<std::size_t> write_now(std::string_view data);
  void close();
  bool is_open() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Child;
  explicit Pipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Child {
 public:
  static std::expected<Child, SpawnError> spawn(Executor ex, SpawnOptions options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills the group and reaps the leader if that has not happened.
  ~Child();

  pid_t pid() const;
  // The child's process group (its own pid).
  pid_t pgid() const;

  // nullptr for a stream that is not piped.
  Pipe* stdin_pipe();
  Pipe* stdout_pipe();
  Pipe* stderr_pipe();

  // Waits for the leader to exit and reaps it. Cancelling the wait leaves the child running.
  Task<ExitStatus> wait();
  // The status once the leader has been reaped (by wait() or here, without blocking).
  std::optional<ExitStatus> try_wait();
  // Sends `sig` to every process of the group.
  void kill_group(int sig);
  // SIGKILL to the group, then reaps the leader (blocking briefly): what dropping does.
  void kill_and_reap();
  // Once the leader has been reaped: processes it left behind in its group keep running
  // when this Child is dropped. Does nothing (and returns false) while the leader runs.
  bool leave_group();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Child(std::shared_ptr<Impl> impl);
  // Shared with the exit wait in flight, which may outlive a moved-from or dropped Child.
  std::shared_ptr<Impl> impl_;
};

struct RunOptions {
  std::string input;  // written to stdin, which is then closed (needs stdin_mode Pipe)
  std::size_t stdout_cap = 64u << 20;
  std::size_t stderr_cap = 1u << 20;
  // Ends the child at once when a stream passes its cap, rather than reading on and
  // discarding the rest.
  bool kill_at_cap = false;
  // With kill_at_cap: false lets standard error pass its cap without ending the child (the
  // rest of it is read and dropped), so only standard output decides.
  bool kill_at_stderr_cap = true;
  std::optional<async::Deadline> deadline;
  async::CancellationToken token;
  // After the leader exits, how long pipes still held open by processes it left behind are
  // read before the run stops waiting for them.
  std::chrono::milliseconds drain_after_exit{200};
  // When the leader exits on its own, what it started in the background is left running
  // instead of being killed with the group.
  bool leave_leftovers = false;
  // Sees every chunk as it arrives (before caps apply), on the run's strand.
  std::function<void(std::string_view chunk, bool from_stderr)> on_output;
};

enum class RunEnd { Exited, TimedOut, Cancelled };

struct RunResult {
  RunEnd end = RunEnd::Exited;
  ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  std::uint64_t out_total = 0;  // bytes the child wrote, kept or not
  std::uint64_t err_total = 0;
  // The leader exited but processes it left behind still held its output open.
  bool output_incomplete = false;
  pid_t pgid = 0;
};

// Spawns on the calling task's executor and runs the child to its end. On a deadline or a
// cancelled token the whole group is killed; the result says which ended it. A deadline
// that passes after the leader exited, while leftovers still hold its output, only ends
// the reading (output_incomplete): the run counts as exited. If the calling
// task itself is aborted, the group is killed and reaped before the abort propagates.
Task<std::expected<RunResult, SpawnError>> run(SpawnOptions options, RunOptions run_options = {});

// The same for a child already spawned (on the calling task's executor); its stdin pipe,
// if any, receives `input`.
Task<RunResult> collect(Child child, RunOptions run_options = {});

// Looks `name` up in a PATH value; names holding a slash are returned as they are.
std::optional<std::string> find_program(std::string_view name, std::string_view path_value);

}  // namespace tovira::platform::process
