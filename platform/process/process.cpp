// Spawning, the environment and the Child/Pipe objects.
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/timer.hpp"
#include "platform/process/process_impl.hpp"

extern char** environ;

namespace tovira::platform::process {

namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::string errno_text(int e) { return std::strerror(e); }

// Writing to a pipe whose reader is gone must be an error we can report, not a signal
// that ends the application. Children get the default disposition back at spawn.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Only the default disposition is replaced, so a handler the process installed earlier stays
    // in force.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// Sole owner of a descriptor, with -1 for none. spawn relies on it to close whatever pipe ends are
// open on an early return.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

std::expected<std::pair<Fd, Fd>, SpawnError> make_pipe() {
  int fds[2];
  // Close-on-exec from creation, so a child started by another thread cannot inherit an end and
  // keep the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(SpawnError{"could not create a pipe: " + errno_text(errno), errno});
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// On Linux a raw 768 is a normal exit and gives code 3; a raw 9 is a death by signal and gives
// signal 9. Only the matching field is set.
ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

bool never_passed(std::string_view name) {
  // Matched without regard to case: a differently cased copy carries the same secret.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
  };
  // Upper case is required here: same() raises the letters of its first argument alone, so
  // tovira_llm_key matches, but a lower-case letter in these literals never would.
  return same(name, "TOVIRA_MASTER_KEY") || same(name, "TOVIRA_LLM_KEY");
}

bool is_network_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"HTTP_PROXY",    "http_proxy",   "HTTPS_PROXY",        "https_proxy",
                                                "NO_PROXY",      "no_proxy",     "ALL_PROXY",          "all_proxy",
                                                "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};
  for (std::string_view n : kNames)
    if (name == n) return true;
  return false;
}

bool is_allow_listed(std::string_view name) {
  // Whole names here, prefixes below: LANG passes, LANGUAGE does not, LC_ALL does.
  if (name == "PATH" || name == "HOME" || name == "LANG" || name == "TMPDIR") return true;
  return name.starts_with("LC_") || name.starts_with("XDG_") || is_network_variable(name);
}

Environment Environment::allow_listed() {
  Environment env = inherit();
  env.remove_if([](std::string_view name) { return !is_allow_listed(name); });
  return env;
}

Environment Environment::inherit() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Split at the first '=', so A=b=c gives A the value b=c. An entry with no '=' or an empty
    // name is skipped; of duplicates the last wins, since set() overwrites.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    auto name = entry.substr(0, eq);
    if (never_passed(name)) continue;
    env.set(std::string(name), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Keeps names unique: a known name has its value replaced where it stands, a new one goes to the
// end. Names are not checked here; spawn leaves out those it cannot pass.
void Environment::set(std::string name, std::string value) {
  for (auto& [n, v] : entries_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

void Environment::unset(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == name; });
}

// The pointer leads into entries_, so a later set, unset or remove_if can leave it dangling. Null
// means not set, unlike a pointer to an empty value.
const std::string* Environment::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (n == name) return &v;
  return nullptr;
}

void Environment::remove_if(const std::function<bool(std::string_view)>& drop) {
  std::erase_if(entries_, [&](const auto& e) { return drop(e.first); });
}

std::string ExitStatus::describe() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  if (code >= 0) return "exit code " + std::to_string(code);
  return "exit status unknown";
}

std::optional<std::string> find_program(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path, unchecked here; a bad one fails in posix_spawn
  // instead.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::size_t start = 0;
  // With /a::/b the elements start at 0, 3 and 4, and the middle one is empty. The last end is the
  // size, 6, so start becomes 7 and the loop ends.
  while (start <= path_value.size()) {
    auto end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    auto dir = path_value.substr(start, end - start);
    // An empty PATH element means the current directory; a child's lookup never searches
    // there, so a planted file in the working directory is never picked up by name.
    if (!dir.empty()) {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// ---- Pipe ---------------------------------------------------------------------------

Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::~Pipe() = default;

// Returns 0 for end of stream, a closed pipe or a read error alike, so size must not be 0, or an
// empty read looks like the end.
Task<std::size_t> Pipe::read_some(char* data, std::size_t size) {
  if (!impl_->stream.is_open()) co_return 0;
  auto [ec, n] = co_await impl_->stream.async_read_some(boost::asio::buffer(data, size),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
  // An aborted read on an open pipe was cancelled, and the caller must hear of it; after close()
  // the same error just means the end.
  if (ec == boost::asio::error::operation_aborted && impl_->stream.is_open()) throw boost::system::system_error(ec);
  if (ec) co_return 0;
  co_return n;
}

// Nullopt means the pipe is of no more use; 0 means nothing could be written now and the caller
// may wait for room. A count below data.size() is normal.
std::optional<std::size_t> Pipe::write_now(std::string_view data) {
  if (!impl_->stream.is_open()) return std::nullopt;
  boost::system::error_code direct;
  impl_->stream.non_blocking(true, direct);
  if (direct) return 0;
  std::size_t n = impl_->stream.write_some(boost::asio::buffer(data.data(), data.size()), direct);
  if (direct && direct != boost::asio::error::would_block && direct != boost::asio::error::try_again)
    return std::nullopt;
  return n;
}

// False when the pipe is closed or fails. Only a view is held across the wait, so the caller keeps
// the bytes alive until the task ends.
Task<bool> Pipe::write_all(std::string_view data) {
  // What the pipe takes at once is written here and now, without a trip through the
  // io_context (a small frame to a waiting child is all of it); only the rest waits for room.
  auto written = write_now(data);
  if (!written) co_return false;
  // If 100000 bytes meet room for 65536, those go at once and the remaining 34464 are awaited; n
  // below is measured against that remainder.
  data.remove_prefix(*written);
  if (data.empty()) co_return true;
  auto [ec, n] = co_await boost::asio::async_write(impl_->stream, boost::asio::buffer(data.data(), data.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::error::operation_aborted && impl_->stream.is_open()) throw boost::system::system_error(ec);
  co_return !ec && n == data.size();
}

// Pending reads and writes end as aborted with the stream already closed, so they report an end or
// false rather than throw.
void Pipe::close() {
  boost::system::error_code ignored;
  impl_->stream.close(ignored);
}

bool Pipe::is_open() const { return impl_->stream.is_open(); }

// ---- Child::Impl --------------------------------------------------------------------

Child::Impl::Impl(Executor e, pid_t p, int fd) : ex(std::move(e)), pid(p) {
  // Exactly one of pidfd and poll_timer is set; a negative fd, when the kernel gave no pidfd,
  // selects the timer.
  if (fd >= 0) {
    pidfd.emplace(ex, fd);
  } else {
    poll_timer.emplace(ex);
  }
}

Child::Impl::~Impl() { kill_and_reap(); }

// Never blocks. waitpid yields an exit once and then frees the number, so the result is kept in
// status and a later call does not wait on a pid that may have been reused.
bool Child::Impl::poll_exit() {
  if (status) return true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    status = decode_status(raw);
    return true;
  }
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere: nothing more to learn
    status = ExitStatus{};
    return true;
  }
  return false;
}

// Calls done with true when status is known, with false when the wait fails or is cancelled. The
// waiting handlers hold self, so the Impl outlives its Child while a wait is pending.
void Child::Impl::async_exit(std::function<void(bool)> done) {
  auto self = shared_from_this();
  if (poll_exit()) {
    boost::asio::post(ex, [done = std::move(done)] { done(true); });
    return;
  }
  if (pidfd) {
    pidfd->async_wait(boost::asio::posix::descriptor_base::wait_read,
                      [self, done = std::move(done)](boost::system::error_code ec) mutable {
                        if (ec) return done(false);
                        if (self->poll_exit()) return done(true);
                        self->async_exit(std::move(done));  // spurious readiness: wait again
                      });
    return;
  }
  poll_timer->expires_after(std::chrono::milliseconds(5));
  poll_timer->async_wait([self, done = std::move(done)](boost::system::error_code ec) mutable {
    if (ec) return done(false);
    self->async_exit(std::move(done));
  });
}

void Child::Impl::cancel_exit_wait() {
  if (pidfd) pidfd->cancel();
  if (poll_timer) poll_timer->cancel();
}

void Child::Impl::kill_group(int sig) {
  // Once dropped is set the group is no longer ours to signal. A pid of 0 would turn the kill
  // below into a signal to our own group.
  if (pid <= 0 || dropped) return;
  // The group outlives its leader while anything it started still runs, and its number is
  // not handed out again until the group is empty.
  ::kill(-pid, sig);
  if (sig == SIGKILL) group_killed = true;
}

// Acts once: dropped is set first, so repeated calls from the destructors return at once. The
// group is killed even if its leader was already reaped, for what it started may still run.
void Child::Impl::kill_and_reap() {
  if (pid <= 0 || dropped) return;
  dropped = true;
  ::kill(-pid, SIGKILL);
  group_killed = true;
  if (!status) {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    status = r == pid ? decode_status(raw) : ExitStatus{};
  }
  withdraw_group(pid);
}

// ---- Child --------------------------------------------------------------------------

Child::Child(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (impl_) {
      impl_->kill_and_reap();
      impl_->cancel_exit_wait();
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Child::~Child() {
  if (!impl_) return;
  impl_->kill_and_reap();
  impl_->cancel_exit_wait();
}

pid_t Child::pid() const { return impl_->pid; }
pid_t Child::pgid() const { return impl_->pid; }
Pipe* Child::stdin_pipe() { return impl_->in.get(); }
Pipe* Child::stdout_pipe() { return impl_->out.get(); }
Pipe* Child::stderr_pipe() { return impl_->err.get(); }

std::optional<ExitStatus> Child::try_wait() {
  if (impl_->poll_exit()) return impl_->status;
  return std::nullopt;
}

Task<ExitStatus> Child::wait() {
  // A reference of its own, so the Impl survives even if the Child is destroyed during the wait.
  auto impl = impl_;
  for (;;) {
    bool known = impl->poll_exit();
    if (known) co_return *impl->status;
    if (impl->pidfd) {
      // Readiness is only a hint; the loop asks poll_exit again. A cancelled wait throws here.
      co_await impl->pidfd->async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
    } else {
      co_await async::sleep(std::chrono::milliseconds(5));
    }
  }
}

void Child::kill_group(int sig) { impl_->kill_group(sig); }
void Child::kill_and_reap() { impl_->kill_and_reap(); }

// False while the leader still runs. Once it has exited, dropped turns off later kills, so
// processes it left behind are not ended with the Child.
bool Child::leave_group() {
  if (!impl_->poll_exit()) return false;
  impl_->dropped = true;
  return true;
}

// Resolves the program, makes the pipes, lists what the child does before exec, builds argv and
// envp, then starts and watches it. An error returned from here means no child was started.
std::expected<Child, SpawnError> Child::spawn(Executor ex, SpawnOptions o) {
  ignore_sigpipe_once();

  const std::string* path_value = o.env.get("PATH");
  auto program = find_program(o.program, path_value ? std::string_view(*path_value) : kDefaultPath);
  if (!program) return std::unexpected(SpawnError{"program not found: " + o.program, ENOENT});

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (o.stdin_mode == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in_r = std::move(p->first);
    in_w = std::move(p->second);
  }
  if (o.stdout_mode == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out_r = std::move(p->first);
    out_w = std::move(p->second);
  }
  // stderr_to_stdout wins over a requested stderr pipe, and stderr_pipe() is then null.
  bool err_piped = o.stderr_mode == Stdio::Pipe && !o.stderr_to_stdout;
  if (err_piped) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    err_r = std::move(p->first);
    err_w = std::move(p->second);
  }

  // The child runs these in the order added. dup2 clears close-on-exec on its target, so the piped
  // ends survive exec only as 0, 1 and 2.
  FileActions fa;
  if (in_r.fd >= 0)
    posix_spawn_file_actions_adddup2(&fa.fa, in_r.fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_w.fd >= 0)
    posix_spawn_file_actions_adddup2(&fa.fa, out_w.fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  // Must follow the setup of 1: copied earlier, 2 would get this process's stdout instead of the
  // child's.
  if (o.stderr_to_stdout)
    posix_spawn_file_actions_adddup2(&fa.fa, 1, 2);
  else if (err_w.fd >= 0)
    posix_spawn_file_actions_adddup2(&fa.fa, err_w.fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors some library opened without close-on-exec never reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  std::string cwd;
  if (o.cwd) {
    cwd = o.cwd->string();
    // Applied before exec, so a relative program path with a slash is looked up from o.cwd.
    posix_spawn_file_actions_addchdir_np(&fa.fa, cwd.c_str());
  }

  SpawnAttr attr;
  sigset_t empty, defaults;
  // Exec keeps blocked and ignored signals, so both are reset: no signal is blocked, and the
  // listed ones return to default, among them the SIGPIPE ignored above.
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                  SIGTTOU, SIGXFSZ})
    sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // 0 means a group numbered by the child's own pid, which is what kill(-pid) aims at.
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setsigmask(&attr.attr, &empty);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);

  std::vector<std::string> argv_store;
  argv_store.reserve(o.args.size() + 1);
  argv_store.push_back(o.argv0 ? *o.argv0 : o.program);
  for (auto& a : o.args) argv_store.push_back(std::move(a));
  // Pointers are taken only once argv_store is complete, because growth could move the strings.
  // env_store below follows the same rule.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (const auto& [name, value] : o.env.entries()) {
    // Checked again, as set() takes any name. A name A=B with value c would reach the child as A
    // with the value B=c.
    if (never_passed(name) || name.find('=') != std::string::npos || name.empty()) continue;
    env_store.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Running before the first child exists, so no child is ever started unwatched.
  start_group_watcher();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &fa.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(SpawnError{"could not start " + o.program + ": " + errno_text(rc), rc});
  // The group ends with this process, however this process ends.
  watch_group(pid);

  // The child's ends belong to the child alone: our copies would keep its stdin open and
  // its output from ever reaching end of stream.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  // Through syscall(): glibc's header for it lacks C linkage under C++.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
  auto impl = std::make_shared<Impl>(ex, pid, pfd);
  impl->keep_alive = std::move(o.keep_alive);
  // release() hands the descriptor on to the Pipe; otherwise the Fd would close it on return.
  if (in_w.fd >= 0) impl->in.reset(new Pipe(std::make_unique<Pipe::Impl>(ex, in_w.release())));
  if (out_r.fd >= 0) impl->out.reset(new Pipe(std::make_unique<Pipe::Impl>(ex, out_r.release())));
  if (err_r.fd >= 0) impl->err.reset(new Pipe(std::make_unique<Pipe::Impl>(ex, err_r.release())));
  return Child(std::move(impl));
}

}  // namespace tovira::platform::process
