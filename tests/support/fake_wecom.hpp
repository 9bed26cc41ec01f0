// A WeCom AI-bot service stand-in on 127.0.0.1, as the long connection works (written from
// the description of the long connection and the service's own Node SDK): the client's
// "aibot_subscribe" frame is answered under its req_id with an errcode (0 unless told
// otherwise), "ping" frames are acknowledged, "aibot_respond_msg" frames under the req_id of
// a callback that came on the same connection (any other is refused with 846605, invalid
// req_id), and "aibot_send_msg" frames, which push a message to a chat by its chatid; the
// test pushes message callbacks (or anything else) down the newest connection and reads
// what the client wrote. Everything runs on one I/O thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovira::testing {

class FakeWecom {
 public:
  FakeWecom();
  ~FakeWecom();
  FakeWecom(const FakeWecom&) = delete;
  FakeWecom& operator=(const FakeWecom&) = delete;

  std::string endpoint() const;  // "ws://127.0.0.1:port"

  // The errcode the next subscriptions are answered with.
  void set_subscribe_errcode(int code);
  // The errcode every later stream frame is acknowledged with.
  void set_reply_errcode(int code);
  // Whether pings are acknowledged (default: yes).
  void set_answer_pings(bool answer);
  // A WebSocket ping with this payload goes down each connection before its subscription
  // is answered (empty: none).
  void set_ping_before_subscribed(std::string payload);

  // Every frame the client wrote, in order, across connections.
  std::vector<nlohmann::json> frames() const;
  // The "aibot_respond_msg" frames only.
  std::vector<nlohmann::json> replies() const;
  // The "aibot_send_msg" frames only.
  std::vector<nlohmann::json> pushes() const;
  // Whether a connection is subscribed now.
  bool subscribed() const;
  std::size_t connections() const;
  std::size_t subscriptions() const;

  bool wait_subscriptions(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_replies(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits for a finished stream frame; true when one arrived.
  bool wait_finished(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Sends one text message down the newest subscribed connection.
  void send(std::string text);
  // Cuts the newest connection without a close message.
  void drop();
  // Sends a WebSocket ping down the newest subscribed connection.
  void ping(std::string payload);
  // Payloads of the WebSocket pongs read from the client, in order, across connections.
  std::vector<std::string> pongs() const;
  bool wait_pongs(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // A text message callback: one-to-one when `chat` is empty.
  static std::string text_callback(const std::string& req_id, const std::string& msgid, const std::string& user,
                                   const std::string& text, const std::string& chat = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovira::testing
