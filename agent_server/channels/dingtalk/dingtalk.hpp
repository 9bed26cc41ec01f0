// The DingTalk transport: a bot connection served over DingTalk's Stream mode. The worker asks
// the gateway for a WebSocket endpoint and ticket, keeps one Stream session open, admits each
// bot-message callback once through the stream inbox, acknowledges every frame, and posts the
// agent's answer to the session webhook that came with the message. Everything that comes
// from DingTalk (ids, webhook and endpoint addresses) is checked before it is used.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::dingtalk {

using Json = tovira::platform::json::Json;
using Url = tovira::platform::url::Url;
namespace async = tovira::platform::async;

// Where DingTalk lives. The defaults are DingTalk's public hosts; tests point them at
// loopback fakes. `plain_port` is for those fakes only: the webhook and the Stream endpoint
// then use "http" and "ws" on exactly that port, every other check staying as it is.
struct Services {
  std::string api_base = "https://api.dingtalk.com";
  std::string webhook_host = "oapi.dingtalk.com";
  std::string stream_domain = "dingtalk.com";
  std::optional<std::uint16_t> plain_port;
  // No WebSocket message for this long ends the session.
  std::chrono::milliseconds read_timeout{125000};
  // Every acknowledgement and every pong.
  std::chrono::milliseconds write_timeout{5000};
  // The whole WebSocket connect, from resolving to the end of the handshake.
  std::chrono::milliseconds connect_timeout{15000};

  std::string gateway_url() const;
};

// 1 to 512 bytes with no control character (below U+0020, or U+007F to U+009F).
bool identifier(std::string_view text);

// The address parsed, when it is a session webhook ("https") or a Stream endpoint ("wss")
// of the configured DingTalk hosts; else "钉钉返回了无效地址".
tovira::platform::Result<Url> service_url(std::string_view address, std::string_view scheme,
                                          const Services& services = {});

// A connection's DingTalk application, from its settings.
struct Bot {
  std::string plugin_uuid;
  std::string connection_id;
  std::string connection_name;
  std::string client_id;
  std::string client_secret;

  friend bool operator==(const Bot&, const Bot&) = default;

  // None when the connection is not an enabled DingTalk connection with both credentials.
  static tovira::platform::Result<std::optional<Bot>> load(const Store& store, Connection& conn,
                                                           std::string_view connection_id);
  std::string identity() const { return client_id; }
  Json status(std::string_view state, std::uint32_t attempts, std::string_view last_error) const;
};

// One accepted bot message.
struct Inbound {
  std::string event_key;  // digest of the message id
  std::string chat_key;   // the conversation id
  std::string name;
  std::string text;
  Url webhook;
  int64_t webhook_expiry = 0;  // ms since the epoch; 0 or less: none known
  // A group conversation's sender, since a group is answered only for the senders the user
  // approved in it.
  bool group = false;
  std::string sender_id;
  std::string sender_name;

  // The message as the delivery keeps it: how to reply (the session webhook and when it
  // expires) in its record.
  delivery::Pending pending() const;
};

// A bot-message callback as DingTalk sends it.
struct Callback {
  std::string msg_id;
  std::string msgtype;
  std::string conversation_id;
  std::string conversation_type;
  std::optional<std::string> conversation_title;
  std::string sender_id;
  std::optional<std::string> sender_nick;
  bool is_in_at_list = false;
  std::string session_webhook;
  int64_t session_webhook_expired_time = 0;
  std::optional<std::string> content;  // text → content

  static tovira::platform::Result<Callback> read(std::string_view json);
  // The message for the agent, or none (not text, blank, a group message without mention,
  // an id or webhook that fails its check).
  std::optional<Inbound> normalize(const Services& services = {}) &&;
};

// One Stream frame.
struct Frame {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string data;

  static tovira::platform::Result<Frame> read(std::string_view json);
  std::optional<std::string_view> header(std::string_view name) const;
};

// The acknowledgement of a frame, as compact JSON text.
std::string acknowledgement(int code, std::string_view message_id, std::string_view message, std::string_view data);

// The gateway's answer.
struct Gateway {
  std::string endpoint;
  std::string ticket;
  static tovira::platform::Result<Gateway> read(const Json& value);
};

// The WebSocket address of a gateway answer: the endpoint's query without its "ticket"
// pairs, then the new ticket.
std::string stream_address(const Url& endpoint, std::string_view ticket);

// The answer cut to 16000 characters, in pieces of 4000.
std::vector<std::string> pieces(std::string_view answer);

// One connection's transport record, shared read-only by its session and reply tasks.
struct Transport {
  Store store;
  std::shared_ptr<const Agent> agent;
  std::shared_ptr<tovira::platform::http::Client> client;
  Services services;
  async::CancellationToken cancel;

  // POSTs the JSON body; the answer as JSON, or one of the transport's error texts.
  async::Task<tovira::platform::Result<Json>> post(const Url& url, const Json& body) const;

  // The connection loop until `cancel` fires.
  async::Task<void> run(const Bot& bot) const;
  // One round of it: connect, call `up` once the session is open, serve it; why it ended.
  async::Task<std::string> attempt(const Bot& bot, const std::function<void()>& up) const;
};

// The DingTalk kind's supervisor for the channel runner.
Supervisor supervisor(Services services = {}, std::chrono::milliseconds period = std::chrono::milliseconds(800));

}  // namespace tovira_app_server::channels::dingtalk
