// The application's allocator as the executable links it: jemalloc with the settings compiled
// in, and the runtime's hand-back after a burst of turns reaching it. This program links the
// same allocator and settings as `tovira`.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/runtime/idle_memory.hpp"
#include "agent_server/turn/history_cache.hpp"
#include "platform/json/json.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/runtime_harness.hpp"

extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value, std::size_t new_size)
    __attribute__((weak));

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

using tovira::testing::anonymous_kib;

template <typename T>
T option(const char* name) {
  T value{};
  std::size_t size = sizeof value;
  EXPECT_EQ(mallctl(name, &value, &size, nullptr, 0), 0) << name;
  return value;
}

// Megabytes in blocks of a page and more, touched and freed: jemalloc keeps such pages
// dirty until their decay time has passed and it is called again, as it keeps what a
// burst's turns freed.
constexpr long kFreedKib = 32 * 1024;
// The compiled-in decay time of dirty pages.
constexpr long kDecayMs = 5000;

void leave_freed_memory() {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (long i = 0; i < kFreedKib / 8; ++i) {
    blocks.emplace_back(new char[8192]);
    std::fill_n(blocks.back().get(), 8192, 'x');
  }
  blocks.clear();
}

bool wait_idle(Harness& t, const std::string& sid) {
  for (int i = 0; i < 2000 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return t.idle(sid);
}

TEST(Allocator, IsJemallocWithTheCompiledInSettings) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer brings its own allocator";
#endif
  ASSERT_NE(mallctl, nullptr) << "malloc is not jemalloc's";
  EXPECT_EQ(option<unsigned>("opt.narenas"), 1u);
  EXPECT_FALSE(option<bool>("opt.tcache"));
  EXPECT_EQ(option<ssize_t>("opt.dirty_decay_ms"), kDecayMs);
  EXPECT_EQ(option<ssize_t>("opt.muzzy_decay_ms"), 0);
  // Every size class up to 1 KiB takes slabs of one page; larger ones keep jemalloc's own.
  const auto page = option<std::size_t>("arenas.page");
  bool larger_seen = false;
  for (unsigned bin = 0; bin < option<unsigned>("arenas.nbins"); ++bin) {
    const std::string name = "arenas.bin." + std::to_string(bin);
    const auto size = option<std::size_t>((name + ".size").c_str());
    const auto slab = option<std::size_t>((name + ".slab_size").c_str());
    if (size <= 1024)
      EXPECT_EQ(slab, page) << size << "-byte blocks";
    else if (slab > page)
      larger_seen = true;
  }
  EXPECT_TRUE(larger_seen);
  // The one arena serves every thread, the io threads and the pools alike.
  unsigned arena = 99;
  std::thread([&] { arena = option<unsigned>("thread.arena"); }).join();
  EXPECT_EQ(arena, option<unsigned>("thread.arena"));
}

TEST(Allocator, TheHandBackAfterABurstReturnsJemallocsFreedPages) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer brings its own allocator";
#endif
  ASSERT_NE(mallctl, nullptr);
  using tovira_app_server::runtime::kIdleBeforeGiveBack;
  using tovira_app_server::runtime::kTurnsBeforeGiveBack;
  Harness t;
  std::string sid = t.start_session();
  leave_freed_memory();
  long before = anonymous_kib();
  // A burst: the first turn starts, the rest queue behind it.
  for (std::size_t i = 0; i < kTurnsBeforeGiveBack; ++i) t.models.push(ScriptedReply::sse(chat_answer("ok")));
  for (std::size_t i = 0; i < kTurnsBeforeGiveBack; ++i)
    ASSERT_TRUE(t.turn_start(sid, "r" + std::to_string(i), "hello", "queue").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", kTurnsBeforeGiveBack, 60));
  ASSERT_TRUE(wait_idle(t, sid));
  // Left to itself, jemalloc gives dirty pages back over their decay time, a few seconds,
  // and only as it is called: by then little of it has gone. The hand-back returns them
  // all once the runtime has been idle for a moment.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDecayMs) * 3 / 10;
  long after = before;
  while (std::chrono::steady_clock::now() < until && before - after < kFreedKib * 3 / 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = anonymous_kib();
  }
  EXPECT_GE(before - after, kFreedKib * 3 / 4) << "anonymous memory " << before << " KiB, then " << after << " KiB";
}

TEST(Allocator, GivingBackFreePagesPurgesEveryArena) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer brings its own allocator";
#endif
  ASSERT_NE(mallctl, nullptr);
  // Freed on another thread, as a turn's blocks are freed on the pools.
  std::thread(leave_freed_memory).join();
  long before = anonymous_kib();
  EXPECT_TRUE(tovira_app_server::runtime::give_back_free_pages());
  long after = anonymous_kib();
  EXPECT_GE(before - after, kFreedKib / 2) << "anonymous memory " << before << " KiB, then " << after << " KiB";
}

// Bytes in the pages jemalloc's live blocks take, whole pages of slabs with free room in them too.
std::size_t active_bytes() {
  std::uint64_t epoch = 1;
  mallctl("epoch", nullptr, nullptr, &epoch, sizeof epoch);
  return option<std::size_t>("stats.active");
}

TEST(Allocator, TheKeptHistoryOfTheLastConversationTakesOnlyThePagesItFills) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer brings its own allocator";
#endif
  ASSERT_NE(mallctl, nullptr);
  namespace hc = tovira_app_server::turn::history_cache;
  namespace json = tovira::platform::json;
  // Built as a turn builds it, its blocks among the turn's passing ones of the same sizes.
  constexpr int kMessages = 20000;
  constexpr int kPassingPerMessage = 4;
  json::Json history = json::Json::array();
  std::vector<std::string> passing;
  passing.reserve(kMessages * kPassingPerMessage);
  for (int i = 0; i < kMessages; ++i) {
    history.push_back(json::Json{{"Role", "user"}, {"Content", "message " + std::to_string(i) + " and a few words"}});
    // Of the sizes of the message's own blocks: its strings and its list of members.
    for (int k = 0; k < kPassingPerMessage; ++k) passing.emplace_back(k % 2 ? 90 : 20, 'p');
  }
  const std::string text = json::dump(history);
  hc::keep("long", text, std::move(history));
  const std::size_t passing_bytes = passing.size() / 2 * (96 + 32);
  passing = {};
  tovira_app_server::runtime::give_back_free_pages();
  std::size_t before = active_bytes();
  hc::compact_last();
  tovira_app_server::runtime::give_back_free_pages();
  std::size_t after = active_bytes();
  EXPECT_GE(static_cast<long>(before) - static_cast<long>(after), static_cast<long>(passing_bytes / 2))
      << "active " << before << " bytes, then " << after;
  // The same history, found by the same text.
  auto taken = hc::take("long", text);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(json::dump(*taken), text);
  hc::clear();
}

}  // namespace
