// The WeCom transport: an AI-bot connection served over WeCom's long-connection WebSocket.
// The worker subscribes with the bot's credentials, keeps the heartbeat, admits each message
// callback once through the stream inbox and answers it as a stream of frames that all carry
// the callback's request id, the last one finished.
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
#include "agent_server/channels/media/media.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/task.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::wecom {

using Json = tovira::platform::json::Json;
using Url = tovira::platform::url::Url;
namespace async = tovira::platform::async;

// Where WeCom lives. The defaults are WeCom's public addresses; tests point them at loopback
// fakes.
struct Services {
  std::string endpoint = "wss://openws.work.weixin.qq.com";
  std::chrono::milliseconds heartbeat{30000};
  // Download hosts of attachments: the file service's domain (with its leading dot) and the
  // object storage of the bot service (bucket prefix, account number, label, domain).
  std::string file_domain = ".work.weixin.qq.com";
  std::string bucket_prefix = "wxwork";
  std::string bucket_account = "1258344706";
  std::string storage_label = "cos";
  std::string storage_domain = ".myqcloud.com";
  // How long a callback that could not be recorded yet is kept for another try (held.hpp).
  std::chrono::milliseconds hold_for{120000};
};

// A connection's WeCom AI bot, from its settings.
struct Bot {
  std::string plugin_uuid;
  std::string connection_id;
  std::string connection_name;
  std::string bot_id;
  std::string bot_secret;

  friend bool operator==(const Bot&, const Bot&) = default;

  // None when the connection is not an enabled WeCom connection with both credentials.
  static tovira::platform::Result<std::optional<Bot>> load(const Store& store, Connection& conn,
                                                           std::string_view connection_id);
  std::string identity() const { return bot_id; }
  Json status(std::string_view state, std::uint32_t attempts, std::string_view last_error) const;
};

// One frame of the long connection.
struct Frame {
  std::string cmd;
  std::string req_id;
  Json body;
  std::int32_t errcode = 0;

  // A text or binary message's payload; none when it is no readable frame (not JSON, a key
  // given twice, a value of the wrong type, no `headers`.`req_id`).
  static std::optional<Frame> read(std::string_view payload);
};

// "prefix-" and a fresh random UUID as 32 lowercase hexadecimal digits.
std::string request_id(std::string_view prefix);

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut(std::string_view text, std::size_t max);

// 1 to 512 bytes of valid UTF-8 with no control character.
bool identifier(std::string_view text);

namespace media {

// One attachment of a message: its checked download address, its AES-256 key when it came
// with one, and whether it is an image.
struct Media {
  Url url;
  std::optional<std::string> key;
  bool image = false;

  // The attachment object of a callback; an error text that becomes a piece of the message.
  static tovira::platform::Result<Media> read(const Json& attachment, bool image, const Services& services = {});
};

// Whether the address is one WeCom serves attachments from.
bool allowed(const Url& url, const Services& services = {});

// AES-256-CBC with the key's first 16 bytes as IV, padding of 1 to 32 bytes removed.
tovira::platform::Result<void> decrypt(std::string& bytes, std::string_view key);

// The file name a Content-Disposition value gives, when it gives a usable one.
std::optional<std::string> filename(std::string_view value);

enum class Received { Added, Cancelled };

// Downloads the attachment, decrypts and names it, and adds it to `into`: an image as its
// preview, a file as its name and bytes; a failure text the reply task notes in the message.
async::Task<tovira::platform::Result<Received>> receive(Media m, std::shared_ptr<tovira::platform::http::Client> client,
                                                        async::Runtime& executor, async::CancellationToken cancel,
                                                        InboundMedia& into);

}  // namespace media

// One received message.
struct Inbound {
  std::string chat_key;
  std::string chat_name;
  std::string message_id;
  std::string request_id;
  std::string text;
  std::vector<media::Media> media;
  // A group chat's sender, since a group is answered only for the senders the user approved.
  bool group = false;
  std::string sender_id;

  // The body of an "aibot_msg_callback" frame; none when it is not to be answered.
  static std::optional<Inbound> read(Frame frame, const Bot& bot, const Services& services = {});
  // The message as the delivery keeps it: the callback's request and message ids and the
  // attachments still to download in its record.
  delivery::Pending pending() const;
  // The message again; none when the record cannot be read.
  static std::optional<Inbound> of(const delivery::Pending& pending, const Services& services = {});
};

// Appends the content of a message value (text, voice, video, image, file, mixed) to the
// pieces and attachments.
void collect_content(const Json& value, std::vector<std::string>& pieces, std::vector<media::Media>& media, bool quoted,
                     const Services& services = {});

// A frame a reply task asks the connection to write, and where its acknowledgement goes.
struct Outgoing {
  std::string request_id;
  Json frame;
  async::OneshotSender<std::int32_t> slot;
};

// The stream frame of an answer: `content` cut to 20480 bytes.
Json stream_frame(const Inbound& message, std::string_view content, bool finish);
// The frame that pushes `content` (cut to 20480 bytes) to the chat as Markdown, under a
// request id of its own.
Json send_frame(std::string_view request_id, std::string_view chat, std::string_view content);

class Held;
// The worker's callbacks not recorded yet, bounded as `services` says.
std::shared_ptr<Held> held_callbacks(const Services& services);

// One connection's transport record, shared read-only by its session and reply tasks.
struct Transport {
  Store store;
  std::shared_ptr<const Agent> agent;
  std::shared_ptr<tovira::platform::http::Client> client;
  Services services;
  async::CancellationToken cancel;
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds subscribe_timeout{8000};
  std::chrono::milliseconds ack_timeout{8000};
  std::chrono::milliseconds update_period{350};
  std::chrono::milliseconds placeholder_after{1000};
  // What the worker could not record yet; it outlives the connection a callback came on.
  std::shared_ptr<Held> held = held_callbacks(services);

  // The connection loop until `cancel` fires.
  async::Task<void> run(const Bot& bot) const;
  // One round of it: connect, call `up` once the session is open, serve it; why it ended.
  async::Task<std::string> attempt(const Bot& bot, const std::function<void()>& up) const;
};

// The WeCom kind's supervisor for the channel runner.
Supervisor supervisor(Services services = {}, std::chrono::milliseconds period = std::chrono::milliseconds(800));

}  // namespace tovira_app_server::channels::wecom
