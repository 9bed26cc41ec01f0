// The worker of one WeChat connection: it long-polls the relay with the stored cursor,
// accepts each batch (receipts, the messages kept as pending and the next cursor together),
// and serves the accepted messages one at a time per chat, the chats in turn and at most four
// at once, through the channels' one delivery road with the WeChat courier: route check,
// media, the agent's answer while the typing indicator shows, the answer back in pieces. The
// relay's replies are read through the bounded poll reader, a message too large to hold
// stepped past with a note; every message is taken in by the waiting room's one rule
// (delivery::WaitingRoom), a chat past its share answered the busy text at once, so polling
// pauses only while that many busy answers wait to go out. It backs off after failures and
// reports its state.
// What it took in and did not finish stays pending for the next worker, which serves it first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/media/media.hpp"
#include "agent_server/channels/wechat/settings.hpp"
#include "agent_server/channels/wechat/transport/bot.hpp"
#include "agent_server/channels/wechat/transport/relay.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::channels::wechat::transport {

inline constexpr std::size_t kMaxBusyChats = 4;
inline constexpr std::chrono::milliseconds kAfterBatch{100};
inline constexpr int kUpdatesSeconds = 70;
inline constexpr std::size_t kMaxCursorBytes = 65'536;
inline constexpr std::size_t kMaxAnswerChars = 16'000;
inline constexpr std::size_t kPieceChars = 2'000;

// What a worker is made of besides its bot.
struct Parts {
  Store store;
  std::shared_ptr<const Agent> agent;
  std::shared_ptr<tovira::platform::http::Client> client;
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
