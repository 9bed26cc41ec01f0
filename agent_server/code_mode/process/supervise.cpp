#include "agent_server/code_mode/process/supervise.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "agent_server/code_mode/process/frames.hpp"
#include "agent_server/code_mode/reply.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"

namespace tovira_app_server::code_mode::process {

namespace async = tovira::platform::async;
namespace asio = boost::asio;
using async::Task;
using Outcome = std::expected<void, std::string>;
using Conversation = std::expected<Outcome, std::string>;  // the script's outcome, or an I/O error

namespace {

// The worker's process; killed and reaped when dropped unless it was reaped already.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  void kill_and_reap() {
    if (pid <= 0 || reaped) return;
    // The worker leads its own group; anything it started goes with it.
    bool sent = ::kill(-pid, SIGKILL) == 0;
    sent = (::kill(pid, SIGKILL) == 0) || sent;
    if (!sent && errno != ESRCH) return;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  bool try_reap() {
    if (reaped) return true;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) reaped = true;
    return reaped;
  }
};

std::string os_error(int err) { return std::strerror(err); }

struct Pipes {
  int child_in = -1, parent_out = -1;  // the worker's standard input
  int parent_in = -1, child_out = -1;  // the worker's standard output
  ~Pipes() {
    for (int fd : {child_in, parent_out, parent_in, child_out})
      if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> spawn_worker(const std::filesystem::path& worker, Child& child, Pipes& pipes) {
  int a[2], b[2];
  if (::pipe2(a, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  pipes.child_in = a[0];
  pipes.parent_out = a[1];
  if (::pipe2(b, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  pipes.parent_in = b[0];
  pipes.child_out = b[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.child_in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.child_out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  posix_spawn_file_actions_addchdir_np(&actions, tmp.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::string path = worker.string();
  char* argv[] = {path.data(), const_cast<char*>(texts::kWorkerFlag), nullptr};
  char* envp[] = {nullptr};  // the worker gets nothing of the agent's environment
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));
  child.pid = pid;
  ::close(pipes.child_in);
  ::close(pipes.child_out);
  pipes.child_in = pipes.child_out = -1;
  return {};
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

Task<std::expected<void, std::string>> write_line(asio::posix::stream_descriptor& out, std::string line) {
  boost::system::error_code ec;
  co_await asio::async_write(out, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled write is the race being decided elsewhere, not a pipe failure.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>();
}

Task<Line> read_line(asio::posix::stream_descriptor& in, FrameReader& reader) {
  std::string chunk(65536, '\0');
  for (;;) {
    auto status = reader.scan();
    if (status == FrameReader::Status::Line) co_return reader.take();
    if (status == FrameReader::Status::TooLong) co_return std::unexpected(std::string(texts::kFrameTooLarge));
    boost::system::error_code ec;
    std::size_t n = co_await in.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(FrameReader::incomplete());
    if (ec) co_return std::unexpected(ec.message());
    reader.feed(chunk.data(), n);
  }
}

Task<Conversation> converse(asio::posix::stream_descriptor& to_worker, asio::posix::stream_descriptor& from_worker,
                            Host& host, const Initialization& init) {
  auto first = encode(init);
  if (!first) co_return std::unexpected(first.error());
  auto writing = write_line(to_worker, std::move(*first));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return std::unexpected(wrote.error());
  FrameReader reader;
  for (;;) {
    auto line = co_await read_line(from_worker, reader);
    if (!line) co_return std::unexpected(line.error());
    auto packet = parse_packet(*line);
    if (!packet) co_return std::unexpected(packet.error());
    if (auto* finished = std::get_if<Finished>(&*packet)) co_return std::move(finished->outcome);
    auto handling = host.handle(std::move(std::get<Request>(*packet)));
    Reply reply = co_await std::move(handling);
    auto frame = encode_reply(reply);
    // A reply that only outgrows the frame once escaped fails that one call, not the cell.
    if (!frame) frame = encode_reply(std::unexpected(frame.error()));
    if (!frame) co_return std::unexpected(frame.error());
    auto writing_reply = write_line(to_worker, std::move(*frame));
    auto sent = co_await std::move(writing_reply);
    if (!sent) co_return std::unexpected(sent.error());
  }
}

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

Task<void> supervise(std::filesystem::path worker, std::shared_ptr<Host> host, std::string source,
                     std::string summary_json, std::chrono::milliseconds budget, CellControl control,
                     async::Sender<Event> events) {
  ignore_broken_pipes();
  auto executor = co_await asio::this_coro::executor;
  Child child;
  Pipes pipes;
  std::string error;
  Outcome outcome;
  bool failed = false;

  if (auto spawned = spawn_worker(worker, child, pipes); !spawned) {
    failed = true;
    error = spawned.error();
  } else {
    asio::posix::stream_descriptor to_worker(executor, pipes.parent_out);
    asio::posix::stream_descriptor from_worker(executor, pipes.parent_in);
    pipes.parent_out = pipes.parent_in = -1;
    Initialization init{std::move(source), std::move(summary_json), static_cast<uint64_t>(budget.count())};
    auto conversation = converse(to_worker, from_worker, *host, init);
    auto raced = co_await async::select(control.token, std::move(conversation), control.expires);
    boost::system::error_code ignored;
    to_worker.close(ignored);
    if (raced.is_cancelled()) {
      failed = true;
      error = texts::kWorkerCancelled;
    } else if (raced.is_timed_out()) {
      failed = true;
      error = texts::kWorkerDeadline;
    } else if (!raced.value()) {
      failed = true;
      error = raced.value().error();
    } else {
      outcome = std::move(*raced.value());
    }
    if (failed) {
      child.kill_and_reap();
    } else {
      // The worker has said its last word; it must now leave by itself, and cleanly.
      auto until = async::Clock::now() + std::chrono::seconds(5);
      while (!child.try_reap() && async::Clock::now() < until && !control.token.is_cancelled())
        co_await async::sleep(std::chrono::milliseconds(2));
      if (!child.reaped) {
        child.kill_and_reap();
        failed = true;
        error = texts::kWorkerDidNotExit;
      } else if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
        failed = true;
        error = format_text(texts::kWorkerExitedWith, describe_status(child.status));
      }
    }
    from_worker.close(ignored);
  }
  if (failed) outcome = std::unexpected(format_text(texts::kWorkerCommFailed, error));
  host.reset();
  auto reporting = control.report(std::move(events), std::move(outcome));
  co_await std::move(reporting);
}

}  // namespace tovira_app_server::code_mode::process
