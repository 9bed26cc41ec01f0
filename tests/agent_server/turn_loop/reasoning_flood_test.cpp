// A model service that streams reasoning without end, in each protocol's own form, through a
// whole turn: the reasoning counts against the turn's reply bound, so the turn ends there
// with its own message instead of holding the stream (and a retry of it) open. And a service
// that writes events as fast as loopback takes them, without end, carrying reasoning or
// nothing at all: an interrupt ends the turn within a second, and left alone the turn ends at
// the bound of what one answer may read.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/turn/texts.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"
#include "tests/support/flood_peer.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/process_memory.hpp"

namespace {

using namespace loop_test;
namespace texts = tovira_app_server::turn::texts;
using tovira::testing::WireProtocol;

using tovira::testing::cpu_seconds;
using tovira::testing::FloodPeer;
using namespace std::chrono_literals;
using tovira::testing::kWithinASecond;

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

// Events of a stream without end, written as fast as the connection takes them: reasoning of
// 64 KiB or of 16 bytes, and events that carry no text at all, on each protocol.
struct Endless {
  const char* name;
  const char* protocol;
  std::string lead;   // once, before the flood
  std::string piece;  // again and again
  // Left alone, the turn ends at the reply's bound (reasoning) or at the bound of what one
  // answer may read (events without text); both say the reply is too large.
};

std::string sse(const Json& data) { return "data: " + json::dump(data) + "\n\n"; }

std::vector<Endless> endless_streams() {
  auto chat = [](const Json& delta) {
    return sse({{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", delta}}})}});
  };
  auto summary = [](std::size_t n) {
    return sse({{"type", "response.reasoning_summary_text.delta"},
                {"output_index", 0},
                {"summary_index", 0},
                {"delta", std::string(n, 'r')}});
  };
  std::string created =
      sse({{"type", "response.created"}, {"response", {{"id", "resp_1"}, {"status", "in_progress"}}}});
  std::string started = sse({{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"role", "assistant"}}}});
  return {
      {"chat_reasoning_64k", "chat-completions", "", chat({{"reasoning_content", std::string(65536, 'r')}})},
      {"chat_reasoning_16", "chat-completions", "", chat({{"reasoning_content", std::string(16, 'r')}})},
      {"chat_role_only", "chat-completions", "", chat({{"role", "assistant"}})},
      {"responses_reasoning_64k", "responses", created, summary(65536)},
      {"responses_reasoning_16", "responses", created, summary(16)},
      {"responses_in_progress", "responses", created,
       sse({{"type", "response.in_progress"}, {"response", {{"id", "resp_1"}, {"status", "in_progress"}}}})},
      {"anthropic_ping", "anthropic-messages", started, "event: ping\ndata: {\"type\": \"ping\"}\n\n"},
      {"gemini_empty_parts", "gemini", "",
       sse({{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array()}}}}})}})},
  };
}

class EndlessStream : public ::testing::TestWithParam<Endless>, protected LoopFixture {
 protected:
  std::string start_on(FloodPeer& peer) {
    std::string params = R"({"model":{"model":"m","baseUrl":")" + peer.base_url() + R"(/v1","apiProtocol":")" +
                         GetParam().protocol + "\"}}";
    auto v = J(h.send(R"({"id":1,"method":"session/start","params":)" + params + "}"));
    return v["result"]["sessionId"].get<std::string>();
  }
};

// The user stops the turn while the stream is in full flow: the turn ends within a second,
// its connection closed, whatever the events carry.
TEST_P(EndlessStream, AnInterruptEndsTheTurnWithinASecond) {
  FloodPeer peer(FloodPeer::http(), GetParam().lead, GetParam().piece);
  std::string sid = start_on(peer);
  std::atomic<bool> watched{false};
  std::optional<async::CancellationToken> stop;
  std::mutex mutex;
  std::chrono::steady_clock::time_point stopped_at{};
  std::thread user([&] {
    // Until the turn has read a good part of the flood, then as a user would.
    auto until = std::chrono::steady_clock::now() + 20s;
    while ((!watched || peer.bytes_sent() < (8u << 20)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    stopped_at = std::chrono::steady_clock::now();
    if (stop) stop->cancel();
  });
  Outcome out = run(admit(sid, "hi"), [&](const Json&, async::CancellationToken& token) {
    std::lock_guard lock(mutex);
    if (!stop) stop = token;
    watched = true;
  });
  auto ended = std::chrono::steady_clock::now();
  user.join();
  ASSERT_NE(stopped_at, std::chrono::steady_clock::time_point{});
  // A turn ended by its own bound before the user came is no failure of the interrupt.
  if (out.closing["params"]["error"] != texts::kReplyTooLarge) {
    EXPECT_EQ(out.closing["params"]["error"], texts::kInterrupted);
    EXPECT_LT(ended - stopped_at, kWithinASecond);
  }
  EXPECT_TRUE(peer.wait_for_closed(1, 5s));
}

// Left alone, the turn ends at a bound: the reply's for reasoning, the answer's whole size for
// events that carry nothing, with a bounded cost, and without trying the request again.
TEST_P(EndlessStream, TheTurnEndsAtItsBoundLeftAlone) {
  FloodPeer peer(FloodPeer::http(), GetParam().lead, GetParam().piece);
  std::string sid = start_on(peer);
  UserStop user(std::chrono::seconds(60));
  auto begun = std::chrono::steady_clock::now();
  double cpu_before = cpu_seconds();
  Outcome out = run(admit(sid, "hi"), [&](const Json&, async::CancellationToken& stop) { user.watch(stop); });
  double cpu = cpu_seconds() - cpu_before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_FALSE(user.end());
  EXPECT_EQ(out.closing["params"]["error"], texts::kReplyTooLarge);
  // Reading up to the bound is all the work there is: the reader's core and the peer's.
  EXPECT_LT(cpu, 2.5 * wall + 1.0);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(peer.wait_for_closed(1, 5s));
  EXPECT_TRUE(out.items("item/completed", "notice").empty());
}

INSTANTIATE_TEST_SUITE_P(Streams, EndlessStream, ::testing::ValuesIn(endless_streams()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
