// The body of one Telegram worker once its bot is known: authenticate with getMe (retrying
// with back-off), then long-poll getUpdates, admit each update once and serve the admitted
// messages, one at a time per chat, the chats in turn and at most four at once, until the
// worker's token is cancelled. Every update is taken in by the waiting room's one rule
// (delivery::WaitingRoom): a chat past its share is answered the busy text at once instead of
// holding the others, so polling goes on and another chat's message is reached and served in
// its turn, however long a flood. Answers are read through the bounded poll reader: one that
// holds more than its cap is asked for again in smaller batches, down to one update, and an
// update too large to hold is stepped past with a note. What the loop needs of the channel
// store and the agent runtime is the small interface `PollerCore`; poller.hpp gives the real
// one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/telegram/api.hpp"
#include "agent_server/channels/telegram/inbound.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::channels::telegram {

inline constexpr std::int64_t kMaxPollLimit = 20;

struct Timing {
  std::chrono::milliseconds backoff_base{3'000};  // 3 s × 2^min(n − 1, 4) after the n-th failure
  std::chrono::milliseconds after_poll{100};      // before the next getUpdates after a good one
};

// The wait after the n-th failure in a row (n ≥ 1): 3, 6, 12, 24, then 48 s.
std::chrono::milliseconds backoff(std::uint32_t failures, const Timing& timing = {});

class PollerCore {
 public:
  virtual ~PollerCore() = default;
  // Messages admitted by an earlier run whose work is not over, in update order (read again
  // after a pause while the store cannot be read).
  virtual tovira::platform::async::Task<tovira::platform::Result<std::vector<delivery::Pending>>> unhandled() = 0;
  // One admission transaction: record the chat and the next offset and, when the chat is
  // routable, keep the message as pending as `admission` decides. The message to serve, when
  // there is one.
  virtual tovira::platform::Result<std::optional<delivery::Pending>> admit(std::int64_t update_id,
                                                                           std::int64_t next_offset,
                                                                           const Inbound& message,
                                                                           delivery::Admission& admission) = 0;
  // Admitted messages read back by row id (delivery::reread), as their turns come.
  virtual tovira::platform::Result<std::vector<std::optional<delivery::Pending>>> reread(
      const std::vector<std::int64_t>& ids) = 0;
  // Answers one message (route, agent, pieces) through `api`; true once its work is over,
  // false when the worker stopped first and the message stays for the next one.
  virtual tovira::platform::async::Task<bool> deliver(delivery::Pending message, Api& api) = 0;
  // Publishes the worker's status document.
  virtual void report(std::string_view state, std::uint32_t attempts, std::string_view last_error) = 0;
};

// Authenticates: the bot's own user, or nullopt once `cancel` fires.
tovira::platform::async::Task<std::optional<User>> authenticate(std::string_view token, Api& api, PollerCore& core,
                                                                tovira::platform::async::CancellationToken cancel,
                                                                Timing timing);

// Runs the worker from the stored offset until `cancel` fires and every running delivery
// has ended. Reports "starting" first.
tovira::platform::async::Task<void> run_poll_loop(tovira::platform::async::Runtime& rt, std::string token,
                                                  std::int64_t offset, Api& api, PollerCore& core,
                                                  tovira::platform::async::CancellationToken cancel, Timing timing);

}  // namespace tovira_app_server::channels::telegram
