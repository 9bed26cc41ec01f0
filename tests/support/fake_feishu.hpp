// A Feishu open platform stand-in on 127.0.0.1, written from Feishu's public description of
// its long connection: the tenant-token, bot-information, endpoint and message-reply calls
// over HTTP, and a WebSocket server that speaks the protobuf frames (its own small codec,
// independent of the client's). It hands out a "wss" endpoint under feishu.cn; the client
// under test dials the WebSocket server here through its endpoint override.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_http_server.hpp"

namespace tovira::testing {

// One frame as the fake reads and writes it.
struct FeishuFrame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int64_t service = 0;
  int64_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> payload;

  std::string encode() const;
  static std::optional<FeishuFrame> decode(const std::string& bytes);
  std::optional<std::string> header(const std::string& key) const;
};

class FakeFeishu {
 public:
  FakeFeishu();
  ~FakeFeishu();
  FakeFeishu(const FakeFeishu&) = delete;
  FakeFeishu& operator=(const FakeFeishu&) = delete;

  LoopbackHttpServer http;
  std::string api_base() const { return http.base_url(); }
  // The address the client dials in place of the endpoint handed out.
  std::string socket_url() const;

  // WebSocket connections accepted so far.
  std::size_t connections() const;
  // Whether a connection is open now.
  bool connected() const;
  bool wait_connections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Binary messages the client sent, decoded (undecodable ones are kept as nullopt), in
  // order over all connections.
  std::vector<std::optional<FeishuFrame>> received() const;
  // Waits until `pred` holds for the frames received.
  template <typename P>
  bool wait_received(P pred, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(received())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred(received());
  }
  // Sends raw bytes as one binary message on the newest connection.
  void send(std::string bytes);
  // An event frame carrying `payload` (a complete one: no "sum").
  void send_event(const std::string& payload, const std::string& message_id);
  // Drops the newest connection without a closing handshake.
  void drop();
  // Sends a WebSocket ping with the payload on the newest connection.
  void ping(std::string payload);
  // Payloads of the WebSocket pongs read from the client, in order.
  std::vector<std::string> pongs() const;

  // The event of a text message as Feishu delivers it.
  static std::string text_event(const std::string& message_id, const std::string& chat_id, const std::string& text,
                                const std::string& chat_type = "p2p");
  // A group message of `sender` (an open id) that mentions the bot.
  static std::string group_event(const std::string& message_id, const std::string& chat_id, const std::string& sender,
                                 const std::string& text);
  // The replies the chat shows: (message id, text of the reply). A reply request whose
  // "uuid" an earlier one carried shows nothing more, as the open platform keeps one reply
  // per uuid.
  std::vector<std::pair<std::string, std::string>> replies() const;
  // Every reply request received, repeats included.
  std::size_t reply_requests() const;
  std::size_t token_requests() const;
  // The HTTP status of the tenant-token call (200: it hands out the token).
  std::atomic<int> token_status{200};
  // The `code` the message API answers replies with (0: accepted).
  std::atomic<int> reply_code{0};

 private:
  struct Ws;
  std::shared_ptr<Ws> ws_;
};

}  // namespace tovira::testing
