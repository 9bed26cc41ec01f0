// A peer on 127.0.0.1 that writes as fast as it can: for each connection it reads what the
// client sends first (a request head and the body its Content-Length names), answers with
// an opening, then writes one piece again and again, as fast as the connection takes it,
// until the client closes the connection or the peer is stopped. It stands in for a model
// service, a chat platform or any HTTP or WebSocket peer that sends faster than it is read.
// One thread per connection; the pieces go out in large writes of many copies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/loopback_server.hpp"

namespace tovira::testing {

// How soon an interrupt must end the work a flood keeps busy: a second, or five at a
// sanitizer's own pace.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::seconds kWithinASecond{5};
#else
inline constexpr std::chrono::seconds kWithinASecond{1};
#endif

class FloodPeer {
 public:
  // What goes out before the flood, given the client's request head.
  using Opening = std::function<std::string(const std::string& request_head)>;

  // An HTTP/1.1 200 answer of `content_type` whose body runs until the connection closes.
  static Opening http(std::string content_type = "text/event-stream");
  // A WebSocket server's 101 answer to the client's upgrade request.
  static Opening websocket();
  // One unmasked WebSocket frame from the server (opcode 0x1 text, 0x2 binary, 0x9 ping).
  static std::string frame(unsigned opcode, std::string_view payload);

  // `lead` goes out once after the opening, then `piece` without end.
  FloodPeer(Opening opening, std::string lead, std::string piece);
  ~FloodPeer();
  FloodPeer(const FloodPeer&) = delete;
  FloodPeer& operator=(const FloodPeer&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  std::uint64_t bytes_sent() const { return sent_.load(); }
  int connections() const { return server_.accepted(); }
  // Connections whose client closed them (the peer's next write failed).
  int closed_by_client() const { return closed_.load(); }
  bool wait_for_connections(int n, std::chrono::milliseconds limit) const;
  bool wait_for_closed(int n, std::chrono::milliseconds limit) const;
  // Ends every connection and the listener.
  void stop();

 private:
  void serve(int fd);

  Opening opening_;
  std::string lead_;
  std::string burst_;  // many copies of the piece, for one write
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> closed_{0};
  // Last, so that its connections end before what they use goes.
  LoopbackServer server_;
};

}  // namespace tovira::testing
