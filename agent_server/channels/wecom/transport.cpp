// The long connection of a WeCom AI bot: the connection loop with its subscription and
// back-off, one session per WebSocket with its heartbeat, its acknowledgement map and the
// callbacks it could not record yet (held for another try, held.hpp), and the
// WeCom courier that streams the agent's answers back as frames (or, for a message whose
// callback came on an earlier connection, pushes the answer to its chat).
#include <map>
#include <set>
#include <variant>

#include "agent_server/channels/delivery/texts.hpp"
#include "agent_server/channels/stream_inbox/inbox.hpp"
#include "agent_server/channels/stream_inbox/replies.hpp"
#include "agent_server/channels/wecom/held.hpp"
#include "agent_server/channels/wecom/texts.hpp"
#include "agent_server/channels/wecom/wecom.hpp"
#include "agent_server/channels/socket/socket.hpp"
#include "agent_server/channels/workers/transport.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::channels::wecom {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace url = tovira::platform::url;
using tovira::platform::Result;
using Clock = std::chrono::steady_clock;
using socket::Socket;
using SocketEvent = socket::Event;

namespace {

// The long connection opens within 15 s and reports its failures in the transport's words.
socket::Options socket_options() {
  socket::Options options;
  options.connect_limit = std::chrono::milliseconds(15000);
  options.message_max = 4 * 1024 * 1024;
  options.failures = {std::string(texts::kSocketScheme), std::string(texts::kSocketUnreachable),
                      std::string(texts::kSocketHandshake), std::string(texts::kSocketHandshake),
                      std::string(texts::kSocketTimeout)};
  return options;
}

using Inbox = stream_inbox::Queue;

std::unexpected<std::string> failure(std::string_view t) { return std::unexpected(std::string(t)); }

Json envelope(std::string_view cmd, std::string_view id) {
  Json headers = Json::object();
  headers["req_id"] = id;
  Json frame = Json::object();
  frame["cmd"] = cmd;
  frame["headers"] = std::move(headers);
  return frame;
}

// Sends the frame as one text message within the limit, unless the token fires first.
async::Task<bool> write(Socket& socket, async::CancellationToken cancel, Json frame, std::chrono::milliseconds limit) {
  auto sending = socket.send(json::dump(frame), Socket::Frame::Text, limit, std::move(cancel));
  co_return (co_await std::move(sending)) == Socket::Written::Sent;
}

async::Task<void> after(async::CancellationToken cancel, std::chrono::milliseconds delay) {
  co_await async::select(std::move(cancel), async::sleep(delay));
}

// One frame handed to the session and its acknowledgement awaited.
async::Task<Result<void>> exchange(async::Sender<Outgoing> out, Outgoing frame,
                                   async::OneshotReceiver<std::int32_t> ack) {
  auto sending = out.send(std::move(frame));
  if (!co_await std::move(sending)) co_return failure(texts::kOutgoingClosed);
  auto waiting = ack.recv();
  auto got = co_await std::move(waiting);
  if (!got) co_return failure(texts::kAckMissing);
  if (*got != 0) co_return failure(text::fill(texts::kReplyRefused, std::to_string(*got)));
  co_return Result<void>();
}

// One frame under its request id, sent and acknowledged within the limit.
async::Task<Result<void>> send_acked(async::Sender<Outgoing> out, async::CancellationToken child,
                                     std::string request_id, Json frame, std::chrono::milliseconds limit) {
  auto [tx, rx] = async::oneshot<std::int32_t>();
  Outgoing outgoing{std::move(request_id), std::move(frame), std::move(tx)};
  auto exchanging = exchange(std::move(out), std::move(outgoing), std::move(rx));
  auto done = co_await async::select(std::move(child), std::move(exchanging), async::deadline_after(limit));
  if (done.is_cancelled()) co_return failure(texts::kStopped);
  if (done.is_timed_out()) co_return failure(texts::kAckTimeout);
  co_return std::move(done.value());
}

// One stream frame of the message, sent and acknowledged within the limit.
async::Task<Result<void>> respond(async::Sender<Outgoing> out, async::CancellationToken child, const Inbound& message,
                                  std::string content, bool finish, std::chrono::milliseconds limit) {
  auto sending =
      send_acked(std::move(out), std::move(child), message.request_id, stream_frame(message, content, finish), limit);
  co_return co_await std::move(sending);
}

// What the notification callback follows of a turn: the agent message being written.
struct Following {
  std::mutex mutex;
  std::string text;
  std::optional<std::string> current;
  std::uint64_t version = 0;

  void notice(const Json& n) {
    auto method = json::get_str(n, "method");
    const Json* params = json::get(n, "params");
    if (!method || !params) return;
    std::lock_guard lock(mutex);
    if (*method == "item/started") {
      const Json* item = json::get(*params, "item");
      auto kind = item ? json::get_str(*item, "kind") : std::nullopt;
      auto id = item ? json::get_str(*item, "id") : std::nullopt;
      if (kind == "agentMessage" && id) {
        current = std::string(*id);
        text.clear();
        ++version;
      }
    } else if (*method == "item/delta") {
      auto item = json::get_str(*params, "itemId");
      auto delta = json::get_str(*params, "delta");
      if (!item || !delta || !current || *item != *current) return;
      std::size_t room = texts::kMaxContentBytes - std::min(texts::kMaxContentBytes, text.size());
      std::string_view piece = cut(*delta, room);
      if (piece.empty()) return;
      text += piece;
      ++version;
    }
  }
  std::string copy() {
    std::lock_guard lock(mutex);
    return text;
  }
};

struct Replied {
  Reply outcome;
};
struct Ticked {};
struct Framed {
  Result<void> result;
};
using Step = std::variant<Replied, Ticked, Framed>;

async::Task<Step> await_answer(async::Task<Reply> turn) {
  Reply outcome = co_await std::move(turn);
  co_return Step(Replied{std::move(outcome)});
}

async::Task<Step> tick_after(async::CancellationToken cancel, std::chrono::milliseconds delay) {
  co_await after(std::move(cancel), delay);
  co_return Step(Ticked{});
}

async::Task<Step> frame_step(async::Task<Result<void>> frame) {
  Result<void> result = co_await std::move(frame);
  co_return Step(Framed{std::move(result)});
}

struct Tick {};
struct Taken {
  std::optional<Outgoing> frame;
};
// Time to record again the callbacks held for another try.
struct Retry {};
// A given-up callback's chat has been told.
struct Told {};
using Event = std::variant<stream_inbox::Served, SocketEvent, Tick, Taken, Retry, Told>;

// How recording one callback went.
enum class Recorded {
  Taken,        // queued, or nothing to do (seen before, or its chat has no route)
  NoRoom,       // the waiting room has no place for it now
  StoreFailed,  // the store could not be written
  Stale,        // the bot changed since the worker started
};

class Session;

// What WeCom differs in. A message whose callback came on this connection is answered as a
// stream under its request id: a placeholder while its attachments download, the text as it
// is written every 350 ms, then the finished frame. One whose callback came on an earlier
// connection (the process died, the connection dropped) can no longer be streamed to: its
// answer is pushed to the chat. Either way one piece of at most 20480 bytes, and no way to
// tell a repeated push.
class WecomCourier final : public delivery::Courier {
 public:
  explicit WecomCourier(Session& session) : s_(session) {}

  Result<std::optional<bindings::Route>> route(const delivery::Pending& message) override;
  async::Task<Result<bool>> prepare(delivery::Pending& message, std::string& text, InboundMedia& media) override;
  Notify follow(delivery::Pending& message) override;
  async::Task<Reply> answer(delivery::Pending& message, async::Task<Reply> turn) override;
  std::optional<std::string> stand_in(const Reply& reply) const override {
    if (!reply) return std::string(texts::kReplyFailed);
    return std::string(texts::kNoAnswer);
  }
  std::vector<std::string> cut(std::string_view answer) const override {
    return delivery::cut_bytes(answer, texts::kMaxContentBytes);
  }
  bool repeat_safe() const override { return false; }
  async::Task<Result<void>> send(const delivery::Pending& message, std::size_t index,
                                 const std::string& piece) override;
  async::Task<void> abandon(const delivery::Pending& message) override;
  async::Task<void> suspend(const delivery::Pending& message) override;
  void report(std::string_view error) override;

 private:
  // The message's own record, read once, and whether its stream is live on this connection.
  void know(const delivery::Pending& message);
  // A stream that showed something is closed with what it shows: the chat never keeps an
  // answer that looks unfinished.
  async::Task<void> close_stream();
  // Before the stream shows its first frame: false when an orderly stop came first. From then
  // on a stop waits for the stream to be finished, while the connection can still finish it.
  bool may_show();

  Session& s_;
  bool known_ = false;
  std::optional<Inbound> in_;
  bool live_ = false;
  std::optional<bindings::Route> start_;
  std::string last_sent_;
  std::optional<std::string> frame_failure_;
  // Held while the chat shows the stream unfinished.
  std::optional<Store::Sending> showing_;
  std::shared_ptr<Following> following_ = std::make_shared<Following>();
};

// One session's state, alive from the subscription to the WebSocket's end.
class Session {
 public:
  Session(const Transport& transport, const Bot& bot, Socket& socket)
      : t_(transport),
        bot_(bot),
        socket_(socket),
        child_(transport.cancel.child()),
        tasks_(transport.agent->executor()),
        inbox_(stream_inbox::queue_of(transport.store, bot, texts::kChannelId)) {
    auto [tx, rx] = async::channel<Outgoing>(texts::kOutgoingRoom);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
    // What is still held came on a connection whose request ids are gone.
    transport.held->reconnected();
  }

  async::Task<std::string> serve();

 private:
  friend class WecomCourier;

  async::Task<Event> read_next() {
    auto reading = socket_.next();
    SocketEvent got = co_await std::move(reading);
    co_return Event(std::move(got));
  }
  async::Task<Event> tick(std::chrono::milliseconds delay) {
    co_await after(child_, delay);
    co_return Event(Tick{});
  }
  async::Task<Event> retry_after(std::chrono::milliseconds delay) {
    co_await after(child_, delay);
    co_return Event(Retry{});
  }
  async::Task<Event> take_next() {
    auto receiving = async::select(child_, rx_->recv());
    auto got = co_await std::move(receiving);
    if (!got.is_done()) co_return Event(Taken{});
    co_return Event(Taken{std::move(got.value())});
  }

  async::Task<std::optional<std::string>> heartbeat();
  std::optional<std::string> acknowledged(const Frame& f);
  void callback(Frame f);
  Recorded record(const Inbound& inbound, bool here, bool any_room = false);
  void retry_held(bool any_room = false);
  void give_up(const Inbound& inbound, bool here);
  async::Task<Event> tell(Inbound inbound, bool here);
  void arm_retry();
  async::Task<std::optional<std::string>> outgoing(Outgoing o);
  void start_replies();

  Result<std::optional<bindings::Route>> route(const std::string& chat, const std::string& sender) const {
    return stream_inbox::route(t_.store, bot_, texts::kChannelId, chat, sender);
  }

  const Transport& t_;
  const Bot& bot_;
  Socket& socket_;
  async::CancellationToken child_;
  std::optional<async::Sender<Outgoing>> tx_;
  std::optional<async::Receiver<Outgoing>> rx_;
  std::map<std::string, async::OneshotSender<std::int32_t>> acks_;
  std::vector<std::string> pings_;
  async::JoinSet<Event> tasks_;
  Inbox inbox_;
  // The request ids of the callbacks this connection carried: only those can be streamed to.
  std::set<std::string> live_;
  bool retry_armed_ = false;
  std::size_t store_failures_ = 0;  // retries of the held callbacks in a row the store failed
  std::size_t telling_ = 0;         // given-up callbacks whose chats are being told
};

void WecomCourier::know(const delivery::Pending& message) {
  if (known_) return;
  known_ = true;
  in_ = Inbound::of(message, s_.t_.services);
  live_ = in_ && s_.live_.contains(in_->request_id);
}

Result<std::optional<bindings::Route>> WecomCourier::route(const delivery::Pending& message) {
  auto now = s_.route(message.chat_key, message.sender);
  if (now && *now && !start_) start_ = **now;
  return now;
}

async::Task<void> WecomCourier::close_stream() {
  if (!live_ || !in_ || last_sent_.empty() || s_.child_.is_cancelled()) co_return;
  auto closing = respond(*s_.tx_, s_.child_, *in_, last_sent_, true, s_.t_.ack_timeout);
  // The stream's last frame is a courtesy after the answer; the session ends either way.
  tovira::platform::discard(co_await std::move(closing));
  showing_.reset();
}

bool WecomCourier::may_show() {
  if (showing_) return true;
  // Taken before the look at the stop, so a stop either waits for it or is seen here.
  showing_.emplace(s_.t_.store.sending());
  if (!s_.t_.store.stopping()) return true;
  showing_.reset();
  return false;
}

async::Task<Result<bool>> WecomCourier::prepare(delivery::Pending& message, std::string& text, InboundMedia& media) {
  know(message);
  if (!in_ || in_->media.empty()) co_return false;
  if (live_ && may_show()) {
    auto placeholder = respond(*s_.tx_, s_.child_, *in_, std::string(texts::kWorking), false, s_.t_.ack_timeout);
    auto shown = co_await std::move(placeholder);
    if (!shown) co_return std::unexpected(std::move(shown).error());
    last_sent_ = texts::kWorking;
  }
  for (const media::Media& m : in_->media) {
    auto receiving = media::receive(m, s_.t_.client, s_.t_.agent->executor(), s_.child_, media);
    auto got = co_await std::move(receiving);
    if (!got) {
      std::string_view kind = m.image ? texts::kImageKind : texts::kFileKind;
      text += tovira::platform::text::fill(texts::kAttachmentNote, {kind, got.error().message});
    } else if (*got == media::Received::Cancelled) {
      break;
    }
  }
  co_return true;
}

Notify WecomCourier::follow(delivery::Pending& message) {
  know(message);
  if (!live_) return {};
  return [following = following_](const Json& n) { following->notice(n); };
}

async::Task<Reply> WecomCourier::answer(delivery::Pending& message, async::Task<Reply> turn) {
  know(message);
  if (!live_ || !in_) {
    Reply reply = co_await std::move(turn);
    co_return reply;
  }
  auto begun = Clock::now();
  std::optional<Reply> outcome;
  std::string pending;
  bool framing = false;
  {
    async::JoinSet<Step> steps(s_.t_.agent->executor());
    steps.spawn(await_answer(std::move(turn)));
    steps.spawn(tick_after(s_.child_, std::chrono::milliseconds(0)));
    while (!outcome || framing) {
      auto joined = co_await steps.join_next();
      if (!joined) break;
      if (!*joined) continue;
      Step step = std::move(**joined);
      if (auto* replied = std::get_if<Replied>(&step)) {
        outcome = std::move(replied->outcome);
        continue;
      }
      if (auto* framed = std::get_if<Framed>(&step)) {
        framing = false;
        if (!framed->result)
          frame_failure_ = framed->result.error().message;
        else
          last_sent_ = pending;
        continue;
      }
      // A tick: one update at most, never while a frame of the message is unacknowledged.
      if (outcome) continue;
      steps.spawn(tick_after(s_.child_, s_.t_.update_period));
      if (framing || frame_failure_ || s_.child_.is_cancelled()) continue;
      std::string now = following_->copy();
      if (now.empty()) {
        if (!last_sent_.empty() || Clock::now() - begun < s_.t_.placeholder_after) continue;
        now = texts::kWorking;
      }
      now = std::string(wecom::cut(now, texts::kMaxContentBytes));
      if (now == last_sent_) continue;
      auto again = s_.route(message.chat_key, message.sender);
      if (!again || !*again || !start_ || (*again)->provider_id != start_->provider_id ||
          (*again)->model_name != start_->model_name || !may_show())
        continue;
      pending = now;
      framing = true;
      steps.spawn(frame_step(respond(*s_.tx_, s_.child_, *in_, std::move(now), false, s_.t_.ack_timeout)));
    }
  }
  if (!outcome) co_return std::unexpected(std::string(texts::kStopped));
  co_return std::move(*outcome);
}

async::Task<Result<void>> WecomCourier::send(const delivery::Pending& message, std::size_t, const std::string& piece) {
  know(message);
  if (frame_failure_) {
    // An update the chat refused: no finished frame follows, the stream is closed as shown.
    auto closing = close_stream();
    co_await std::move(closing);
    co_return failure(*frame_failure_);
  }
  if (live_ && in_) {
    auto finishing = respond(*s_.tx_, s_.child_, *in_, piece, true, s_.t_.ack_timeout);
    auto finished = co_await std::move(finishing);
    showing_.reset();
    co_return finished;
  }
  std::string id = request_id(texts::kSend);
  auto pushing = send_acked(*s_.tx_, s_.child_, id, send_frame(id, message.chat_key, piece), s_.t_.ack_timeout);
  co_return co_await std::move(pushing);
}

async::Task<void> WecomCourier::abandon(const delivery::Pending& message) {
  know(message);
  auto closing = close_stream();
  co_await std::move(closing);
}

async::Task<void> WecomCourier::suspend(const delivery::Pending& message) {
  know(message);
  // The next run answers the message, on a connection that can no longer stream to it: the
  // stream the chat shows is finished now with a word that the answer follows.
  if (live_ && in_ && !last_sent_.empty() && !s_.child_.is_cancelled()) {
    auto closing = respond(*s_.tx_, s_.child_, *in_, std::string(texts::kAnswerFollows), true, s_.t_.ack_timeout);
    tovira::platform::discard(co_await std::move(closing));
  }
  showing_.reset();
}

void WecomCourier::report(std::string_view error) {
  if (!s_.child_.is_cancelled()) workers::report_worker(s_.t_.store, s_.bot_, workers::kRunning, 0, error);
}

async::Task<std::optional<std::string>> Session::heartbeat() {
  std::erase_if(acks_, [](const auto& entry) { return entry.second.is_closed(); });
  if (pings_.size() >= 2) co_return std::string(texts::kPingsUnanswered);
  std::string id = request_id(texts::kPing);
  auto writing = write(socket_, child_, envelope(texts::kPing, id), t_.write_timeout);
  if (!co_await std::move(writing)) co_return std::string(texts::kPingFailed);
  pings_.push_back(std::move(id));
  co_return std::nullopt;
}

std::optional<std::string> Session::acknowledged(const Frame& f) {
  bool ping = std::find(pings_.begin(), pings_.end(), f.req_id) != pings_.end();
  if (f.cmd == texts::kPing) {
    if (f.errcode == 0 && ping) pings_.clear();
    return std::nullopt;
  }
  if (auto waiting = acks_.find(f.req_id); waiting != acks_.end()) {
    tovira::platform::discard(waiting->second.send(f.errcode));  // a sender that stopped waiting learns nothing
    acks_.erase(waiting);
  } else if (f.errcode == 0 && ping) {
    pings_.clear();
  }
  return std::nullopt;
}

// Records the callback and queues it when it is new and its chat routed. `here`: it came on
// this connection, so its answer can be streamed; `any_room`: the session is ending, and what
// is recorded waits for the next one whatever the room.
Recorded Session::record(const Inbound& inbound, bool here, bool any_room) {
  auto admission = inbox_.admission(any_room);
  if (!admission.open()) return Recorded::NoRoom;
  delivery::Pending kept = inbound.pending();
  std::string key = kept.event_key;
  auto outcome = stream_inbox::record(t_.store, bot_, texts::kChannelId, key, inbound.chat_key, inbound.chat_name,
                                      admission, bindings::Sender{inbound.group, inbound.sender_id, {}}, &kept);
  if (!outcome) return Recorded::StoreFailed;
  if (*outcome == stream_inbox::Outcome::Refused) return Recorded::Stale;
  if (*outcome == stream_inbox::Outcome::Accepted) {
    if (here) live_.insert(inbound.request_id);
    inbox_.take(std::move(kept));
  }
  return Recorded::Taken;
}

// A callback given up: WeCom never hands it over again and it was never stored, so an
// approved chat is told once, now, that it could not be answered, and the worker says so
// too. How many are being told at once is bounded; past that the worker's word is all.
void Session::give_up(const Inbound& inbound, bool here) {
  workers::report_worker(t_.store, bot_, workers::kRunning, 0, texts::kNotHandled);
  if (child_.is_cancelled() || telling_ >= texts::kTellingRoom) return;
  auto routed = route(inbound.chat_key, inbound.group ? inbound.sender_id : std::string());
  if (!routed || !*routed) return;
  ++telling_;
  Inbound told = inbound;
  told.text.clear();
  told.media.clear();
  tasks_.spawn(tell(std::move(told), here));
}

async::Task<Event> Session::tell(Inbound inbound, bool here) {
  std::string busy(delivery::texts::kBusy);
  if (here) {
    // Its stream is still open on this connection: it ends with the word.
    auto responding = respond(*tx_, child_, inbound, busy, true, t_.ack_timeout);
    tovira::platform::discard(co_await std::move(responding));
  } else {
    std::string id = request_id(texts::kSend);
    auto pushing = send_acked(*tx_, child_, id, send_frame(id, inbound.chat_key, busy), t_.ack_timeout);
    tovira::platform::discard(co_await std::move(pushing));
  }
  co_return Event(Told{});
}

// WeCom never hands a callback over again: one that cannot be recorded now is held for
// another try, behind any of its chat held before it, and given up (its chat told, the
// worker showing it as not handled) only past the bounds of what is held.
void Session::callback(Frame f) {
  auto inbound = Inbound::read(std::move(f), bot_, t_.services);
  if (!inbound) return;
  // Behind one of its chat held, or while the store keeps failing (each try may wait out a
  // lock, and the next retry tries for it), it is held at once.
  bool behind = t_.held->holds(inbound->chat_key) || store_failures_ > 0;
  Recorded done = behind ? Recorded::NoRoom : record(*inbound, true);
  if (done == Recorded::Taken) return;
  // A bot that changed is on its way out; its chats are not its to answer any more.
  if (done == Recorded::Stale) {
    workers::report_worker(t_.store, bot_, workers::kRunning, 0, texts::kNotHandled);
    return;
  }
  if (!t_.held->fits(*inbound)) return give_up(*inbound, true);
  t_.held->keep(std::move(*inbound), Clock::now());
  if (done == Recorded::StoreFailed) ++store_failures_;
  arm_retry();
}

void Session::retry_held(bool any_room) {
  Held& held = *t_.held;
  auto expired = held.expire(Clock::now());
  for (const auto& e : expired) give_up(e.message, !e.earlier);
  bool given_up = false;
  bool failed = false;
  held.offer([&](Held::Entry& e, bool& stop) {
    Recorded done = record(e.message, !e.earlier, any_room);
    if (done == Recorded::StoreFailed) failed = stop = true;
    if (done == Recorded::StoreFailed || done == Recorded::NoRoom) return false;
    given_up = given_up || done == Recorded::Stale;
    return true;
  });
  store_failures_ = failed ? store_failures_ + 1 : 0;
  // Nothing is published once the session ends: the worker may be on its way out.
  if (given_up && !child_.is_cancelled())
    workers::report_worker(t_.store, bot_, workers::kRunning, 0, texts::kNotHandled);
  if (!held.empty()) arm_retry();
}

void Session::arm_retry() {
  if (child_.is_cancelled() || std::exchange(retry_armed_, true)) return;
  // While the store fails the pauses grow (each try may wait out a lock); a callback that
  // waits for room is looked at again soon, and as soon as a chat's reply ends.
  auto pause = texts::kHeldRetry * (1u << std::min<std::size_t>(store_failures_, texts::kHeldRetryDoublings));
  tasks_.spawn(retry_after(pause));
}

async::Task<std::optional<std::string>> Session::outgoing(Outgoing o) {
  if (o.slot.is_closed()) co_return std::nullopt;
  if (acks_.contains(o.request_id)) {
    tovira::platform::discard(o.slot.send(-1));  // a sender that stopped waiting learns nothing
    co_return std::nullopt;
  }
  auto writing = write(socket_, child_, o.frame, t_.write_timeout);
  if (!co_await std::move(writing)) co_return std::string(texts::kReplyWriteFailed);
  acks_.insert_or_assign(std::move(o.request_id), std::move(o.slot));
  co_return std::nullopt;
}

void Session::start_replies() {
  stream_inbox::start(inbox_, tasks_, t_.store, bot_, *t_.agent, child_, [this] { return WecomCourier(*this); });
}

async::Task<std::string> Session::serve() {
  std::string reason;
  // What an earlier session or run took in and did not finish comes first.
  auto resuming = stream_inbox::resume(t_.store, bot_, texts::kChannelId, inbox_, child_);
  co_await std::move(resuming);
  if (!t_.held->empty()) arm_retry();
  tasks_.spawn(read_next());
  tasks_.spawn(tick(std::chrono::milliseconds(0)));
  tasks_.spawn(take_next());
  for (;;) {
    start_replies();
    auto joining = tasks_.join_next();
    auto joined = co_await async::select(child_, std::move(joining));
    if (!joined.is_done()) {
      reason = texts::kStopped;
      break;
    }
    auto result = std::move(joined).value();
    if (!result || !*result) continue;
    Event event = std::move(**result);
    std::optional<std::string> ends;
    if (stream_inbox::served(inbox_, event)) {
      // The chat is free for its next message: the loop's head starts it. A callback held
      // for want of room may have one now.
      if (store_failures_ == 0 && !t_.held->empty()) retry_held();
    } else if (std::holds_alternative<Told>(event)) {
      --telling_;
    } else if (std::holds_alternative<Retry>(event)) {
      retry_armed_ = false;
      retry_held();
    } else if (std::holds_alternative<Tick>(event)) {
      auto beating = heartbeat();
      ends = co_await std::move(beating);
      tasks_.spawn(tick(t_.services.heartbeat));
    } else if (auto* taken = std::get_if<Taken>(&event)) {
      if (taken->frame) {
        auto writing = outgoing(std::move(*taken->frame));
        ends = co_await std::move(writing);
      }
      tasks_.spawn(take_next());
    } else {
      auto& got = std::get<SocketEvent>(event);
      if (got.kind == SocketEvent::Kind::Closed) {
        ends = std::string(texts::kDisconnected);
      } else {
        if (got.too_large) {
          // WeCom hands a callback over once; one too large to read cannot be answered.
          workers::report_worker(t_.store, bot_, workers::kRunning, 0, texts::kNotHandled);
        } else if (got.kind == SocketEvent::Kind::Text || got.kind == SocketEvent::Kind::Binary) {
          if (auto f = Frame::read(got.payload)) {
            if (f->cmd == texts::kCallback)
              callback(std::move(*f));
            else if (f->cmd.empty() || f->cmd == texts::kRespond || f->cmd == texts::kSend || f->cmd == texts::kPing)
              ends = acknowledged(*f);
          }
        } else if (got.kind == SocketEvent::Kind::Ping) {
          auto flushing = socket::flush_pong_or_end(socket_, std::move(got.payload), t_.write_timeout, child_,
                                                    texts::kStopped, texts::kPongFailed);
          ends = co_await std::move(flushing);
        }
        tasks_.spawn(read_next());
      }
    }
    if (ends) {
      reason = std::move(*ends);
      break;
    }
  }
  // The end, whatever the reason: every waiting reply sees its slot closed, the reply tasks
  // stop and are awaited, the socket closes so the pending read ends too. What was not
  // finished stays pending for the next session.
  child_.cancel();
  acks_.clear();
  socket_.close();
  auto draining = stream_inbox::drain(tasks_, [this] { acks_.clear(); });
  co_await std::move(draining);
  // What waited only for room is recorded now, for the next session (or run) to answer; what
  // the store could not take stays held for the next session.
  if (store_failures_ == 0 && !t_.held->empty()) retry_held(true);
  co_return reason;
}

// Reads until the subscription's reply: success, or the reason the attempt failed.
async::Task<Result<void>> subscribed(Socket& socket, std::string id, std::chrono::milliseconds pong_limit) {
  for (;;) {
    auto reading = socket.next();
    SocketEvent got = co_await std::move(reading);
    if (got.kind == SocketEvent::Kind::Closed) co_return failure(texts::kDroppedBeforeSubscribed);
    if (got.kind == SocketEvent::Kind::Ping) {
      auto flushing = socket.flush_pong(std::move(got.payload), pong_limit, async::CancellationToken());
      auto flushed = co_await std::move(flushing);
      if (flushed != Socket::Written::Sent) co_return failure(texts::kPongBeforeSubscribed);
      continue;
    }
    if (got.kind != SocketEvent::Kind::Text && got.kind != SocketEvent::Kind::Binary) continue;
    auto f = Frame::read(got.payload);
    if (!f || f->cmd == texts::kCallback || f->req_id != id) continue;
    if (f->errcode != 0) co_return failure(text::fill(texts::kSubscribeRefused, std::to_string(f->errcode)));
    co_return Result<void>();
  }
}

}  // namespace

async::Task<void> Transport::run(const Bot& bot) const { return workers::connection_loop(*this, bot); }

async::Task<std::string> Transport::attempt(const Bot& bot, const std::function<void()>& up) const {
  std::string error;
  auto endpoint = url::parse(services.endpoint);
  if (!endpoint) {
    error = texts::kBadEndpoint;
  } else {
    auto connecting = socket::connect_until(services.endpoint, socket_options(), cancel, texts::kStopped);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      error = std::move(connected).error().message;
    } else {
      Socket& socket = *connected;
      std::string id = request_id(texts::kSubscribe);
      Json frame = envelope(texts::kSubscribe, id);
      Json body = Json::object();
      body["bot_id"] = bot.bot_id;
      body["secret"] = bot.bot_secret;
      frame["body"] = std::move(body);
      auto writing = write(socket, cancel, frame, write_timeout);
      if (!co_await std::move(writing)) {
        error = texts::kSubscribeFailed;
      } else {
        auto waiting =
            async::select(cancel, subscribed(socket, id, write_timeout), async::deadline_after(subscribe_timeout));
        auto reply = co_await std::move(waiting);
        if (reply.is_cancelled())
          error = texts::kStopped;
        else if (reply.is_timed_out())
          error = texts::kSubscribeTimeout;
        else if (!reply.value())
          error = reply.value().error().message;
        else {
          auto serving = workers::serve_session<Session>(up, *this, bot, socket);
          error = co_await std::move(serving);
        }
      }
    }
  }
  co_return error;
}

Supervisor supervisor(Services services, std::chrono::milliseconds period) {
  return workers::socket_supervisor<Transport, Bot>(workers::kWecom, socket::client(), std::move(services), period);
}

}  // namespace tovira_app_server::channels::wecom
