// The link to the companion browser extension: one shared Bridge holds the bridge settings
// (off, or on with the pairing token), the status the page shows, the selected extension
// peer with its request queue, and the pairing waiting for the user's decision. The
// listener (listener.cpp) accepts the extension's WebSocket connections on loopback; each
// runs the challenge, pairing and request protocol of connection.cpp; Peer::request
// (peer.cpp) is how every browser operation reaches the extension.
//
// Pairing needs the user: the code the extension shows must be confirmed in the page
// (decide_pairing) before the token is handed over, and pairing attempts are rate-limited
// for each local user; a pairing waiting for the user is never superseded by another user's.
// The Origin header only keeps ordinary web pages out; the HMAC proofs keyed by the token
// are the authentication.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/cancel.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}
namespace tovira::platform::http_server {
class WebSocket;
}

namespace tovira_desktop::browser::extension {

using Json = tovira::platform::json::Json;
using Millis = std::chrono::milliseconds;

// The published extension's identifier (its manifest key fixes it) and the two role labels
// of the proofs, shared with the extension in companion/.
inline constexpr std::string_view kExtensionId = "gepanjiinmejghpkklbkdjhcigcooidg";
inline constexpr std::string_view kExtensionRole = "ext:";
inline constexpr std::string_view kApplicationRole = "app:";
inline constexpr std::uint16_t kDefaultPort = 17891;
inline constexpr std::size_t kQueueCapacity = 16;

struct Timings {
  Millis handshake{10000};      // the WebSocket opening handshake
  Millis first_message{10000};  // from the challenge to the extension's first frame
  Millis send{10000};
  Millis close{2000};
  Millis ping{20000};
  Millis heartbeat{60000};  // no pong for this long ends a serving connection
  Millis pair_deadline{180000};
  Millis bind_retry{3000};
  Millis restart_pause{2000};
  Millis request{10000};
  Millis long_request{35000};  // "tabs.create" and "tabs.navigate"
  // Pairing attempts accepted per window from each local user; later ones are closed at once.
  std::size_t pairings_per_window = 5;
  Millis pairing_window{60000};
  // Connections open at once (handshaking, pairing or serving); more are closed on accept,
  // so a flood of loopback connections cannot use up the process's descriptors.
  std::size_t max_connections = 256;
};

struct BridgeConfig {
  std::uint16_t port = kDefaultPort;  // 0: any free port (tests)
  std::string extension_id = std::string(kExtensionId);
  Timings timings;
};

using Reply = tovira::platform::Result<Json>;

// One operation for the extension, with the slot its answer goes to.
struct RequestCommand {
  std::string op;
  Json args;
  tovira::platform::async::OneshotSender<Reply> reply;
};

// Wakes a connection's loop: every source it serves (socket, queue, cancellation, the
// user's decision) bumps it after making its change visible.
struct Wake {
  tovira::platform::async::Watch<std::uint64_t> counter{0};
  void bump() {
    counter.modify([](std::uint64_t& v) { ++v; });
  }
};

// The selected extension; clones share the connection's queue and cancellation.
struct Peer {
  std::string user_agent;
  std::string extension;
  tovira::platform::async::CancellationToken cancel;
  tovira::platform::async::Sender<RequestCommand> requests;
  std::shared_ptr<Wake> wake;
  std::uint64_t connection = 0;
  Timings timings;

  // Sends one operation and waits for its answer under the operation's time limit.
  tovira::platform::async::Task<Reply> request(std::string op, Json args) const;
  // Up to 64 tab entries {tabId, title, url, active} the agent may use, in the extension's order.
  tovira::platform::async::Task<Reply> visible_tabs() const;
};

struct Pairing {
  std::string code;
  tovira::platform::async::CancellationToken cancel;
  std::uint64_t connection = 0;
  // The local user whose program asked for it; none when it could not be told.
  std::optional<uid_t> peer;
  // The user's answer in the page: 0 undecided, 1 confirmed, 2 rejected.
  std::shared_ptr<std::atomic<int>> decision;
  std::shared_ptr<Wake> wake;
};

struct Active {
  std::optional<std::string> error;
  std::optional<Peer> peer;
  std::optional<Pairing> pairing;
  bool listening = false;
  // Starts of recent pairing attempts, for the rate limit, by the local user who made them
  // (none: a user that could not be told), so no other user can use up the user's own.
  std::map<std::optional<uid_t>, std::deque<std::chrono::steady_clock::time_point>> pairing_starts;
};

// Whether a pairing asked for by `newcomer` may take the place of one `waiting` asked for:
// the same user's (an extension pairing again), or the application's own user's over
// another's; another user's program never supersedes the user's pending pairing.
bool may_supersede(std::optional<uid_t> newcomer, std::optional<uid_t> waiting, uid_t own);

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static std::shared_ptr<Bridge> create(BridgeConfig config = {});

  // Off (nullopt) or on with the token; a change drops the peer and the pairing and
  // restarts the listener. Always republishes the status.
  void configure(std::optional<std::string> token);
  std::optional<std::string> settings() const;
  // An observer positioned at the current status.
  tovira::platform::async::WatchReceiver<Json> status() const;
  Json current_status() const;
  tovira::platform::Result<Peer> peer() const;

  // The change applied only while the settings still hold `token`.
  bool update_selected(const std::string& token, const std::function<void(Active&)>& change);
  void update(const std::function<void(Active&)>& change);

  // The user's answer to the pairing code shown in the page. `code` must be the code
  // shown, so an answer given to an older pairing never approves a newer one.
  tovira::platform::Result<void> decide_pairing(std::string_view code, bool accept);

  // The listener task for the life of the process (listener.cpp).
  tovira::platform::async::Task<void> run(tovira::platform::async::Runtime& runtime);
  // The port the current listening period is bound to (the configured one, or the one the
  // system chose for port 0); 0 while not bound.
  std::uint16_t bound_port() const;

  const BridgeConfig& config() const { return config_; }
  std::uint64_t take_connection_number() { return next_connection_.fetch_add(1); }

  // One connection after its opening handshake (connection.cpp); `proven` runs once the
  // peer has proved it holds the token, from when on no newcomer pushes it out.
  tovira::platform::async::Task<void> connection(tovira::platform::http_server::WebSocket socket, std::string token,
                                                 std::function<void()> proven = {});

  explicit Bridge(BridgeConfig config);

 private:
  tovira::platform::async::Task<void> listen(tovira::platform::async::Runtime& runtime, std::string token);
  void publish(const Active& active);

  BridgeConfig config_;
  tovira::platform::async::Watch<std::optional<std::string>> settings_{std::nullopt};
  tovira::platform::async::Watch<Json> status_;
  mutable std::mutex active_mutex_;
  Active active_;
  std::atomic<std::uint64_t> next_connection_{1};
  std::atomic<std::uint16_t> bound_port_{0};
};

// The HMAC check of the extension's hello against the challenge nonce; the application's
// proof of the hello nonce when it passes.
std::optional<std::string> challenge_proof(std::string_view token, std::string_view nonce, const Json& hello);
// HMAC-SHA256 keyed by the token over role + nonce, as 64 lowercase hex digits.
std::string proof(std::string_view token, std::string_view role, std::string_view nonce);
// N random bytes as 2N lowercase hex digits; nullopt when the random source fails.
std::optional<std::string> random_hex(std::size_t bytes);
// A new pairing token (48 lowercase hex digits).
tovira::platform::Result<std::string> new_token();
// A usable stored token: 24 to 128 ASCII letters, digits, "-" or "_".
bool usable_token(std::string_view token);
// The extension's text field cleaned: control characters dropped, first `limit` kept.
std::string clean(const Json* value, std::size_t limit);
// "Microsoft Edge", "Chrome" or "Chromium" from a user agent.
std::string browser_name(std::string_view user_agent);

}  // namespace tovira_desktop::browser::extension
