// A DingTalk stand-in on 127.0.0.1, one port for all it serves, as DingTalk's Stream mode
// works: the gateway call "/v1.0/gateway/connections/open" hands out a WebSocket endpoint and
// a one-time ticket; the WebSocket at the endpoint admits a connection only with a ticket it
// issued (each once); the test pushes frames down the current connection and reads the
// acknowledgements the client wrote back; "/robot/sendBySession" takes the bot's replies.
// The gateway answers in XML unless the request accepts JSON, as DingTalk's SDK notes.
// Everything runs on one I/O thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovira::testing {

class FakeDingtalk {
 public:
  struct Request {
    std::string target;  // path and query
    std::string body;
    std::string accept;  // the request's Accept header
  };

  FakeDingtalk();
  ~FakeDingtalk();
  FakeDingtalk(const FakeDingtalk&) = delete;
  FakeDingtalk& operator=(const FakeDingtalk&) = delete;

  std::uint16_t port() const;
  std::string api_base() const;  // "http://127.0.0.1:port"
  // A session webhook of this fake for the session name.
  std::string webhook(const std::string& session) const;

  // The endpoint the gateway hands out ("{port}" is replaced by the port); the default is
  // "ws://wss-open.dingtalk.test:{port}/connect?a=1&ticket=old&b=2".
  void set_endpoint(std::string endpoint);
  // Makes the gateway answer with this status and body instead (status 0: back to normal).
  void set_gateway_reply(int status, std::string body);
  // Makes the webhook answer with this status and body (default 200 {"errcode":0,...}).
  void set_webhook_reply(int status, std::string body);

  std::vector<Request> gateway_calls() const;
  // Whether a Stream connection is open now.
  bool connected() const;
  std::vector<Request> webhook_calls() const;
  // Queries of the accepted WebSocket connections, in order.
  std::vector<std::string> connections() const;
  std::vector<std::string> acks() const;

  bool wait_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_acks(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_webhook_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Upgrades that carry a valid ticket are read and never answered, as a stalled server
  // does; the connection is held until the client gives up.
  void set_hold_upgrades(bool hold);
  // Connections opened from now on are never read: the fake pings them as fast as it can
  // write, so the client's pongs pile up unread until its writes stall.
  void set_flood_pings(bool flood);

  // Sends one text frame down the newest connection.
  void send(std::string frame);
  // Sends a WebSocket ping (or, with `pong`, an unasked pong) down the newest connection.
  void control(bool pong, std::string payload);
  // Payloads of the pongs read from the client, in order.
  std::vector<std::string> pongs() const;
  bool wait_pongs(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Cuts the newest connection without a close message.
  void drop();

  // A callback frame of the bot-message topic with its message id and callback data.
  static std::string callback_frame(const std::string& message_id, const nlohmann::json& data);
  // The data of a text callback of `sender` in a group conversation, addressed to the bot.
  static nlohmann::json group_callback(const std::string& msg_id, const std::string& chat, const std::string& sender,
                                       const std::string& text, const std::string& webhook);
  // The data of a text callback in a one-to-one chat.
  static nlohmann::json text_callback(const std::string& msg_id, const std::string& chat, const std::string& text,
                                      const std::string& webhook);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovira::testing
