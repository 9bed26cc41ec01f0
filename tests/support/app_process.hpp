// The application's own executable as a server process over a test's home: request frames
// on its standard input, its output read line by line, and SIGKILL when the test is done
// with it. Its agent home is $HOME/.config/tovira/agent-home, a ServerHarness's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tovira::testing {

class AppProcess {
 public:
  // `home` becomes the process's HOME; its error output goes nowhere.
  explicit AppProcess(const std::filesystem::path& home, const char* flag = "--stdio");
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;
  ~AppProcess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes `frame` and a line break.
  bool send(const std::string& frame) const;
  // Reads until a whole line holds `needle`; the lines before it are passed over.
  bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30));
  // The complete lines printed so far and those that come within `limit`, each handed to
  // `line` until it returns false; false when the output ended or the time ran out first.
  template <typename Line>
  bool read_lines(Line&& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        std::string one = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!line(one)) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline || !read_more()) return false;
    }
  }
  // SIGKILL, then the wait; the wait status.
  int kill_now();

 private:
  // Whatever arrives within a tenth of a second joins the pending text; false at its end.
  bool read_more();
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

}  // namespace tovira::testing
