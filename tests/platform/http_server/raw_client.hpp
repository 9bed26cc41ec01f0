// A plain blocking TCP client, so the server pieces are checked byte for byte without an
// HTTP client library in between.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovira::testing {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (or the timeout passes).
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (!eof_ && fill(timeout)) {
    }
    return take(buffer_.size());
  }

  // Reads until `marker` has arrived; returns everything up to and including it.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (;;) {
      auto at = buffer_.find(marker);
      if (at != std::string::npos) return take(at + marker.size());
      if (eof_ || !fill(timeout)) return take(buffer_.size());
    }
  }

  std::string read_exactly(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (buffer_.size() < n && !eof_ && fill(timeout)) {
    }
    return take(std::min(n, buffer_.size()));
  }

  bool saw_eof() const { return eof_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends both directions while another thread may still be sending; close() comes after.
  void shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::string take(std::size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace tovira::testing
