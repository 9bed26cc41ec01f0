// The tovira executable as a child process of a test: HOME set, standard input and output on
// pipes, ended with the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace runtime_test {

// The tovira executable with HOME set, standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  explicit Child(const std::filesystem::path& home, const char* flag = "--stdio",
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(to[1]);
      close(from[0]);
      setenv("HOME", home.c_str(), 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::string exe = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";
      execl(exe.c_str(), exe.c_str(), flag, nullptr);
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
  }
  void send(const std::string& bytes) const { ASSERT_EQ(write(in, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void close_input() {
    close(in);
    in = -1;
  }
  // Everything it printed until it closed its output.
  std::string drain() const {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  // Reads printed lines until `count` replies (lines with an id) have come; the replies in
  // the order printed.
  std::vector<tovira::platform::json::Json> replies(std::size_t count) const {
    std::vector<tovira::platform::json::Json> got;
    std::string pending;
    char buf[4096];
    while (got.size() < count) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        auto line = tovira::platform::json::parse(pending.substr(0, end));
        EXPECT_TRUE(line) << pending.substr(0, end);
        if (line && line->contains("id")) got.push_back(std::move(*line));
      }
    }
    return got;
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Child() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace runtime_test
