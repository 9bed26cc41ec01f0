// What the sign-in tests share: the oidc-provider authorization server with its protected
// endpoint (tests/support/oauth/server.mjs, a real child process), and a browser stand-in
// that follows an authorization address with curl and a cookie jar.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/json/json.hpp"

namespace oauth_test {

inline std::filesystem::path support_dir() { return std::filesystem::path(TOVIRA_SOURCE_DIR) / "tests/support/oauth"; }

class AuthorizationServer {
 public:
  explicit AuthorizationServer(int token_ttl, int token_delay_ms = 0) {
    auto script = support_dir() / "server.mjs";
    if (!std::filesystem::exists(support_dir() / "node_modules/oidc-provider")) {
      ADD_FAILURE() << "oidc-provider is missing: run scripts/install-deps";
      return;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: it only execs.
    std::string ttl = "--token-ttl=" + std::to_string(token_ttl);
    std::string delay = "--token-delay=" + std::to_string(token_delay_ms);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      if (!std::getenv("OAUTH_TEST_LOG")) ::dup2(null, 2);
      ::execlp("node", "node", script.c_str(), ttl.c_str(), delay.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto parsed = tovira::platform::json::parse(line);
    if (!parsed) {
      ADD_FAILURE() << "the authorization server did not start: " << line;
      return;
    }
    issuer_ = (*parsed)["issuer"].get<std::string>();
    resource_ = (*parsed)["resource"].get<std::string>();
    stats_ = (*parsed)["stats"].get<std::string>();
  }
  ~AuthorizationServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  AuthorizationServer(const AuthorizationServer&) = delete;
  AuthorizationServer& operator=(const AuthorizationServer&) = delete;

  bool ready() const { return !resource_.empty(); }
  const std::string& issuer() const { return issuer_; }
  const std::string& resource() const { return resource_; }
  std::string origin() const { return resource_.substr(0, resource_.rfind('/')); }
  int stat(const std::string& name) const;

 private:
  pid_t pid_ = -1;
  std::string issuer_, resource_, stats_;
};

struct Fetched {
  int status = 0;
  std::string body;
};

// curl with the given arguments; -w appends the status on a last line of its own.
inline Fetched curl(const std::string& args) {
  std::string command = "curl -s -m 20 -w '\\n%{http_code}' " + args + " 2>/dev/null";
  Fetched out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::string all;
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) all.append(buffer, n);
  ::pclose(pipe);
  auto last = all.rfind('\n');
  if (last == std::string::npos) return out;
  out.body = all.substr(0, last);
  out.status = std::atoi(all.c_str() + last + 1);
  return out;
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The browser: follows every redirect with one cookie jar, up to the loopback callback.
inline Fetched follow(const std::string& address, const std::filesystem::path& jar) {
  return curl("-L --max-redirs 20 -c " + quoted(jar.string()) + " -b " + quoted(jar.string()) + " " + quoted(address));
}

inline int AuthorizationServer::stat(const std::string& name) const {
  auto got = curl(quoted(stats_));
  auto parsed = tovira::platform::json::parse(got.body);
  if (!parsed || !parsed->contains(name)) return -1;
  return (*parsed)[name].get<int>();
}

}  // namespace oauth_test
