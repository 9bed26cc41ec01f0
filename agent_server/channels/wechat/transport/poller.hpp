// The worker of one WeChat connection: it long-polls the relay with the stored cursor,
// accepts each batch (receipts and the next cursor together), serves the accepted messages
// one at a time per chat and at most four chats at once (route check, media, the agent's
// answer while the typing indicator shows, the answer back in pieces), pauses polling while
// 32 messages wait, backs off after failures and reports its state. When it stops, the
// messages it took in but did not answer are given back to the relay's cursor, so the next
// worker offers them again; those it could not give back (the process was killed) wait in
// the pending rows, which a worker serves first when it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/channels/media/media.hpp"
#include "agent_server/channels/wechat/settings.hpp"
#include "agent_server/channels/wechat/transport/bot.hpp"
#include "agent_server/channels/wechat/transport/relay.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::channels::wechat::transport {

inline constexpr std::size_t kMaxBusyChats = 4;
inline constexpr std::size_t kPausePolling = 32;
inline constexpr std::chrono::milliseconds kAfterBatch{100};
inline constexpr int kUpdatesSeconds = 70;
inline constexpr std::size_t kMaxCursorBytes = 65'536;
inline constexpr std::size_t kMaxAnswerChars = 16'000;
inline constexpr std::size_t kPieceChars = 2'000;

// The agent's answer to one message: a text, nothing (no answer), or an error text. The
// runtime's channel reply stands behind it; `route` comes back naming the admitted session.
using AnswerResult = std::expected<std::optional<std::string>, std::string>;
// `resumed`: the message is one an earlier worker kept pending and never finished, so a turn
// of it that completed then gives its stored answer instead of running again.
using Answer = std::function<tovira::platform::async::Task<AnswerResult>(
    bindings::Route& route, std::string text, std::string message_id, tovira::platform::async::CancellationToken cancel,
    InboundMedia media, bool resumed)>;

// What a worker is made of besides its bot.
struct Parts {
  Store store;
  tovira::platform::async::Runtime* executor = nullptr;
  std::shared_ptr<tovira::platform::http::Client> client;
  Answer answer;
  Endpoints endpoints;
  // Replaces both the relay base and the media download base of the worker.
  std::optional<std::string> override_base;
};

// The body of a worker task for `bot`: the relay base check, then the poll loop.
tovira::platform::async::Task<void> run_worker(Parts parts, Bot bot, tovira::platform::async::CancellationToken cancel);

// The pieces an answer is sent in: its first 16,000 characters, 2,000 at a time.
std::vector<std::string> pieces(std::string_view answer);

// "tovira-" and the first 32 characters of hash("{bot id}:{event key}:{index}").
std::string client_id(std::string_view bot_id, std::string_view event_key, std::size_t index);

}  // namespace tovira_app_server::channels::wechat::transport
