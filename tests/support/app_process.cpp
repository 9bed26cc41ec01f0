#include "tests/support/app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace tovira::testing {

AppProcess::AppProcess(const std::filesystem::path& home, const char* flag) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0) return;
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  std::string exe = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(to_child[1]);
    close(from_child[0]);
    setenv("HOME", home.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), flag, nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
}

AppProcess::~AppProcess() {
  if (pid_ > 0) kill_now();
}

bool AppProcess::send(const std::string& frame) const {
  std::string line = frame + "\n";
  return write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

bool AppProcess::wait_for(const std::string& needle, std::chrono::seconds limit) {
  bool found = false;
  read_lines(
      [&](const std::string& line) {
        found = line.find(needle) != std::string::npos;
        return !found;
      },
      limit);
  return found;
}

bool AppProcess::read_more() {
  pollfd p{output_, POLLIN, 0};
  if (poll(&p, 1, 100) <= 0) return true;
  char buf[65536];
  ssize_t n = read(output_, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

int AppProcess::kill_now() {
  int status = 0;
  if (pid_ <= 0) return status;
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  close(input_);
  close(output_);
  pid_ = -1;
  return status;
}

}  // namespace tovira::testing
