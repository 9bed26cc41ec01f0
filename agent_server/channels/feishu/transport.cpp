// The long connection of a Feishu bot: the connection loop with its back-off, the connect
// (token, bot information, endpoint), one session per WebSocket with its heartbeat, read
// deadline and acknowledged event frames, and the reply tasks that post the agent's answers
// through the message API.
#include <cctype>
#include <variant>

#include "agent_server/channels/feishu/feishu.hpp"
#include "agent_server/channels/feishu/texts.hpp"
#include "agent_server/channels/feishu/wire/wire.hpp"
#include "agent_server/channels/socket/socket.hpp"
#include "agent_server/channels/stream_inbox/inbox.hpp"
#include "agent_server/channels/stream_inbox/replies.hpp"
#include "agent_server/channels/workers/transport.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::feishu {

namespace json = tovira::platform::json;
namespace url = tovira::platform::url;
namespace http = tovira::platform::http;
using tovira::platform::Result;
using Clock = std::chrono::steady_clock;
using socket::Socket;
using SocketEvent = socket::Event;

// connect() fills this once the socket is open, and Serving keeps a reference to it for the whole
// session. The interval is not fixed: a pong that carries a new one changes it in place.
struct Transport::Session {
  Socket socket;
  std::chrono::seconds interval{kDefaultInterval};
  int32_t service_id = 0;
  std::string open_id;
};

namespace {

using Inbox = stream_inbox::Queue;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

using Event = std::variant<stream_inbox::Served, SocketEvent>;

// One path segment: every byte but ASCII letters, digits and "-._~" percent-encoded.
std::string segment(std::string_view raw) {
  // Ids come from Feishu, so a byte that could change the shape of the URL is escaped: "a/b"
  // becomes "a%2Fb" and stays one segment.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : raw) {
    // The cast comes first because std::isalnum is undefined for negative values, and a signed
    // char would also give a wrong index into kHex for bytes from 0x80 up.
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

http::Header bearer(const std::string& token) { return http::Header{"Authorization", "Bearer " + token, true}; }

// What Feishu differs in: replies through the message API to the message they answer, in
// pieces of 4000 characters, each under a uuid of its own so a piece sent twice (after the
// process died mid-request) is replied only once.
class FeishuCourier final : public stream_inbox::KindCourier<Transport, Bot> {
 public:
  FeishuCourier(const Transport& transport, const Bot& bot, async::CancellationToken child)
      : KindCourier(transport, bot, std::move(child), texts::kChannelId) {}

  std::vector<std::string> cut(std::string_view answer) const override { return pieces(answer); }
  // True only as long as send() derives the uuid from nothing but the message id and the piece's
  // index. With a random uuid, a repeated piece would show up twice in the chat.
  bool repeat_safe() const override { return true; }
  async::Task<Result<void>> send(const delivery::Pending& message, std::size_t index,
                                 const std::string& piece) override;
};

// Posts one piece: builds the reply address from the stored message, gets the shared token, then
// races the request against the session's child token. A bad address ends it before a token is
// asked for.
async::Task<Result<void>> FeishuCourier::send(const delivery::Pending& message, std::size_t index,
                                              const std::string& piece) {
  auto id = json::get_str(message.message, "messageId");
  const Json* thread = json::get(message.message, "inThread");
  // A record in which "inThread" is missing or not a boolean is answered outside a thread.
  bool in_thread = thread && thread->is_boolean() && thread->get<bool>();
  auto address = url::parse(t_.services.api(texts::kMessagesPath));
  if (!id || !address || address->host().empty()) co_return failure(texts::kBadReplyAddress);
  // Trailing slashes are dropped before the id is joined on, so there is exactly one slash between
  // them: for the id om_1 the address ends in "/messages/om_1/reply".
  std::string target = address->href();
  while (target.ends_with('/')) target.pop_back();
  target += "/" + segment(*id) + "/reply";
  auto getting = t_.access_token(bot_);
  auto token = co_await std::move(getting);
  if (!token) co_return std::unexpected(std::move(token).error());
  http::Request req;
  req.method = "POST";
  req.url = target;
  req.headers.push_back(bearer(*token));
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = reply_body(piece, in_thread, reply_uuid(*id, index));
  auto posting = t_.request(std::move(req));
  auto posted = co_await async::select(child_, std::move(posting));
  // The request may already have reached Feishu when the token fires, so this result does not
  // prove that the piece was not posted. The piece's uuid covers a later repeat.
  if (!posted.is_done()) co_return failure(texts::kStopped);
  if (!posted.value()) {
    // The error does not tell here whether the token was the cause, so every failed post empties
    // the cache. The cache is shared by the whole transport: the next connect or reply fetches a
    // new token.
    auto forgetting = t_.forget_token();
    co_await std::move(forgetting);
    co_return std::unexpected(std::move(posted.value()).error());
  }
  co_return Result<void>();
}

// One session's state, alive from the WebSocket's opening to its end.
class Serving {
 public:
  // The three arguments are kept as references and must outlive the session; attempt() holds the
  // Session in its own frame for that. The child token lets the session stop its own tasks without
  // cancelling the transport, while a cancelled transport still stops the session.
  Serving(const Transport& transport, const Bot& bot, Transport::Session& session)
      : t_(transport),
        bot_(bot),
        s_(session),
        child_(transport.cancel.child()),
        tasks_(transport.agent->executor()),
        inbox_(stream_inbox::queue_of(transport.store, bot, texts::kChannelId)) {}

  async::Task<std::string> serve();

 private:
  // The result is wrapped as an Event so that socket reads and finished replies can share one
  // JoinSet, and serve() has a single place to wait.
  async::Task<Event> read_next() {
    auto reading = s_.socket.next();
    co_return Event(co_await std::move(reading));
  }
  // Anything but Sent counts as false, a cancelled write included. Callers that must tell a stop
  // from a broken connection look at child_ afterwards.
  async::Task<bool> write(wire::Frame frame) {
    auto writing = s_.socket.send(frame.encode(), Socket::Frame::Binary, t_.write_timeout, child_);
    co_return (co_await std::move(writing)) == Socket::Written::Sent;
  }
  async::Task<std::optional<std::string>> frame(std::string_view bytes);
  async::Task<std::optional<std::string>> too_large(std::string_view head);
  // Called on each turn of serve(), so a message queued by the last frame, or one waiting for an
  // earlier reply to finish, is looked at without a separate wake-up. The courier factory captures
  // this object.
  void start_replies() {
    stream_inbox::start(inbox_, tasks_, t_.store, bot_, *t_.agent, child_,
                        [this] { return FeishuCourier(t_, bot_, child_); });
  }

  // Both times restart from now, because a deadline computed from the old interval would not fit
  // the new one. An interval of 30 s puts the next ping 30 s away and the deadline 65 s away.
  void set_interval(std::chrono::seconds interval) {
    s_.interval = interval;
    heartbeat_ = Clock::now() + interval;
    deadline_ = Clock::now() + pong_wait(interval);
  }

  const Transport& t_;
  const Bot& bot_;
  Transport::Session& s_;
  async::CancellationToken child_;
  async::JoinSet<Event> tasks_;
  Inbox inbox_;
  wire::Fragments fragments_;
  // Starting at the present time makes the first ping due at once, before a full interval has
  // passed.
  Clock::time_point heartbeat_ = Clock::now();
  // Reads s_, which must therefore stay declared above it: members are initialized in the order of
  // their declaration. With the default of 120 s the first deadline is 245 s away.
  Clock::time_point deadline_ = Clock::now() + pong_wait(s_.interval);
};

// One binary message: none to go on, or the reason the session ends.
async::Task<std::optional<std::string>> Serving::frame(std::string_view bytes) {
  auto decoded = wire::Frame::decode(bytes);
  // Bytes that do not decode are dropped without an acknowledgement, and the session goes on.
  if (!decoded) co_return std::nullopt;
  wire::Frame f = std::move(*decoded);
  auto type = f.header("type");
  if (f.method == wire::kControl && type == "pong") {
    if (!f.payload) co_return std::nullopt;
    auto parsed = json::parse_strict(*f.payload);
    // A payload that does not parse, has no interval or has one outside 1 to 3600 seconds leaves
    // the current interval in force.
    auto config = parsed ? PingConfig::read(*parsed) : std::nullopt;
    auto interval = config ? config->interval() : std::nullopt;
    // Only a changed value is applied, so a pong that repeats the current interval does not move
    // the heartbeat.
    if (interval && *interval != s_.interval) set_interval(*interval);
    co_return std::nullopt;
  }
  if (f.method != wire::kData || type != "event") co_return std::nullopt;
  auto started = Clock::now();
  // Stays 200 for an event that is not for the agent and for an outcome that is neither Refused
  // nor Accepted: there is nothing to do again, so it is acknowledged like a stored one.
  uint16_t code = 200;
  auto assembled = fragments_.assemble(f);
  // A part that does not yet complete its event gets no acknowledgement; the frame that completes
  // the event is the one answered.
  if (std::holds_alternative<wire::Incomplete>(assembled)) co_return std::nullopt;
  if (std::holds_alternative<wire::Refused>(assembled)) {
    code = 500;
  } else {
    auto read = Inbound::read(std::get<wire::Complete>(assembled).payload, s_.open_id);
    // A malformed payload is reported as 500, but it does not end the session.
    if (!read) {
      code = 500;
    } else if (*read) {
      Inbound in = std::move(**read);
      // Acknowledged once stored: the message is kept as pending in the same transaction.
      delivery::Pending kept = in.pending();
      std::string key = kept.event_key;
      auto admission = inbox_.admission();
      auto outcome = stream_inbox::record(t_.store, bot_, texts::kChannelId, key, in.chat_key, "", admission,
                                          bindings::Sender{in.group, in.sender_id, {}}, &kept);
      // A message that could not be stored must not be acknowledged with 200, or Feishu would take
      // it as delivered although nothing here remembers it.
      if (!outcome || *outcome == stream_inbox::Outcome::Refused) {
        code = 500;
      } else if (*outcome == stream_inbox::Outcome::Accepted) {
        // Queued only after the record succeeded and only when newly accepted, so a redelivered
        // message does not get a second answer. The reply itself starts on the next turn of
        // serve().
        inbox_.take(std::move(kept));
      }
    }
  }
  // The ack reuses the received frame, which is moved away here. The view in type points into that
  // frame's headers and must not be read after this line.
  auto writing = write(wire::Frame::ack(std::move(f), code, started));
  if (!co_await std::move(writing)) co_return std::string(texts::kAckFailed);
  co_return std::nullopt;
}

// A message over the socket's cap: an event is stepped past with a note and acknowledged, so
// that Feishu does not deliver it again; the connection goes on.
async::Task<std::optional<std::string>> Serving::too_large(std::string_view head) {
  // Only the beginning of the message is there. The id is found when the headers come before the
  // large payload; otherwise it stays empty and the texts without an id are used.
  auto f = wire::Frame::decode_head(head);
  std::string id = f ? std::string(f->header("message_id").value_or("")) : std::string();
  tovira::platform::log::line(tovira::platform::text::fill(texts::kSkippedLog, id.empty() ? std::string("?") : id));
  // Reported as running with no attempts, since the connection is still up and only the last error
  // changes.
  workers::report_worker(t_.store, bot_, workers::kRunning, 0,
                         id.empty() ? std::string(texts::kSkippedTooLargeUnknown)
                                    : tovira::platform::text::fill(texts::kSkippedTooLarge, id));
  // Control frames, other types and heads that could not be decoded are not acknowledged.
  if (!f || f->method != wire::kData || f->header("type") != "event") co_return std::nullopt;
  auto writing = write(wire::Frame::ack(std::move(*f), 200, Clock::now()));
  if (!co_await std::move(writing)) co_return std::string(texts::kAckFailed);
  co_return std::nullopt;
}

// One loop handles everything in turn: it waits for the next finished task, the heartbeat or the
// read deadline, whichever is first. Frames are thus handled one after another, while replies run
// beside them in the same JoinSet. Each way out sets the reason and leaves through the common
// ending below.
async::Task<std::string> Serving::serve() {
  std::string reason;
  // What an earlier session or run took in and did not finish comes first.
  auto resuming = stream_inbox::resume(t_.store, bot_, texts::kChannelId, inbox_, child_);
  co_await std::move(resuming);
  // Exactly one read is outstanding at a time. The next one is spawned at the bottom of the loop,
  // after the current event has been handled.
  tasks_.spawn(read_next());
  for (;;) {
    start_replies();
    // Waits for the nearer of the two times. With 120 s and a silent peer, pings leave at about 0,
    // 120 and 240 s; the next would be due at 360 s, past the deadline of 245 s, so the loop then
    // waits for the deadline instead.
    bool ping_due = heartbeat_ < deadline_;
    auto joining = tasks_.join_next();
    auto joined = co_await async::select(child_, std::move(joining), ping_due ? heartbeat_ : deadline_);
    if (joined.is_cancelled()) {
      reason = texts::kStopped;
      break;
    }
    if (joined.is_timed_out()) {
      // The second test catches a wait that was meant for a heartbeat but woke up after the
      // deadline had passed as well.
      if (!ping_due || Clock::now() >= deadline_) {
        reason = texts::kReadTimeout;
        break;
      }
      auto writing = write(wire::Frame::ping(s_.service_id));
      if (!co_await std::move(writing)) {
        reason = child_.is_cancelled() ? texts::kStopped : texts::kPingFailed;
        break;
      }
      // Counted from the end of the write, so a slow send does not make the next ping due early.
      heartbeat_ = Clock::now() + s_.interval;
      continue;
    }
    auto result = std::move(joined).value();
    if (!result || !*result) continue;
    Event event = std::move(**result);
    // Finished replies are taken out here, before the deadline is renewed: only traffic from the
    // socket proves that the peer is alive. What remains must hold a SocketEvent, or std::get
    // would throw.
    if (stream_inbox::served(inbox_, event)) continue;
    auto& got = std::get<SocketEvent>(event);
    deadline_ = Clock::now() + pong_wait(s_.interval);
    if (got.kind == SocketEvent::Kind::Closed) {
      reason = texts::kDisconnected;
      break;
    }
    if (got.kind == SocketEvent::Kind::Binary) {
      // Both handlers take a view of the payload, which stays valid because event lives in this
      // turn of the loop until the handler has been awaited.
      auto handling = got.too_large ? too_large(got.payload) : frame(got.payload);
      auto ends = co_await std::move(handling);
      if (ends) {
        reason = child_.is_cancelled() ? std::string(texts::kStopped) : std::move(*ends);
        break;
      }
    }
    // The socket's own thread answers a WebSocket ping as it reads on; the session only
    // makes sure that pong leaves within the write limit.
    if (got.kind == SocketEvent::Kind::Ping) {
      auto flushing = socket::flush_pong_or_end(s_.socket, std::move(got.payload), t_.write_timeout, child_,
                                                texts::kStopped, texts::kPongFailed);
      auto ends = co_await std::move(flushing);
      if (ends) {
        reason = std::move(*ends);
        break;
      }
    }
    // Whatever came, text, binary or a control frame, the session reads on.
    tasks_.spawn(read_next());
  }
  // Must be awaited before returning on every path, because the tasks use this object's members
  // and the socket.
  auto ending = stream_inbox::end_session(child_, s_.socket, tasks_);
  co_await std::move(ending);
  co_return reason;
}

}  // namespace

// Runs in a fixed order: token, bot information, endpoint, WebSocket. The first step to fail
// returns its error, and a Session exists only once the socket is open.
async::Task<Result<Transport::Session>> Transport::connect(const Bot& bot) const {
  auto getting = access_token(bot);
  auto token = co_await std::move(getting);
  if (!token) co_return std::unexpected(std::move(token).error());

  http::Request info;
  info.method = "GET";
  info.url = services.api(texts::kBotInfoPath);
  info.headers.push_back(bearer(*token));
  auto asking = request(std::move(info));
  auto answered = co_await std::move(asking);
  if (!answered) {
    // This is the first call that uses the token, so a cached one that Feishu no longer accepts
    // shows up here. Emptying the cache lets the next attempt start with a new one.
    auto forgetting = forget_token();
    co_await std::move(forgetting);
    co_return std::unexpected(std::move(answered).error());
  }
  const Json* bot_info = json::get(*answered, "bot");
  const Json* open_value = bot_info ? json::get(*bot_info, "open_id") : nullptr;
  auto open_id = open_value ? identifier(*open_value) : std::nullopt;
  // Without the bot's own open id the session could not tell which messages are addressed to it,
  // so it is not opened.
  if (!open_id) co_return failure(texts::kNoBotInfo);

  Json body = Json::object();
  body["AppID"] = bot.app_id;
  body["AppSecret"] = bot.app_secret;
  http::Request ask;
  ask.method = "POST";
  ask.url = services.api(texts::kEndpointPath);
  ask.headers.push_back({"locale", "zh"});
  ask.headers.push_back({"User-Agent", std::string(texts::kUserAgent)});
  ask.headers.push_back({"Content-Type", "application/json"});
  ask.body = json::dump(body);
  auto opening = request(std::move(ask));
  auto opened = co_await std::move(opening);
  // The token is kept on this failure: the endpoint request is authorized by the app id and secret
  // in its body, not by the token.
  if (!opened) co_return std::unexpected(std::move(opened).error());
  const Json* data = json::get(*opened, "data");
  auto given = data && !data->is_null() ? Endpoint::read(*data) : std::nullopt;
  if (!given) co_return failure(texts::kBadEndpoint);
  auto address = endpoint(given->url, services);
  if (!address) co_return std::unexpected(std::move(address).error());
  // Read from the address Feishu gave, even when another one is dialled; each heartbeat ping
  // carries this number.
  auto service = service_id(*address);
  if (!service) co_return std::unexpected(std::move(service).error());

  std::string dial = address->href();
  if (services.endpoint_override) {
    dial = *services.endpoint_override;
    if (dial.starts_with("http://")) dial = "ws://" + dial.substr(7);
  }
  socket::Options options;
  options.connect_limit = std::chrono::milliseconds(8000);
  // 4 MiB. A larger message arrives marked too_large with only its beginning, and
  // Serving::too_large() steps past it.
  options.message_max = 4 * 1024 * 1024;
  options.failures = socket::Failures::two(std::string(texts::kInvalidAddress), std::string(texts::kCannotOpen));
  // Listens to the transport's own token, since the session's child token does not exist yet.
  auto connecting = socket::connect_until(std::move(dial), std::move(options), cancel, texts::kStopped);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  // Stands when the endpoint answer has no client settings or an interval out of range: 0 or 7200
  // seconds both leave 120.
  std::chrono::seconds interval = kDefaultInterval;
  if (given->client_config)
    if (auto chosen = given->client_config->interval()) interval = *chosen;
  co_return Session{std::move(*connected), interval, *service, std::move(*open_id)};
}

async::Task<void> Transport::run(const Bot& bot) const { return workers::connection_loop(*this, bot); }

// A failed connect and an ended session both come back as a plain reason text. On a failed connect
// the function returns before up is handed on, so it is not called.
async::Task<std::string> Transport::attempt(const Bot& bot, const std::function<void()>& up) const {
  auto connecting = connect(bot);
  auto session = co_await std::move(connecting);
  if (!session) co_return std::move(session).error().message;
  auto serving = workers::serve_session<Serving>(up, *this, bot, *session);
  co_return co_await std::move(serving);
}

Supervisor supervisor(Services services, std::chrono::milliseconds period) {
  workers::ClientSettings settings = socket::client();
  // Limits a whole open-platform request to 15 seconds; the WebSocket's own connect limit is set
  // in connect().
  settings.total_timeout = std::chrono::milliseconds(15000);
  return workers::socket_supervisor<Transport, Bot>(workers::kFeishu, std::move(settings), std::move(services), period);
}

}  // namespace tovira_app_server::channels::feishu
