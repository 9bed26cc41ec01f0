// A model service that streams reasoning without end, in each protocol's own form, through a
// whole turn: the reasoning counts against the turn's reply bound, so the turn ends there
// with its own message instead of holding the stream (and a retry of it) open.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/turn/texts.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/process_memory.hpp"

namespace {

using namespace loop_test;
namespace texts = tovira_app_server::turn::texts;
using tovira::testing::WireProtocol;

using tovira::testing::cpu_seconds;

// Stops the turn as a user would after `limit`, had it not ended by then.
class UserStop {
 public:
  explicit UserStop(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [&] { return over_; }) && token_) {
            used_ = true;
            token_->cancel();
          }
        }) {}
  ~UserStop() { end(); }
  void watch(async::CancellationToken& stop) {
    std::lock_guard lock(mutex_);
    if (!token_) token_ = stop;
  }
  // Ends the wait; whether the stop was needed.
  bool end() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return used_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool over_ = false;
  bool used_ = false;
  std::optional<async::CancellationToken> token_;
  std::thread thread_;
};

struct Flood {
  const char* protocol;
  WireProtocol wire;
};

class ReasoningFlood : public ::testing::TestWithParam<Flood>, protected LoopFixture {};

TEST_P(ReasoningFlood, EndsTheTurnAtTheReplyBoundWithoutARetry) {
  const Flood& f = GetParam();
  // 9 MiB of reasoning and not a word of answer, then the server holds the stream open.
  std::string stream = tovira::testing::endless_reasoning(f.wire, 144, 65536);
  ScriptedReply reply = ScriptedReply::sse(stream);
  reply.stall_after = stream.size();
  models.push(reply);
  std::string sid = start(std::string(R"(,"apiProtocol":")") + f.protocol + "\"");

  UserStop user(std::chrono::seconds(20));
  auto begun = std::chrono::steady_clock::now();
  double cpu_before = cpu_seconds();
  Outcome out = run(admit(sid, "hi"), [&](const Json&, async::CancellationToken& stop) { user.watch(stop); });
  double cpu = cpu_seconds() - cpu_before;
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_FALSE(user.end());

  EXPECT_EQ(out.closing["params"]["error"], texts::kReplyTooLarge);
  EXPECT_LT(took, std::chrono::seconds(15));
  // Reading 9 MiB is all the work there is: a fraction of a second, sanitizers aside.
  EXPECT_LT(cpu, 10.0);
  // The attempt is not tried again.
  EXPECT_EQ(models.call_count(), 1u);
  EXPECT_TRUE(out.items("item/completed", "notice").empty());
  EXPECT_EQ(out.items("item/completed", "llm").at(0)["toolFailed"], true);
  EXPECT_TRUE(out.items("item/started", "agentMessage").empty());
  EXPECT_EQ(sql("SELECT state FROM submissions"), "uncertain\n");
}

INSTANTIATE_TEST_SUITE_P(Protocols, ReasoningFlood,
                         ::testing::Values(Flood{"chat-completions", WireProtocol::openai_chat},
                                           Flood{"responses", WireProtocol::openai_responses},
                                           Flood{"anthropic-messages", WireProtocol::anthropic_messages},
                                           Flood{"gemini", WireProtocol::gemini}),
                         [](const auto& info) {
                           std::string name = info.param.protocol;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
