// A TCP server on 127.0.0.1 at a port the system picks, one thread per connection: where
// the stand-in peers (a flooding server, a scripted mail server) wait for the client under
// test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace tovira::testing {

class LoopbackServer {
 public:
  // Runs on a connection's own thread until it returns or stopping() is seen; the
  // connection is shut down and closed once it returns.
  using Serve = std::function<void(int fd)>;

  // Throws std::runtime_error naming `who` when no socket can listen.
  LoopbackServer(std::string_view who, Serve serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool stopping() const { return stopping_.load(); }
  int accepted() const { return accepted_.load(); }
  // Takes no more connections, shuts every open one down and waits for their threads.
  void stop();

 private:
  void run(int fd);

  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tovira::testing
