#include "tests/support/flood_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira::testing {

namespace {

// The value of a request header (case-insensitive name), or "".
std::string header_value(const std::string& head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    std::size_t colon = head.find(':', at);
    std::size_t end = head.find("\r\n", at);
    if (colon == std::string::npos || colon > end) continue;
    std::string key = head.substr(at, colon - at);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != name) continue;
    std::size_t v = colon + 1;
    while (v < end && head[v] == ' ') ++v;
    return head.substr(v, end - v);
  }
  return "";
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FloodPeer::Opening FloodPeer::http(std::string content_type) {
  return [content_type](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nConnection: close\r\n\r\n";
  };
}

FloodPeer::Opening FloodPeer::websocket() {
  return [](const std::string& head) {
    std::string key = header_value(head, "sec-websocket-key");
    auto digest = tovira::platform::crypto::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    std::string accept =
        tovira::platform::base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
  };
}

std::string FloodPeer::frame(unsigned opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

FloodPeer::FloodPeer(Opening opening, std::string lead, std::string piece)
    : opening_(std::move(opening)), lead_(std::move(lead)) {
  if (piece.empty()) throw std::invalid_argument("a flood needs a piece");
  while (burst_.size() < (256u << 10)) burst_ += piece;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
    throw std::runtime_error("flood peer: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FloodPeer::~FloodPeer() { stop(); }

std::string FloodPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FloodPeer::serve(int fd) {
  std::string head;
  char buf[4096];
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string length = header_value(head, "content-length");
  std::size_t body = length.empty() ? 0 : std::stoul(length);
  std::size_t have = head.size() - (end + 4);
  while (have < body) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
  }
  head.resize(end + 4);
  if (!send_all(fd, opening_(head) + lead_)) return;
  while (!stopping_) {
    if (!send_all(fd, burst_)) {
      if (!stopping_) ++closed_;
      return;
    }
    sent_ += burst_.size();
  }
}

namespace {

bool wait_for(const std::atomic<int>& count, int n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (count.load() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

bool FloodPeer::wait_for_connections(int n, std::chrono::milliseconds limit) const {
  return wait_for(accepted_, n, limit);
}

bool FloodPeer::wait_for_closed(int n, std::chrono::milliseconds limit) const { return wait_for(closed_, n, limit); }

void FloodPeer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mutex_);
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

}  // namespace tovira::testing
