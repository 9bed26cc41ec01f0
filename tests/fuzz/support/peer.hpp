// What the network targets need around the reader under test: a client that sends an input
// to a loopback port and takes whatever comes back until the server closes, and a server
// that answers one connection with an input. Both are plain blocking sockets on threads of
// their own, so the product's reader runs exactly as it does against a real peer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace tovira::fuzz {

// Connects to 127.0.0.1:`port`, writes `bytes`, shuts its sending side and reads until the
// server closes; runs on its own thread until joined.
class Client {
 public:
  Client(std::uint16_t port, std::string bytes);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  std::thread thread_;
};

// Listens on a free loopback port; serve() accepts one connection, writes `bytes`, shuts its
// sending side and reads (and drops) what the client sends until it closes.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  std::uint16_t port() const { return port_; }
  // Serves one connection on a thread of its own; join() waits for it.
  void serve(std::string bytes);
  void join();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A private directory for the process's files, made once and emptied by clear().
const std::filesystem::path& scratch();
void clear_scratch();
// Writes `bytes` to `path` (parents made), replacing it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tovira::fuzz
