// The Feishu transport: a bot connection served over Feishu's long connection. The worker
// gets the app's tenant token, learns the bot's open id, asks the open platform for a
// WebSocket endpoint, keeps one session on it (heartbeats, acknowledged event frames, split
// events put back together), admits each text message addressed to the bot once through
// the stream inbox, and posts the agent's answer as replies through the message API.
// Everything that comes from Feishu (ids, endpoint addresses, tokens) is checked first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/task.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::channels::feishu {

using Json = tovira::platform::json::Json;
using Url = tovira::platform::url::Url;
namespace async = tovira::platform::async;

// Where Feishu lives. The defaults are Feishu's public addresses; tests point `api_base` at
// a loopback fake and give `endpoint_override`, which is dialled in place of the WebSocket
// address Feishu hands out (that address is still checked); a leading "http://" of the
// override becomes "ws://".
struct Services {
  std::string api_base = "https://open.feishu.cn";
  std::vector<std::string> domains = {"feishu.cn", "larksuite.com"};
  std::optional<std::string> endpoint_override;

  std::string api(std::string_view path) const;
};

// A JSON string of 1 to 512 bytes with no control character (below U+0020, or U+007F to
// U+009F); none for anything else.
std::optional<std::string> identifier(const Json& value);

// A connection's Feishu app, from its settings.
struct Bot {
  std::string plugin_uuid;
  std::string connection_id;
  std::string connection_name;
  std::string app_id;
  std::string app_secret;

  friend bool operator==(const Bot&, const Bot&) = default;

  // None when the connection is not an enabled Feishu connection with both credentials.
  static tovira::platform::Result<std::optional<Bot>> load(const Store& store, Connection& conn,
                                                           std::string_view connection_id);
  std::string identity() const { return app_id; }
  Json status(std::string_view state, std::uint32_t attempts, std::string_view last_error) const;
};

// One accepted text message addressed to the bot.
struct Inbound {
  std::string message_id;
  std::string chat_key;  // the chat id, or chat id "/" thread id for a thread
  std::string text;
  bool in_thread = false;
  // A group chat's sender (its open id), since a group is answered only for the senders
  // the user approved in it.
  bool group = false;
  std::string sender_id;

  friend bool operator==(const Inbound&, const Inbound&) = default;

  // The message of an event payload; none when the event is not for the agent; an error
  // when the payload is malformed.
  static tovira::platform::Result<std::optional<Inbound>> read(std::string_view payload, std::string_view open_id);
  // The message as the delivery keeps it: the message id it is replied to by in its record.
  delivery::Pending pending() const;
};

// The client settings the server hands out.
struct PingConfig {
  std::optional<uint64_t> ping_interval;
  static std::optional<PingConfig> read(const Json& value);
  // The heartbeat interval when it lies in 1 to 3600 seconds.
  std::optional<std::chrono::seconds> interval() const;
};

inline constexpr std::chrono::seconds kDefaultInterval{120};
// The read deadline of a session: twice the heartbeat interval and 5 s.
constexpr std::chrono::seconds pong_wait(std::chrono::seconds interval) {
  return interval * 2 + std::chrono::seconds(5);
}

// The `data` of the endpoint answer.
struct Endpoint {
  std::string url;
  std::optional<PingConfig> client_config;
  static std::optional<Endpoint> read(const Json& value);
};

// The WebSocket address Feishu handed out, when it is "wss" on the default port, without
// user name, password or fragment, on a host under one of the service domains; else
// "飞书返回了无效地址".
tovira::platform::Result<Url> endpoint(std::string_view address, const Services& services = {});
// The first "service_id" of the address's query (0 without one); "飞书连接服务标识无效"
// when it is no signed 32-bit decimal.
tovira::platform::Result<int32_t> service_id(const Url& address);

// The answer cut to 16000 characters, in pieces of 4000.
std::vector<std::string> pieces(std::string_view answer);

// The compact JSON body of one reply. `uuid`, when given, lets the open platform drop a
// second request for the same piece (it keeps one reply per uuid for an hour).
std::string reply_body(std::string_view piece, bool in_thread, std::string_view uuid = {});
// The uuid of a message's piece: the same for the same message and index, 39 characters.
std::string reply_uuid(std::string_view message_id, std::size_t index);

struct TenantToken {
  std::string text;
  std::chrono::steady_clock::time_point expiry;
};

// The app's tenant token, shared by the connect and every reply of one transport.
struct TokenCache {
  async::Mutex mutex;
  std::optional<TenantToken> token;
};

// One connection's transport record.
struct Transport {
  Store store;
  std::shared_ptr<const Agent> agent;
  std::shared_ptr<tovira::platform::http::Client> client;
  Services services;
  async::CancellationToken cancel;
  std::shared_ptr<TokenCache> tokens = std::make_shared<TokenCache>();
  std::chrono::milliseconds write_timeout{5000};

  // One open-platform call: the whole answer when the status is 200 and its `code` is 0,
  // else one of the transport's error texts.
  async::Task<tovira::platform::Result<Json>> request(tovira::platform::http::Request request) const;
  // The tenant token, reused until a minute before it expires.
  async::Task<tovira::platform::Result<std::string>> access_token(const Bot& bot) const;
  // Empties the token cache, so the next call fetches a new token.
  async::Task<void> forget_token() const;

  struct Session;
  async::Task<tovira::platform::Result<Session>> connect(const Bot& bot) const;
  // The connection loop until `cancel` fires.
  async::Task<void> run(const Bot& bot) const;
  // One round of it: connect, call `up` once the session is open, serve it; why it ended.
  async::Task<std::string> attempt(const Bot& bot, const std::function<void()>& up) const;
};

// The Feishu kind's supervisor for the channel runner.
Supervisor supervisor(Services services = {}, std::chrono::milliseconds period = std::chrono::milliseconds(800));

}  // namespace tovira_app_server::channels::feishu
