// The WebSocket of one Stream session. It runs on an I/O thread of its own, so reading,
// writing and the replies to the server's pings (sent by the WebSocket layer itself) never
// wait on the worker's strand; the session pulls one message at a time and hands writes
// over, each with its own time limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent_server/channels/channels.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"

namespace tovira_app_server::channels::dingtalk {

namespace async = tovira::platform::async;

struct SocketEvent {
  enum class Kind { Text, Binary, Ping, Pong, Closed };
  Kind kind = Kind::Closed;
  std::string payload;
};

class Socket {
 public:
  struct Impl;
  explicit Socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Socket(Socket&&) = default;
  Socket& operator=(Socket&&) = default;
  ~Socket();

  // Opens "ws://" or "wss://" (certificate and host name checked) within `connect_timeout`;
  // an error text of the transport when it cannot. `dial` names the address to connect to
  // in place of the URL's host (the loopback fakes of the tests); empty: the URL's host.
  static async::Task<Msg<Socket>> connect(std::string address, std::chrono::milliseconds connect_timeout,
                                          std::string dial = {});

  // The next message or control frame; Closed once the connection has ended.
  async::Task<SocketEvent> next();
  // Writes one text message within `limit`, unless `cancel` fires first.
  enum class Written { Sent, Failed, Cancelled };
  async::Task<Written> send(std::string text, std::chrono::milliseconds limit, async::CancellationToken cancel);
  // Closes the connection and stops its thread.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovira_app_server::channels::dingtalk
