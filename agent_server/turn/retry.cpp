#include "agent_server/turn/retry.hpp"

#include "agent_server/turn/instructions.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;

std::optional<std::chrono::milliseconds> retry_delay(const chat_model::ModelError& error, uint8_t retry,
                                                     uint8_t jitter) {
  if (!error.retryable()) return std::nullopt;
  uint64_t shift = retry == 0 ? 0 : retry - 1u;
  uint64_t base = shift >= 64 ? 0 : uint64_t{1000} << shift;
  uint64_t ms = base - base / 8 + (base / 4 * jitter) / 256;
  std::chrono::milliseconds backoff(static_cast<int64_t>(std::min<uint64_t>(ms, INT64_MAX)));
  return std::max(backoff, error.retry().delay());
}

std::optional<std::chrono::milliseconds> retry_delay(const chat_model::ModelError& error, uint8_t retry) {
  std::string byte = tovira::platform::crypto::random_bytes(1);
  return retry_delay(error, retry, static_cast<uint8_t>(byte.empty() ? 0 : byte[0]));
}

Json retry_notice(std::chrono::milliseconds delay, uint32_t retry) {
  int64_t ms = std::max<int64_t>(delay.count(), 0);
  int64_t seconds = (ms + 999) / 1000;
  Json notice = Json::object();
  notice["id"] = fresh_id("notice_");
  notice["kind"] = "notice";
  notice["text"] =
      fill(texts::kRetryNotice, {std::to_string(seconds), std::to_string(retry), std::to_string(kMaxRetries)});
  notice["at"] = wall_ms();
  return notice;
}

async::Task<bool> wait_to_retry(std::chrono::milliseconds delay, async::CancellationToken stop) {
  auto waited = co_await async::select(std::move(stop), async::sleep(delay));
  co_return waited.is_done();
}

}  // namespace tovira_app_server::turn
