// Memory freed during a burst of turns goes back to the system once no turn runs, and a
// single turn at a time leaves the allocator's free memory alone.
#include <malloc.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "agent_server/runtime/idle_memory.hpp"
#include "agent_server/turn/history_cache.hpp"
#include "agent_server/turn/wire_cache.hpp"
#include "platform/sqlite/idle_memory.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

using tovira::testing::anonymous_kib;

// Megabytes allocated in small blocks, touched and freed: the allocator keeps them as free
// memory of its own, as it keeps what a burst's turns freed, since the runtime lets it keep
// that much once it has seen a long conversation.
constexpr long kFreedKib = 12 * 1024;

void leave_freed_memory() {
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(tovira_app_server::turn::history_cache::kAllocatorSlack));
  std::vector<std::unique_ptr<char[]>> blocks;
  for (long i = 0; i < kFreedKib; ++i) {
    blocks.emplace_back(new char[1000]);
    std::fill_n(blocks.back().get(), 1000, 'x');
  }
  blocks.clear();
}

// A long conversation's parsed history and wire form, as its last turn left them in the
// turn's caches; `cached` tells whether they are both still there (and puts them back, as
// the conversation's next turn does).
namespace hc = tovira_app_server::turn::history_cache;
namespace wc = tovira_app_server::turn::wire_cache;
// Long enough to be kept during a burst, and long enough to be kept over the pause after it.
constexpr std::size_t kBurstLength = std::max(hc::kMinText, wc::kMinText);
constexpr std::size_t kPauseLength = tovira_app_server::runtime::kMinTextKeptIdle;
std::string long_text(std::size_t length) { return "[\"" + std::string(length, 'x') + "\"]"; }
// The wire form's entries are made of a history of this lineage.
constexpr uint64_t kLineage = 1u << 31;
void cache_long_conversation(const std::string& session, std::size_t length = kPauseLength) {
  hc::keep(session, long_text(length), tovira::platform::json::Json::array({std::string(length, 'x')}));
  wc::keep(session, "settings", kLineage, long_text(length).size(), 1,
           std::make_shared<tovira_app_server::chat_model::EncodedRun>());
}
bool cached(const std::string& session, std::size_t length = kPauseLength) {
  bool history = hc::take(session, long_text(length)).has_value();
  bool wire = wc::take(session, "settings", kLineage).has_value();
  cache_long_conversation(session, length);
  return history && wire;
}

bool wait_idle(Harness& t, const std::string& sid) {
  for (int i = 0; i < 2000 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return t.idle(sid);
}

// Turns in one session, all sent at once (the first starts, the rest queue behind it), or
// one after the other.
void run_turns(Harness& t, const std::string& sid, std::size_t turns, bool burst, std::size_t& done) {
  for (std::size_t i = 0; i < turns; ++i) t.models.push(ScriptedReply::sse(chat_answer("ok")));
  for (std::size_t i = 0; i < turns; ++i) {
    std::string request = "r" + std::to_string(done + i);
    ASSERT_TRUE(t.turn_start(sid, request, "hello", burst ? "queue" : "").contains("result"));
    if (!burst) {
      ASSERT_TRUE(t.wait_for("turn/completed", done + i + 1, 30));
      ASSERT_TRUE(wait_idle(t, sid));
    }
  }
  done += turns;
  ASSERT_TRUE(t.wait_for("turn/completed", done, 60));
  ASSERT_TRUE(wait_idle(t, sid));
}

// A burst of turns, then whether the memory freed before it went back once it ended.
::testing::AssertionResult burst_handed_back(Harness& t, const std::string& sid, std::size_t& done) {
  long before = anonymous_kib();
  run_turns(t, sid, tovira_app_server::runtime::kTurnsBeforeGiveBack, true, done);
  std::this_thread::sleep_for(tovira_app_server::runtime::kIdleBeforeGiveBack);
  long after = before;
  // Hand-backs are at least a second apart.
  for (int i = 0; i < 300 && before - after < kFreedKib / 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = anonymous_kib();
  }
  if (before - after >= kFreedKib / 2) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "anonymous memory " << before << " KiB, then " << after << " KiB";
}

TEST(IdleMemory, FreedMemoryGoesBackAfterABurstNotAfterASingleTurn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer brings its own allocator, which glibc's hand-back does not reach.
  GTEST_SKIP() << "glibc's allocator is replaced by the sanitizer's";
#endif
  using namespace tovira_app_server::runtime;
  Harness t;
  std::string sid = t.start_session();
  std::size_t done = 0;
  // A burst hands back what is free once the runtime has been idle for a moment, and what it
  // kept of the last long conversations goes with it, but for the one turned last.
  cache_long_conversation("earlier");
  cache_long_conversation("last");
  ASSERT_TRUE(cached("earlier"));
  ASSERT_TRUE(cached("last"));
  leave_freed_memory();
  EXPECT_TRUE(burst_handed_back(t, sid, done));
  EXPECT_FALSE(cached("earlier"));
  EXPECT_TRUE(cached("last"));
  // The connections the turns left kept gave their page caches back with it.
  EXPECT_EQ(tovira::platform::sqlite::release_idle_memory(), 0u);

  // The one turned last goes too when it is only long enough to be kept within a burst.
  hc::clear();
  wc::clear();
  cache_long_conversation("last", kBurstLength);
  ASSERT_TRUE(cached("last", kBurstLength));
  leave_freed_memory();
  EXPECT_TRUE(burst_handed_back(t, sid, done));
  EXPECT_FALSE(cached("last", kBurstLength));

  // A turn alone keeps it, and the caches: the next turn would only fault it in again.
  cache_long_conversation("earlier");
  cache_long_conversation("last");
  leave_freed_memory();
  long before = anonymous_kib();
  run_turns(t, sid, 1, false, done);
  std::this_thread::sleep_for(kIdleBeforeGiveBack * 3);
  long after = anonymous_kib();
  EXPECT_LT(before - after, kFreedKib / 2) << "anonymous memory " << before << " KiB, then " << after << " KiB";
  EXPECT_GT(tovira::platform::sqlite::release_idle_memory(), 0u);
  EXPECT_TRUE(cached("earlier"));
  EXPECT_TRUE(cached("last"));
  hc::clear();
  wc::clear();
}

}  // namespace
