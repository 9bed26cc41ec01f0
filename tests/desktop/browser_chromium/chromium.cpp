/*
 * Runs a Chromium child process and exchanges NUL-terminated JSON messages with it over two pipes.
 * launch() forks the browser and proves it is up with a first call(); open() then yields a session
 * that call() and evaluate() address. call() writes a command and takes messages from
 * read_message() until one carries its id, dropping the events in between. The read buffer and the
 * id counter are shared without a lock, so one thread at a time may use an object.
 */
#include "tests/desktop/browser_chromium/chromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovira::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Names are the outer loop, so "chromium" in the last PATH directory wins over "chromium-browser"
// in the first.
std::optional<fs::path> Chromium::find() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<Chromium>, std::string> Chromium::launch(const fs::path& binary,
                                                                       const fs::path& extension,
                                                                       const fs::path& profile) {
  int commands[2];
  int answers[2];
  // Close-on-exec keeps these four descriptors out of any program started from this process; the
  // copies made at 3 and 4 in the child do not inherit the flag.
  if (::pipe2(commands, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    return std::unexpected(std::string("pipe failed"));
  }
  std::unique_ptr<Chromium> self(new Chromium());
  // The browser's home holds its downloads folder and whatever else it writes outside the
  // profile, so nothing of the user's own home is touched.
  fs::path browser_home = profile / "home";
  std::error_code made;
  fs::create_directories(browser_home / "Downloads", made);
  self->log_ = profile / "chromium.log";
  self->downloads_ = browser_home / "Downloads";
  std::vector<std::string> args = {
      binary.string(),
      "--headless=new",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      "--load-extension=" + extension.string(),
      "--disable-extensions-except=" + extension.string(),
      // Branded builds ignore --load-extension unless this feature is off; harmless elsewhere.
      "--disable-features=DisableLoadExtensionCommandLineSwitch",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--password-store=basic",
      "--use-mock-keychain",
      "--window-size=1024,760",
  };
  // The setuid-less sandbox cannot start as root; an ordinary user keeps it.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  // These pointers refer into the strings of args, so args must not grow or change from here until
  // execve.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = self->log_.string();
  // Made before fork: the child of a threaded process only calls what is safe there.
  std::vector<std::string> env;
  // The old entries are left out instead of being followed by new ones, because a lookup may stop
  // at the first match. Without the XDG entries, the configuration and downloads folders follow
  // the new HOME.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("XDG_DOWNLOAD_DIR="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + browser_home.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  // The process group is set here and again in the parent, so it exists whichever of the two runs
  // first; the destructor signals the group through the negative pid.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Move both ends out of the way before placing them at 3 and 4.
    int in = ::fcntl(commands[0], F_DUPFD, 10);
    int out = ::fcntl(answers[1], F_DUPFD, 10);
    // Were answers[1] itself descriptor 3, placing the command end there first would close it;
    // hence the copies at 10 or above. Exit code 126 means this setup failed, 127 that execve did.
    if (in < 0 || out < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) ::_exit(126);
    int null = ::open("/dev/null", O_RDONLY);
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null >= 0) ::dup2(null, 0);
    if (err >= 0) {
      ::dup2(err, 1);
      ::dup2(err, 2);
    }
    // Nothing else of the test's: an inherited listening socket would keep the bridge's port
    // bound after the bridge let go of it.
    ::close_range(5, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(commands[0]);
  ::close(answers[1]);
  // From here the destructor owns the process and both pipe ends, so the failing return below also
  // ends the browser. Closing the child's write end above is what lets a read see end of file once
  // the browser has gone.
  self->pid_ = pid;
  self->to_browser_ = commands[1];
  self->from_browser_ = answers[0];
  // The browser answers its first command once it is up.
  auto version = self->call("Browser.getVersion", CdpJson::object(), {}, std::chrono::seconds(20));
  if (!version) return std::unexpected("the browser did not start: " + version.error() + "\n" + self->log_tail());
  return self;
}

// Asks the browser to close without reading an answer, gives it five seconds, then kills the
// group.
Chromium::~Chromium() {
  if (pid_ > 0) {
    if (to_browser_ >= 0) {
      std::string close = CdpJson{{"id", next_id_++}, {"method", "Browser.close"}}.dump();
      close.push_back('\0');
      (void)!::write(to_browser_, close.data(), close.size());
    }
    auto until = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // With WNOHANG, 0 means still running; a pid or an error ends the loop. After a kill the
    // blocking waitpid collects the child, so no zombie stays behind.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Helpers left behind by the browser belong to its group.
    ::kill(-pid_, SIGKILL);
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
}

// One read may bring several messages or part of one, so the rest stays in pending_ for the next
// round. Messages already buffered are returned before the deadline is looked at.
std::optional<CdpJson> Chromium::read_message(Clock::time_point until) {
  for (;;) {
    if (auto end = pending_.find('\0'); end != std::string::npos) {
      std::string text = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // Parsing without exceptions lets a malformed message be skipped.
      auto parsed = CdpJson::parse(text, nullptr, false);
      if (parsed.is_discarded()) continue;
      return parsed;
    }
    // Recomputed on every round, so interrupted polls and partial messages do not extend the
    // deadline. Less than a millisecond left rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{from_browser_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(from_browser_, buffer, sizeof buffer);
    // End of file and read errors give the same empty result as a timeout, so call() words them
    // all as no answer in time.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<CdpJson, std::string> Chromium::call(const std::string& method, CdpJson params,
                                                   const std::string& session, std::chrono::milliseconds limit) {
  // Ids are not reused, so the late answer to a command that timed out cannot be taken for the
  // answer to a newer one.
  int id = next_id_++;
  CdpJson message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump();
  text.push_back('\0');
  std::size_t written = 0;
  // A pipe may accept just part of a long command, so writing continues from the first unsent
  // byte.
  while (written < text.size()) {
    ssize_t n = ::write(to_browser_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("the browser's pipe is closed"));
    written += static_cast<std::size_t>(n);
  }
  // The limit counts from here, after the whole command has been written.
  auto until = Clock::now() + limit;
  for (;;) {
    auto got = read_message(until);
    if (!got) return std::unexpected(method + ": no answer in time");
    if (!got->contains("id") || (*got)["id"] != id) continue;  // an event, or an older answer
    if (got->contains("error")) return std::unexpected(method + ": " + (*got)["error"].dump());
    return got->value("result", CdpJson::object());
  }
}

// The flatten option makes the tab's messages travel over the same pipe, marked with the session
// id. The session is returned without waiting for the page to load, so callers poll with
// evaluate().
std::expected<std::string, std::string> Chromium::open(const std::string& url) {
  auto made = call("Target.createTarget", {{"url", url}});
  if (!made) return std::unexpected(made.error());
  auto attached = call("Target.attachToTarget", {{"targetId", (*made)["targetId"]}, {"flatten", true}});
  if (!attached) return std::unexpected(attached.error());
  return (*attached)["sessionId"].get<std::string>();
}

// A script that throws or rejects still gets a successful protocol answer, so exceptionDetails is
// checked separately. An expression without a value, such as undefined, gives JSON null.
std::expected<CdpJson, std::string> Chromium::evaluate(const std::string& session, const std::string& expression) {
  auto got =
      call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session);
  if (!got) return std::unexpected(got.error());
  if (got->contains("exceptionDetails")) return std::unexpected((*got)["exceptionDetails"].dump());
  return (*got)["result"].value("value", CdpJson());
}

// A failed query looks like an empty list, which suits callers that poll.
std::vector<CdpJson> Chromium::targets() {
  auto got = call("Target.getTargets");
  if (!got || !got->contains("targetInfos")) return {};
  return (*got)["targetInfos"].get<std::vector<CdpJson>>();
}

std::string Chromium::log_tail() const {
  std::ifstream in(log_);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // Keeps the end of the log: of 4500 bytes the first 500 are dropped.
  if (text.size() > 4000) text = text.substr(text.size() - 4000);
  return text;
}

}  // namespace tovira::testing
