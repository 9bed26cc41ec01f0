// The Stream connection of a DingTalk bot: the connection loop with its back-off, one
// session per WebSocket, the frame handler with its acknowledgements, and the reply tasks
// that post the agent's answers to each message's session webhook.
#include <variant>

#include "agent_server/channels/dingtalk/dingtalk.hpp"
#include "agent_server/channels/poll/reader.hpp"
#include "agent_server/channels/socket/socket.hpp"
#include "agent_server/channels/dingtalk/texts.hpp"
#include "agent_server/channels/stream_inbox/inbox.hpp"
#include "agent_server/channels/stream_inbox/replies.hpp"
#include "agent_server/channels/workers/transport.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::channels::dingtalk {

namespace json = tovira::platform::json;
namespace url = tovira::platform::url;
using socket::Socket;
using tovira::platform::Result;
using SocketEvent = socket::Event;

namespace {

using Inbox = stream_inbox::Queue;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

using Event = std::variant<stream_inbox::Served, SocketEvent>;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What DingTalk differs in: the reply goes to the session webhook that came with the
// message, while it is valid, in pieces of 4000 characters; the webhook cannot tell a
// repeated piece.
class DingtalkCourier final : public stream_inbox::KindCourier<Transport, Bot> {
 public:
  DingtalkCourier(const Transport& transport, const Bot& bot, async::CancellationToken child)
      : KindCourier(transport, bot, std::move(child), texts::kChannelId) {}

  std::vector<std::string> cut(std::string_view answer) const override { return pieces(answer); }
  bool repeat_safe() const override { return false; }
  std::optional<std::string> expired(const delivery::Pending& message) const override {
    const Json* expiry = json::get(message.message, "expiry");
    auto at = expiry ? json::as_i64(*expiry) : std::nullopt;
    if (at && *at > 0 && now_ms() >= *at) return std::string(texts::kWebhookExpired);
    return std::nullopt;
  }
  async::Task<Result<void>> send(const delivery::Pending& message, std::size_t, const std::string& piece) override {
    auto address = json::get_str(message.message, "webhook");
    auto webhook = address ? service_url(*address, "https", t_.services) : Result<Url>(failure(texts::kInvalidAddress));
    if (!webhook) co_return std::unexpected(std::move(webhook).error());
    Json content = Json::object();
    content["content"] = piece;
    Json body = Json::object();
    body["msgtype"] = "text";
    body["text"] = std::move(content);
    auto posting = t_.post(*webhook, body);
    auto posted = co_await async::select(child_, std::move(posting));
    if (!posted.is_done()) co_return failure(texts::kStopped);
    auto& sent = posted.value();
    if (!sent) co_return std::unexpected(std::move(sent).error());
    const Json* errcode = json::get(*sent, "errcode");
    if (!errcode || !json::is_integer(*errcode) || json::as_i64(*errcode) != 0) co_return failure(texts::kReplyRefused);
    co_return Result<void>();
  }
};

// What a frame too large to hold is known by, picked out as its bytes go by whatever their
// order: its type and headers, as the frame {"type":…,"headers":…}; nothing without them.
class FrameHead final : public socket::Sieve {
 public:
  void feed(std::string_view bytes) override { reader_.feed(bytes); }
  std::string result() override {
    auto answer = reader_.finish();
    const poll::Text* type = answer.kept_value("type");
    const poll::Text* headers = answer.kept_value("headers");
    if (!type || !headers || type->too_large || headers->too_large) return {};
    return "{\"type\":" + type->text + ",\"headers\":" + headers->text + "}";
  }

 private:
  poll::Reader reader_{poll::Shape{"", {"type", "headers"}, {}},
                       poll::Limits{texts::kMaxHeadBytes, 2 * texts::kMaxHeadBytes, socket::Options{}.skip_max}};
};

// One session's state, alive from the WebSocket's opening to its end.
class Session {
 public:
  Session(const Transport& transport, const Bot& bot, Socket& socket)
      : t_(transport),
        bot_(bot),
        socket_(socket),
        child_(transport.cancel.child()),
        tasks_(transport.agent->executor()),
        inbox_(stream_inbox::queue_of(transport.store, bot, texts::kChannelId)) {}

  async::Task<std::string> serve();

 private:
  async::Task<Event> read_next() {
    auto reading = socket_.next();
    co_return Event(co_await std::move(reading));
  }
  async::Task<std::optional<std::string>> frame(std::string_view message);
  async::Task<std::optional<std::string>> too_large(std::string_view head);
  void start_replies() {
    stream_inbox::start(inbox_, tasks_, t_.store, bot_, *t_.agent, child_,
                        [this] { return DingtalkCourier(t_, bot_, child_); });
  }

  const Transport& t_;
  const Bot& bot_;
  Socket& socket_;
  async::CancellationToken child_;
  async::JoinSet<Event> tasks_;
  Inbox inbox_;
};

// The frame handler: none to go on, or the reason the session ends.
async::Task<std::optional<std::string>> Session::frame(std::string_view message) {
  auto read = Frame::read(message);
  if (!read) co_return std::nullopt;
  const Frame& f = *read;
  auto topic = f.header("topic");
  if (f.type == "SYSTEM" && topic == "disconnect") co_return std::string(texts::kReconnectAsked);
  auto id = f.header("messageId");
  if (!id || !identifier(*id)) co_return std::nullopt;
  int code = 200;
  std::string_view said = texts::kOk;
  std::string data;
  if (f.type == "SYSTEM" && topic == "ping") {
    data = f.data;
  } else if (f.type == "CALLBACK" && topic == texts::kBotTopic) {
    auto callback = Callback::read(f.data);
    if (!callback) {
      code = 400;
      said = texts::kInvalidCallback;
    } else if (auto inbound = std::move(*callback).normalize(t_.services)) {
      // Acknowledged once stored: the message is kept as pending in the same transaction.
      delivery::Pending kept = inbound->pending();
      auto admission = inbox_.admission();
      auto outcome = stream_inbox::record(
          t_.store, bot_, texts::kChannelId, inbound->event_key, inbound->chat_key, inbound->name, admission,
          bindings::Sender{inbound->group, inbound->sender_id, inbound->sender_name}, &kept);
      if (!outcome) {
        code = 503;
        said = texts::kUnavailable;
      } else if (*outcome == stream_inbox::Outcome::Accepted) {
        inbox_.take(std::move(kept));
      } else if (*outcome == stream_inbox::Outcome::Refused) {
        code = 503;
        said = texts::kBusy;
      }
    }
  }
  auto writing =
      socket_.send(acknowledgement(code, *id, said, data), Socket::Frame::Text, t_.services.write_timeout, child_);
  auto written = co_await std::move(writing);
  if (written == Socket::Written::Cancelled) co_return std::string(texts::kStopped);
  if (written == Socket::Written::Failed) co_return std::string(texts::kAckFailed);
  co_return std::nullopt;
}

// A message over the socket's cap: a callback is stepped past with a note and acknowledged,
// so that DingTalk does not deliver it again; the connection goes on. `head` is what the
// socket's FrameHead picked out of it.
async::Task<std::optional<std::string>> Session::too_large(std::string_view head) {
  auto read = Frame::read(head);
  auto f = read ? std::optional<Frame>(std::move(*read)) : std::nullopt;
  auto id = f ? f->header("messageId") : std::nullopt;
  bool known = id && identifier(*id);
  std::string named = known ? std::string(*id) : std::string();
  tovira::platform::log::line(tovira::platform::text::fill(texts::kSkippedLog, known ? named : std::string("?")));
  workers::report_worker(t_.store, bot_, workers::kRunning, 0,
                         known ? tovira::platform::text::fill(texts::kSkippedTooLarge, named)
                               : std::string(texts::kSkippedTooLargeUnknown));
  if (!known || f->type != "CALLBACK") co_return std::nullopt;
  auto writing =
      socket_.send(acknowledgement(200, named, texts::kOk, ""), Socket::Frame::Text, t_.services.write_timeout, child_);
  auto written = co_await std::move(writing);
  if (written == Socket::Written::Cancelled) co_return std::string(texts::kStopped);
  if (written == Socket::Written::Failed) co_return std::string(texts::kAckFailed);
  co_return std::nullopt;
}

async::Task<std::string> Session::serve() {
  std::string reason;
  // What an earlier session or run took in and did not finish comes first.
  auto resuming = stream_inbox::resume(t_.store, bot_, texts::kChannelId, inbox_, child_);
  co_await std::move(resuming);
  auto deadline = async::deadline_after(t_.services.read_timeout);
  tasks_.spawn(read_next());
  for (;;) {
    start_replies();
    auto joining = tasks_.join_next();
    auto joined = co_await async::select(child_, std::move(joining), deadline);
    if (joined.is_cancelled()) {
      reason = texts::kStopped;
      break;
    }
    if (joined.is_timed_out()) {
      reason = texts::kReadTimeout;
      break;
    }
    auto result = std::move(joined).value();
    if (!result || !*result) continue;
    Event event = std::move(**result);
    if (stream_inbox::served(inbox_, event)) continue;
    auto& got = std::get<SocketEvent>(event);
    deadline = async::deadline_after(t_.services.read_timeout);
    if (got.kind == SocketEvent::Kind::Closed) {
      reason = texts::kDisconnected;
      break;
    }
    if (got.kind == SocketEvent::Kind::Text || got.kind == SocketEvent::Kind::Binary) {
      auto handling = got.too_large ? too_large(got.payload) : frame(got.payload);
      auto ends = co_await std::move(handling);
      if (ends) {
        reason = std::move(*ends);
        break;
      }
    } else if (got.kind == SocketEvent::Kind::Ping) {
      // The socket's own thread answers the ping as it reads on; the session makes sure
      // that pong leaves within the write limit.
      auto flushing = socket::flush_pong_or_end(socket_, std::move(got.payload), t_.services.write_timeout, child_,
                                                texts::kStopped, texts::kPongFailed);
      auto ends = co_await std::move(flushing);
      if (ends) {
        reason = std::move(*ends);
        break;
      }
    }
    tasks_.spawn(read_next());
  }
  auto ending = stream_inbox::end_session(child_, socket_, tasks_);
  co_await std::move(ending);
  co_return reason;
}

}  // namespace

async::Task<void> Transport::run(const Bot& bot) const { return workers::connection_loop(*this, bot); }

async::Task<std::string> Transport::attempt(const Bot& bot, const std::function<void()>& up) const {
  std::string error;
  auto gateway = url::parse(services.gateway_url());
  if (!gateway) {
    error = texts::kBadGateway;
  } else {
    Json subscription = Json::object();
    subscription["type"] = "CALLBACK";
    subscription["topic"] = texts::kBotTopic;
    Json body = Json::object();
    body["clientId"] = bot.client_id;
    body["clientSecret"] = bot.client_secret;
    body["ua"] = texts::kUserAgent;
    body["subscriptions"] = Json::array({std::move(subscription)});
    auto posting = post(*gateway, body);
    auto posted = co_await async::select(cancel, std::move(posting));
    Result<Gateway> answer = posted.is_done()
                                 ? (posted.value() ? Gateway::read(*posted.value())
                                                   : Result<Gateway>(failure(posted.value().error().message)))
                                 : Result<Gateway>(failure(texts::kStopped));
    if (!answer) {
      error = answer.error().message;
    } else if (answer->ticket.empty() || answer->ticket.size() > texts::kMaxTicketBytes) {
      error = texts::kBadTicket;
    } else if (auto endpoint = service_url(answer->endpoint, "wss", services); !endpoint) {
      error = endpoint.error().message;
    } else {
      // The loopback fakes serve every Stream host on this machine.
      socket::Options options;
      options.dial = services.plain_port ? "127.0.0.1" : "";
      options.connect_limit = services.connect_timeout;
      options.tcp_limit = std::chrono::milliseconds(8000);
      options.message_max = 4 * 1024 * 1024;
      options.sieve = [] { return std::make_unique<FrameHead>(); };
      options.failures = socket::Failures::two(std::string(texts::kInvalidAddress), std::string(texts::kCannotOpen));
      auto connecting =
          socket::connect_until(stream_address(*endpoint, answer->ticket), std::move(options), cancel, texts::kStopped);
      auto connected = co_await std::move(connecting);
      if (!connected) {
        error = std::move(connected).error().message;
      } else {
        auto serving = workers::serve_session<Session>(up, *this, bot, *connected);
        error = co_await std::move(serving);
      }
    }
  }
  co_return error;
}

Supervisor supervisor(Services services, std::chrono::milliseconds period) {
  workers::ClientSettings settings = workers::http_client();
  settings.total_timeout = std::chrono::milliseconds(15000);
  return workers::socket_supervisor<Transport, Bot>(workers::kDingtalk, std::move(settings), std::move(services),
                                                    period);
}

}  // namespace tovira_app_server::channels::dingtalk
