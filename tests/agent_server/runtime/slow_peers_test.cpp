// Providers that answer a byte at a time, for as long as they are let: sixteen such turns
// hold none of the threads another session's turn or the page's requests need, and an
// interrupt ends each of them at once, closing its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thread>

#include "agent_server/mail/desktop.hpp"
#include "agent_server/mail/stream.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/scripted_imap.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using namespace std::chrono_literals;
using tovira::testing::ScriptedReply;

constexpr std::size_t kSlow = 16;

// A valid answer that would take minutes to arrive: one byte every 1.5 s.
ScriptedReply drip(const std::string& when) {
  ScriptedReply r = ScriptedReply::sse(chat_answer("a slow answer for " + when));
  r.chunk_size = 1;
  r.chunk_delay = 1500ms;
  r.when = when;
  return r;
}

std::string interrupt(const std::string& sid) {
  return R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + sid + R"("}})";
}

TEST(SlowPeers, SixteenDrippingStreamsStallNoOtherSessionAndEndAtOnceWhenInterrupted) {
  Harness t;
  std::vector<std::string> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    std::string sid = t.start_session();
    std::string text = "slow" + std::to_string(i) + "x";
    t.models.push(drip(text));
    ASSERT_TRUE(t.turn_start(sid, "r" + std::to_string(i), text).contains("result"));
    slow.push_back(sid);
  }
  ASSERT_TRUE(t.models.wait_for_calls(kSlow, 10s));

  // Another session's turn and the page's requests go on while every slow stream drips.
  ScriptedReply quick = ScriptedReply::sse(chat_answer("quick answer"));
  quick.when = "quickx";
  t.models.push(quick);
  std::string other = t.start_session();
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.turn_start(other, "q", "quickx").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 5));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(t.last("turn/completed")["params"]["sessionId"], other);
  began = std::chrono::steady_clock::now();
  Json listed = t.send(R"({"jsonrpc":"2.0","id":3,"method":"session/list"})");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  ASSERT_TRUE(listed["result"].contains("sessions")) << listed.dump().substr(0, 300);
  EXPECT_EQ(listed["result"]["sessions"].size(), kSlow + 1);
  for (const auto& sid : slow) EXPECT_FALSE(t.idle(sid));

  // Each interrupt ends its turn and drops its connection at once, not at the stream's end.
  began = std::chrono::steady_clock::now();
  for (const auto& sid : slow) EXPECT_EQ(t.send(interrupt(sid))["result"]["interrupted"], true);
  ASSERT_TRUE(t.wait_for("turn/completed", kSlow + 1, 5));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  for (const auto& sid : slow) EXPECT_TRUE(t.idle(sid)) << sid;
  EXPECT_TRUE(t.models.http().wait_for_client_closes(kSlow, 5s));
  EXPECT_TRUE(t.models.problems().empty());
}

// A provider that sends faster than its answer can be read (events of 800 KB of JSON each,
// 96 MiB in all, as fast as loopback goes): the turn holds only a few MiB of it unread at any
// time, and still reads it all to the answer at its end.
TEST(SlowPeers, AStreamFasterThanItsReadingIsHeldBackNotBuffered) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory and pace leave nothing to measure in a 96 MiB stream";
#endif
  Harness t;
  std::string event = R"(data: {"id":"c1","choices":[],"x":[)";
  for (int i = 0; i < 40000; ++i) event += R"({"a":[1,2.5,"q"]},)";
  event += "0]}\n\n";
  std::string body;
  body.reserve((96u << 20) + (1u << 20));
  while (body.size() < (96u << 20)) body += event;
  body += chat_answer("the end");
  ScriptedReply flood = ScriptedReply::sse(std::move(body));
  flood.chunk_size = 1 << 20;
  t.models.push(std::move(flood));
  std::string sid = t.start_session();
  long growth = tovira::testing::peak_anonymous_growth_kib([&] {
    ASSERT_TRUE(t.turn_start(sid, "r1", "hello").contains("result"));
    ASSERT_TRUE(t.wait_for("turn/completed", 1, 30));
  });
  EXPECT_EQ(t.last("turn/completed")["params"].value("error", ""), "");
  EXPECT_LT(growth, 32 * 1024) << "KiB";
}

// Eight waits of one kind on peers that never answer, each of which may last its own limit.
// `start` begins them and keeps the peers; `reached` counts the waits the peers have seen.
struct Stalled {
  std::shared_ptr<void> peers;
  std::function<std::size_t()> reached;
};

struct StalledCase {
  const char* name;
  std::function<Stalled(Harness&, std::size_t)> start;
};

constexpr std::size_t kWaits = 8;

// The page asks for the model list of a provider whose server never answers (15 s each).
Stalled model_lists(Harness& t, std::size_t count) {
  auto hung = std::make_shared<tovira::testing::LoopbackHttpServer>();
  hung->fallback([](const tovira::testing::RecordedRequest&) {
    tovira::testing::Reply r;
    r.stall_before_head = true;
    return r;
  });
  for (std::size_t i = 0; i < count; ++i) {
    Json frame = {{"jsonrpc", "2.0"},
                  {"id", 100 + i},
                  {"method", "provider/discover"},
                  {"params", {{"type", "ollama"}, {"baseUrl", hung->url("/v1")}}}};
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(json::dump(frame)));
    EXPECT_TRUE(d.later) << (d.response ? d.response->dump() : std::string());
    if (!d.later) continue;
    t.executor_.spawn(
        [later = std::move(*d.later), sink = t.sink(),
         &executor = t.executor_]() -> tovira::platform::async::Task<void> { co_await later(executor, sink); });
  }
  return {hung, [hung] { return hung->requests().size(); }};
}

std::string mail_call(const std::string& id, const std::string& name, const std::string& arguments) {
  Json call = {
      {"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  Json first = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}})}};
  return "data: " + json::dump(first) + "\n\n" +
         R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\ndata: [DONE]\n\n";
}

// Sessions whose model calls a mail tool on a server that answers the login, and every
// command after it, with an endless drip of untagged lines (45 s each).
std::function<Stalled(Harness&, std::size_t)> mail_calls(std::string tool, std::string arguments) {
  return [tool, arguments](Harness& t, std::size_t count) -> Stalled {
    auto imap = std::make_shared<tovira::testing::ScriptedImapServer>(
        [](tovira::testing::ScriptedImapServer::Peer& peer, const std::string&, const std::string& command) {
          if (command.starts_with("CAPABILITY")) return false;
          while (peer.send("* OK still looking\r\n")) std::this_thread::sleep_for(200ms);
          return true;
        });
    auto tls = tovira_app_server::mail::TlsConfig::build({tovira::testing::test_certificates().ca_file});
    EXPECT_TRUE(tls) << tls.error().message;
    if (tls) t.runtime().set_mail_tls(*tls);
    auto frame = [&](const std::string& method, const Json& params) {
      Json f = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
      return *t.runtime().requests().dispatch(tovira_app_server::rpc::decode(json::dump(f))).response;
    };
    Json changes = {{"address", "alice@example.test"},
                    {"username", "alice"},
                    {"password", "secret"},
                    {"imap_host", "127.0.0.1"},
                    {"imap_port", std::to_string(imap->port())},
                    {"smtp_host", "127.0.0.1"},
                    {"smtp_port", "2525"}};
    namespace mail = tovira_app_server::mail;
    EXPECT_TRUE(
        frame("plugin/saveEmail", {{"uuid", mail::desktop::kPluginUuid}, {"changes", changes}}).contains("result"));
    EXPECT_TRUE(frame("plugin/toggle", {{"uuid", mail::desktop::kPluginUuid}, {"enabled", true}}).contains("result"));
    for (std::size_t i = 0; i < count; ++i) {
      std::string text = "mail" + std::to_string(i) + "x";
      ScriptedReply call = ScriptedReply::sse(mail_call("call_" + std::to_string(i), tool, arguments));
      call.when = text;
      t.models.push(call);
      EXPECT_TRUE(t.turn_start(t.start_session(), "m" + std::to_string(i), text).contains("result"));
    }
    return {imap, [imap] {
              std::size_t n = 0;
              for (const auto& c : imap->commands()) n += c.starts_with("LOGIN");
              return n;
            }};
  };
}

class SlowPeerWaits : public ::testing::TestWithParam<StalledCase> {};

// However many such waits are under way, each reaches its peer at once (none waits for a
// thread another holds), and another session's turn runs and answers meanwhile.
TEST_P(SlowPeerWaits, HoldNoThreadAnotherSessionsTurnNeeds) {
  Harness t;
  Stalled stalled = GetParam().start(t, kWaits);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (stalled.reached() < kWaits && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stalled.reached(), kWaits);

  t.models.push(ScriptedReply::sse(chat_answer("still here")));
  auto began = std::chrono::steady_clock::now();
  std::string sid = t.start_session();
  ASSERT_TRUE(t.turn_start(sid, "r1", "hello").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 20));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  Json completed = t.last("turn/completed")["params"];
  EXPECT_EQ(completed["sessionId"], sid);
  EXPECT_EQ(completed.value("error", ""), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowPeerWaits,
                         ::testing::Values(StalledCase{"model_list", model_lists},
                                           StalledCase{"email_list", mail_calls("email_list", R"({"folder":"INBOX"})")},
                                           StalledCase{"email_read",
                                                       mail_calls("email_read", R"({"folder":"INBOX","uid":1})")}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
