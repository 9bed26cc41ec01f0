// The protocol of one extension connection: the challenge, then either a pairing (which
// always ends the connection) or the HMAC hello and serving requests until the peer is
// replaced, the settings change, the heartbeat fails or the extension goes.
//
// One loop per connection owns the socket's writing side. A reader coroutine on the same
// strand turns incoming messages into an inbox, and every source the loop serves (inbox,
// request queue, cancellation, the user's decision, timers) only bumps the connection's
// Wake; the loop then looks at the sources in a fixed priority, so a cancellation always
// wins and nothing is lost to a race between waits.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop/browser/extension/bridge.hpp"
#include "desktop/browser/extension_texts.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/http_server/websocket.hpp"
#include "platform/result/discard.hpp"

namespace tovira_desktop::browser::extension {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::http_server::WebSocket;
using Clock = std::chrono::steady_clock;

namespace {

// Frames nest little; a deeper one is an attack on the parser and the later copies.
constexpr std::size_t kMaxFrameDepth = 256;

bool too_deep(std::string_view s) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxFrameDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<Json> parse_frame(const std::string& text) {
  if (too_deep(text)) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

using Inbox = async::Receiver<std::optional<Json>>;

// Reads until the connection ends; an absent entry (not text, not JSON, closed) is the last.
async::Task<void> read_loop(WebSocket ws, async::Sender<std::optional<Json>> inbox, std::shared_ptr<Wake> wake) {
  for (;;) {
    auto message = co_await ws.read();
    std::optional<Json> frame;
    if (message.kind == WebSocket::Kind::text) frame = parse_frame(message.text);
    bool last = !frame.has_value();
    bool queued = co_await inbox.send(std::move(frame));
    wake->bump();
    if (!queued || last) co_return;
  }
}

template <typename F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

std::string_view type_of(const Json& frame) {
  auto t = json::get_str(frame, "type");
  return t ? *t : std::string_view();
}

struct Link {
  Link(Bridge& b, WebSocket s, std::string t) : bridge(b), ws(std::move(s)), token(std::move(t)) {}
  ~Link() { ws.drop(); }  // also ends the reader

  Bridge& bridge;
  WebSocket ws;
  std::string token;
  const Timings& timings() const { return bridge.config().timings; }
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  async::WatchReceiver<std::uint64_t> woken = wake->counter.subscribe();
  Inbox inbox;

  async::Task<bool> send(const Json& frame) { co_return co_await ws.send_text(json::dump(frame), timings().send); }
  async::Task<void> close(std::uint16_t code, const char* reason) { co_await ws.close(code, reason, timings().close); }
  // Returns when a source may have changed or `until` passed.
  async::Task<void> wait(Clock::time_point until) {
    tovira::platform::discard(co_await async::select(async::CancellationToken(), woken.changed(), until));
  }
};

// A control frame: "type" first, then at most one member.
Json control(const char* type, const char* key = nullptr, std::string value = {}) {
  Json f = Json::object();
  f["type"] = type;
  if (key) f[key] = std::move(value);
  return f;
}

std::optional<std::string> pairing_code() {
  auto hex = random_hex(4);
  if (!hex) return std::nullopt;
  std::uint32_t x = static_cast<std::uint32_t>(std::stoul(*hex, nullptr, 16));
  return std::to_string(x % 9000 + 1000);
}

// Counts a pairing attempt of `peer` against that user's own limit; false past it.
bool within_limit(Active& a, std::optional<uid_t> peer, const Timings& t) {
  auto now = Clock::now();
  // Users whose attempts have all aged out are forgotten, so the table stays as small as
  // the number of users trying at once.
  for (auto it = a.pairing_starts.begin(); it != a.pairing_starts.end();) {
    auto& starts = it->second;
    while (!starts.empty() && now - starts.front() >= t.pairing_window) starts.pop_front();
    it = starts.empty() ? a.pairing_starts.erase(it) : std::next(it);
  }
  auto& starts = a.pairing_starts[peer];
  if (starts.size() >= t.pairings_per_window) return false;
  starts.push_back(now);
  return true;
}

async::Task<void> pair(Link& link, std::uint64_t number) {
  Bridge& bridge = link.bridge;
  const Timings& t = link.timings();
  const std::optional<uid_t> peer = link.ws.peer_user();
  bool allowed = false;
  bridge.update([&](Active& a) { allowed = within_limit(a, peer, t); });
  if (!allowed) {
    co_await link.close(4005, texts::kTooManyPairings);
    co_return;
  }
  auto code = pairing_code();
  if (!code) co_return;
  Pairing pairing{*code, async::CancellationToken(), number, peer, std::make_shared<std::atomic<int>>(0), link.wake};
  auto woken_by_cancel = pairing.cancel.on_cancel([w = link.wake] { w->bump(); });
  bool busy = false;
  bool installed = bridge.update_selected(link.token, [&](Active& a) {
    if (a.pairing && !may_supersede(peer, a.pairing->peer, ::geteuid())) {
      busy = true;
      return;
    }
    if (a.pairing) a.pairing->cancel.cancel();
    a.pairing = pairing;
  });
  if (busy) {
    co_await link.close(4005, texts::kPairingBusy);
    co_return;
  }
  if (!installed) co_return;
  OnExit remove{[&bridge, number] {
    bridge.update([number](Active& a) {
      if (a.pairing && a.pairing->connection == number) a.pairing.reset();
    });
  }};
  bool offered = co_await link.send(control("pairOffer", "code", *code));
  if (!offered) co_return;
  auto deadline = Clock::now() + t.pair_deadline;
  auto next_ping = Clock::now() + t.ping;
  bool extension_accepted = false;
  for (;;) {
    link.woken.borrow_and_mark();
    if (pairing.cancel.is_cancelled()) {
      co_await link.close(4006, texts::kSuperseded);
      co_return;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      co_await link.close(4006, texts::kPairTimeout);
      co_return;
    }
    int decision = pairing.decision->load();
    if (decision == 2) {
      co_await link.close(1000, texts::kDeclined);
      co_return;
    }
    if (decision == 1 && extension_accepted) {
      // Both sides agreed on the code: hand over the token, unless a newer pairing or a
      // settings change cancels this one meanwhile.
      // An extension that missed the token pairs again; the token is the host's either way.
      tovira::platform::discard(
          co_await async::select(pairing.cancel, link.send(control("paired", "token", link.token))));
      co_await link.close(4003, texts::kPaired);
      co_return;
    }
    if (now >= next_ping) {
      next_ping += t.ping;
      bool pinged = co_await link.send(control("ping"));
      if (!pinged) co_return;
      continue;
    }
    auto message = link.inbox.try_recv();
    if (message) {
      if (!*message) co_return;
      auto type = type_of(**message);
      if (type == "pong") continue;
      if (type == "pairReject") {
        co_await link.close(1000, texts::kDeclined);
        co_return;
      }
      if (type == "pairAccept") {
        if (pairing.cancel.is_cancelled()) co_return;
        extension_accepted = true;
        continue;
      }
      co_return;
    }
    if (message.error() == async::TryRecvError::Closed) co_return;
    co_await link.wait(std::min(deadline, next_ping));
  }
}

void sweep(std::map<std::uint64_t, async::OneshotSender<Reply>>& pending) {
  std::erase_if(pending, [](const auto& entry) { return entry.second.is_closed(); });
}

async::Task<void> serve(Link& link, std::uint64_t number, const Json& hello) {
  Bridge& bridge = link.bridge;
  const Timings& t = link.timings();
  auto [requests, queue] = async::channel<RequestCommand>(kQueueCapacity);
  Peer peer{clean(json::get(hello, "userAgent"), 512),
            clean(json::get(hello, "extension"), 40),
            async::CancellationToken(),
            std::move(requests),
            link.wake,
            number,
            t};
  auto cancel = peer.cancel;
  auto woken_by_cancel = cancel.on_cancel([w = link.wake] { w->bump(); });
  bool installed = bridge.update_selected(link.token, [&](Active& a) {
    if (a.peer) a.peer->cancel.cancel();
    a.peer = std::move(peer);
  });
  if (!installed) co_return;
  std::map<std::uint64_t, async::OneshotSender<Reply>> pending;
  OnExit end{[&] {
    // Cancel first, so waiting callers learn the peer is gone rather than a bare drop.
    cancel.cancel();
    bridge.update([number](Active& a) {
      if (a.peer && a.peer->connection == number) a.peer.reset();
    });
    pending.clear();
    queue.close();
  }};
  auto last_pong = Clock::now();
  auto next_tick = last_pong + t.ping;
  std::uint64_t next_id = 1;
  for (;;) {
    link.woken.borrow_and_mark();
    if (cancel.is_cancelled()) {
      co_await link.close(4002, texts::kReplaced);
      co_return;
    }
    auto now = Clock::now();
    if (now >= next_tick) {
      next_tick += t.ping;
      sweep(pending);
      if (now - last_pong >= t.heartbeat) {
        co_await link.close(1001, texts::kHeartbeatTimeout);
        co_return;
      }
      bool pinged = co_await link.send(control("ping"));
      if (!pinged) co_return;
      continue;
    }
    auto command = queue.try_recv();
    if (command) {
      sweep(pending);
      if (command->reply.is_closed()) continue;
      if (pending.size() >= kQueueCapacity) {
        command->reply.send(std::unexpected(std::string(texts::kBusy)));
        continue;
      }
      std::uint64_t id = next_id++;
      Json frame = Json::object();
      frame["id"] = id;
      frame["op"] = std::move(command->op);
      frame["args"] = std::move(command->args);
      pending.emplace(id, std::move(command->reply));
      bool sent = co_await link.send(frame);
      if (!sent) co_return;
      continue;
    }
    if (command.error() == async::TryRecvError::Closed) co_return;
    auto message = link.inbox.try_recv();
    if (message) {
      if (!*message) co_return;
      const Json& frame = **message;
      if (type_of(frame) == "pong") {
        last_pong = Clock::now();
        continue;
      }
      const Json* id_value = json::get(frame, "id");
      auto id = id_value ? json::as_u64(*id_value) : std::nullopt;
      if (!id) continue;
      auto entry = pending.find(*id);
      if (entry == pending.end()) continue;
      auto reply = std::move(entry->second);
      pending.erase(entry);
      const Json* ok = json::get(frame, "ok");
      if (ok && ok->is_boolean() && ok->get<bool>()) {
        const Json* result = json::get(frame, "result");
        reply.send(result ? *result : Json(nullptr));
      } else {
        reply.send(std::unexpected(std::string(texts::kRefused)));
      }
      continue;
    }
    if (message.error() == async::TryRecvError::Closed) co_return;
    co_await link.wait(next_tick);
  }
}

}  // namespace

bool may_supersede(std::optional<uid_t> newcomer, std::optional<uid_t> waiting, uid_t own) {
  return newcomer == waiting || (newcomer == own && waiting != own);
}

async::Task<void> Bridge::connection(WebSocket socket, std::string token, std::function<void()> proven) {
  Link link(*this, std::move(socket), std::move(token));
  auto [to_inbox, inbox] = async::channel<std::optional<Json>>(4);
  link.inbox = std::move(inbox);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, read_loop(link.ws, std::move(to_inbox), link.wake), boost::asio::detached);

  auto nonce = random_hex(16);
  if (!nonce) co_return;
  bool challenged = co_await link.send(control("challenge", "nonce", *nonce));
  if (!challenged) co_return;

  auto deadline = Clock::now() + config_.timings.first_message;
  std::optional<Json> first;
  for (;;) {
    link.woken.borrow_and_mark();
    auto message = link.inbox.try_recv();
    if (message) {
      first = std::move(*message);
      break;
    }
    if (message.error() == async::TryRecvError::Closed || Clock::now() >= deadline) break;
    co_await link.wait(deadline);
  }
  if (!first) {
    co_await link.close(4007, texts::kHandshakeTimeout);
    co_return;
  }
  std::uint64_t number = take_connection_number();
  if (first->is_object() && type_of(*first) == "pair") {
    co_await pair(link, number);
    co_return;
  }
  auto answer = challenge_proof(link.token, *nonce, *first);
  if (!answer) {
    co_await link.close(4001, texts::kBadProof);
    co_return;
  }
  bool welcomed = co_await link.send(control("welcome", "proof", *answer));
  if (!welcomed) co_return;
  if (proven) proven();
  co_await serve(link, number, *first);
}

}  // namespace tovira_desktop::browser::extension
