#include "tests/support/flood_peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "tests/support/loopback_server.hpp"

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

// Many copies of the piece, for one write.
std::string burst_of(const std::string& piece) {
  if (piece.empty()) throw std::invalid_argument("a flood needs a piece");
  std::string burst;
  while (burst.size() < (256u << 10)) burst += piece;
  return burst;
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
    : opening_(std::move(opening)),
      lead_(std::move(lead)),
      burst_(burst_of(piece)),
      server_("flood peer", [this](int fd) { serve(fd); }) {}

FloodPeer::~FloodPeer() { stop(); }

std::string FloodPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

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
  while (!server_.stopping()) {
    if (!send_all(fd, burst_)) {
      if (!server_.stopping()) ++closed_;
      return;
    }
    sent_ += burst_.size();
  }
}

namespace {

bool wait_for(const std::function<int()>& count, int n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (count() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

bool FloodPeer::wait_for_connections(int n, std::chrono::milliseconds limit) const {
  return wait_for([this] { return server_.accepted(); }, n, limit);
}

bool FloodPeer::wait_for_closed(int n, std::chrono::milliseconds limit) const {
  return wait_for([this] { return closed_.load(); }, n, limit);
}

void FloodPeer::stop() { server_.stop(); }

}  // namespace tovira::testing
