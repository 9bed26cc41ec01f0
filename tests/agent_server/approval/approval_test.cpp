/*
 * Drives approval requests through the server's own dispatcher and checks what the asking turn
 * gets back. A turn's confirm runs as a coroutine on the executor, the frame it sends is collected
 * by Page, and the test thread answers with a JSON-RPC frame carrying the id read from that frame.
 * Turn and dispatcher work on the same approvals object of the harness runtime, so a test waits
 * for the request frame before it answers or cancels. The outcome returns through a shared slot
 * that is polled. Further tests cover policy names, the desktop policy, write grants, computer
 * activity and settings read from disk.
 */
#include "agent_server/approval/approvals.hpp"
#include "agent_server/approval/desktop_profile.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/support/server_harness.hpp"
#include "tests/support/temp_home.hpp"

#include <filesystem>
#include <fstream>

namespace {

using namespace tovira_app_server;
using approval::Decision;
using approval::Policy;
namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using json::Json;
using namespace std::chrono_literals;

// Frames the server sends to the page, collected in order.
class Page {
 public:
  // The returned function keeps a pointer to this Page, so the Page has to outlive every task
  // holding the sink. It is called on executor threads while the test thread reads, hence the lock
  // around the vector.
  approval::FrameSink sink() {
    return [this](const Json& f) {
      std::lock_guard lock(mutex_);
      frames_.push_back(f);
      cv_.notify_all();
    };
  }
  // The n-th frame (from 0) of `method`, waiting for it.
  Json wait(const std::string& method, std::size_t n = 0) {
    std::unique_lock lock(mutex_);
    Json out;
    cv_.wait_for(lock, 20s, [&] {
      // Counting restarts at each wake-up because the predicate scans all frames again. seen++
      // sits behind &&, so only frames of the wanted method advance it: with n = 1 the first match
      // is passed over and the second returned.
      std::size_t seen = 0;
      for (const auto& f : frames_)
        if (f.value("method", "") == method && seen++ == n) {
          out = f;
          return true;
        }
      return false;
    });
    // After 20 seconds without a match this is still a null Json, which callers notice through
    // is_object() or a failing read of the id.
    return out;
  }
  std::size_t count(const std::string& method) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& f : frames_) n += f.value("method", "") == method;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> frames_;
};

class ApprovalTest : public ::testing::Test {
 protected:
  tovira::testing::ServerHarness h;
  async::Runtime executor{2, 2};
  Page page;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

  // Shuts the executor down before members are destroyed. page is declared after executor and so
  // goes first, while tasks may still hold a sink pointing into it.
  ~ApprovalTest() override { executor.shutdown(); }

  // Each call builds a new handle for session s1 and turn t1, but all of them share the runtime's
  // approvals and the stopped flag, so a grant or stop made through one is seen by the others.
  approval::TurnApproval turn() {
    return approval::TurnApproval("s1", "t1", h.runtime().turns().approvals(), stopped, nullptr);
  }
  // Decodes and dispatches in process. A frame that gets no reply yields a null Json.
  Json call(const std::string& frame) {
    auto d = h.runtime().requests().dispatch(tovira_app_server::rpc::decode(frame));
    return d.response ? *d.response : Json();
  }
  // Starts a command confirmation; its outcome lands in the returned slot.
  struct Waiting {
    // Set after decision is written and read before it, so this atomic is what makes the plain
    // optional below readable from the test thread.
    std::atomic<bool> done{false};
    std::optional<Decision> decision;
  };
  // Returns at once while confirm waits on the executor. The slot is shared so that it outlives
  // whichever side finishes first. A null payload is replaced by a plain tool request, which has
  // no scopePath.
  std::shared_ptr<Waiting> ask(async::CancellationToken cancel, Json payload = Json()) {
    auto w = std::make_shared<Waiting>();
    auto t = turn();
    if (payload.is_null()) payload = approval::approval_object("tool", "标题", "细节", "");
    executor.spawn([w, t, cancel, payload, sink = page.sink()]() -> async::Task<void> {
      w->decision = co_await t.confirm(payload, cancel, sink);
      w->done = true;
    });
    return w;
  }
  static bool wait_done(const std::shared_ptr<Waiting>& w) {
    // 4000 polls of 5 ms give about 20 seconds before the wait counts as failed.
    for (int i = 0; i < 4000 && !w->done; ++i) std::this_thread::sleep_for(5ms);
    return w->done;
  }
};

// Matching is case-sensitive, without trimming, and takes the hyphen but not the underscore. Empty
// text is no error: it means on-write.
TEST(PolicyParse, ExactNamesOnly) {
  struct Case {
    const char* text;
    std::optional<Policy> want;
  } cases[] = {{"auto", Policy::Auto},     {"on-write", Policy::OnWrite}, {"", Policy::OnWrite},
               {"always", Policy::Always}, {"never", Policy::Never},      {"bypass", Policy::Bypass},
               {"Auto", std::nullopt},     {" auto", std::nullopt},       {"on_write", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(approval::parse_policy(c.text), c.want) << c.text;
}

TEST_F(ApprovalTest, RequestCarriesTheTurnAndIsAnsweredByMethodOnce) {
  auto w = ask(async::CancellationToken());
  Json req = page.wait("approval/request");
  ASSERT_TRUE(req.is_object());
  std::string id = req["id"];
  EXPECT_TRUE(id.starts_with("approval_"));
  // Nine characters of "approval_" and 32 more after it.
  EXPECT_EQ(id.size(), 9u + 32u);
  EXPECT_EQ(json::dump(req["params"]),
            R"({"kind":"tool","title":"标题","detail":"细节","cwd":"","sessionId":"s1","turnId":"t1"})");
  EXPECT_EQ(req["jsonrpc"], "2.0");

  Json pending = call(R"({"jsonrpc":"2.0","id":2,"method":"approval/pending"})");
  ASSERT_EQ(pending["result"]["approvals"].size(), 1u);
  EXPECT_EQ(pending["result"]["approvals"][0]["id"], id);

  Json answer = call(R"({"jsonrpc":"2.0","id":3,"method":"approval/respond","params":{"id":")" + id +
                     R"(","approved":true,"scope":"session"}})");
  EXPECT_EQ(answer["result"]["accepted"], true);
  ASSERT_TRUE(wait_done(w));
  EXPECT_EQ(w->decision, Decision::Approve);  // "session" without scopePath is a plain approval
  // The first answer used up the id, so a second one is reported as not accepted, even with the
  // opposite verdict, and raises no error.
  Json again =
      call(R"({"jsonrpc":"2.0","id":4,"method":"approval/respond","params":{"id":")" + id + R"(","approved":false}})");
  EXPECT_EQ(again["result"]["accepted"], false);
  // An answered request is not withdrawn as well; that notice belongs to cancellation.
  EXPECT_EQ(page.count("host/requestCancelled"), 0u);
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":5,"method":"approval/pending"})")["result"]["approvals"].size(), 0u);
}

// The page may also answer with a JSON-RPC response whose id is the approval's. Only a boolean
// true approves; the string "yes" and a null result deny. With scopePath in the payload, scope
// "session" now gives ApproveForSession.
TEST_F(ApprovalTest, ResponseFramesAreConsumedWithoutReply) {
  struct Case {
    std::string result;
    Decision want;
  } cases[] = {{R"({"approved":true})", Decision::Approve},
               {R"({"approved":"yes"})", Decision::Deny},
               {R"({"approved":true,"scope":"session"})", Decision::ApproveForSession},
               {R"(null)", Decision::Deny}};
  for (const auto& c : cases) {
    Json payload = approval::approval_object("write", "写入", "x", "/tmp");
    payload["scopePath"] = "/tmp/out";
    auto w = ask(async::CancellationToken(), payload);
    // The Page keeps the frames of earlier rounds, so the case's index picks this round's request:
    // the third case waits for frame number 2.
    Json req = page.wait("approval/request", &c - cases);
    std::string id = req["id"];
    auto d = h.runtime().requests().dispatch(
        tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":)" + c.result + "}"));
    EXPECT_FALSE(d.response.has_value());
    ASSERT_TRUE(wait_done(w));
    EXPECT_EQ(w->decision, c.want) << c.result;
  }
}

// Cancelling ends the wait with no decision at all, which callers can tell from Deny. The page is
// told which id to drop, and an answer arriving afterwards is not accepted.
TEST_F(ApprovalTest, InterruptWithdrawsTheRequest) {
  async::CancellationToken cancel;
  auto w = ask(cancel);
  std::string id = page.wait("approval/request")["id"];
  cancel.cancel();
  ASSERT_TRUE(wait_done(w));
  EXPECT_FALSE(w->decision.has_value());
  Json withdrawn = page.wait("host/requestCancelled");
  EXPECT_EQ(json::dump(withdrawn["params"]), R"({"id":")" + id + R"(","method":"approval/request"})");
  Json late =
      call(R"({"jsonrpc":"2.0","id":3,"method":"approval/respond","params":{"id":")" + id + R"(","approved":true}})");
  EXPECT_EQ(late["result"]["accepted"], false);
}

// The flag is set before confirm runs, so it ends without a decision, sends no frame and registers
// no request.
TEST_F(ApprovalTest, StoppedTurnNeverAsks) {
  stopped->store(true);
  auto w = ask(async::CancellationToken());
  ASSERT_TRUE(wait_done(w));
  EXPECT_FALSE(w->decision.has_value());
  EXPECT_EQ(page.count("approval/request"), 0u);
  EXPECT_EQ(h.runtime().turns().approvals().requests.size(), 0u);
}

// Aborting the task differs from cancelling its token: the pending entry goes away, but no
// host/requestCancelled is sent.
TEST_F(ApprovalTest, AbandonedWaitLeavesNothingBehind) {
  auto t = turn();
  auto handle = executor.spawn([t, sink = page.sink()]() -> async::Task<void> {
    co_await t.confirm(approval::approval_object("tool", "a", "b", ""), async::CancellationToken(), sink);
  });
  // Waiting for the frame makes sure the request is registered before its count is read and the
  // task aborted.
  page.wait("approval/request");
  EXPECT_EQ(h.runtime().turns().approvals().requests.size(), 1u);
  handle.abort();
  for (int i = 0; i < 2000 && !handle.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.runtime().turns().approvals().requests.size(), 0u);
  EXPECT_EQ(page.count("host/requestCancelled"), 0u);
}

TEST_F(ApprovalTest, MalformedRespondIsRefused) {
  Json no_id = call(R"({"jsonrpc":"2.0","id":3,"method":"approval/respond","params":{"approved":true}})");
  EXPECT_EQ(no_id["error"]["code"], -32602);
  EXPECT_EQ(no_id["error"]["message"], approval::texts::kMissingApprovalId);
  // The number 1 is not taken for true: approved has to be a JSON boolean, otherwise the result
  // counts as missing.
  Json no_result =
      call(R"({"jsonrpc":"2.0","id":3,"method":"approval/respond","params":{"id":"approval_x","approved":1}})");
  EXPECT_EQ(no_result["error"]["message"], approval::texts::kMissingApprovalResult);
  // A well-formed answer to an unknown id is a normal result with accepted false, not an error.
  Json unknown =
      call(R"({"jsonrpc":"2.0","id":3,"method":"approval/respond","params":{"id":"approval_x","approved":true}})");
  EXPECT_EQ(unknown["result"]["accepted"], false);
}

TEST_F(ApprovalTest, DesktopPolicyDecidesOverTheSession) {
  auto t = turn();
  // The callback returns the policy it is given, which exposes the one with_policy settled on.
  auto effective = [&] { return t.with_policy(Policy::Never, [](Policy p) { return p; }); };
  EXPECT_EQ(effective(), Policy::Never);
  // No value means the policy was set; a refused name returns the error text and leaves the
  // earlier policy in force, as the next checks show.
  ASSERT_FALSE(h.runtime().desktop_services().set_desktop_policy("bypass").has_value());
  EXPECT_EQ(effective(), Policy::Bypass);
  EXPECT_EQ(h.runtime().desktop_services().set_desktop_policy("Bypass"),
            std::optional<std::string>(approval::kInvalidPolicy));
  EXPECT_EQ(effective(), Policy::Bypass);
  // A chat-channel turn has approvals of its own, without the desktop policy.
  approval::TurnApproval channel("c_1", "t", approval::Approvals(), stopped, nullptr);
  EXPECT_EQ(channel.with_policy(Policy::Never, [](Policy p) { return p; }), Policy::Never);
}

TEST_F(ApprovalTest, WriteGrantsCoverWholeComponents) {
  auto t = turn();
  t.grant_write("/data/out");
  EXPECT_TRUE(t.granted_write("/data/out/a.txt"));
  EXPECT_TRUE(t.granted_write("/data/out/sub/b.txt"));
  // "/data/out" is a plain string prefix of this path, yet the component "outside" differs from
  // "out", so the grant does not reach it.
  EXPECT_FALSE(t.granted_write("/data/outside/a.txt"));
  approval::TurnApproval other("s2", "t2", h.runtime().turns().approvals(), stopped, nullptr);
  EXPECT_FALSE(other.granted_write("/data/out/a.txt"));
  // Deleting the session drops its grants.
  h.runtime().turns().approvals().forget_write_grants({"s1"});
  EXPECT_FALSE(t.granted_write("/data/out/a.txt"));
  // Once the turn is stopped, a new grant is not recorded.
  stopped->store(true);
  t.grant_write("/data/out");
  EXPECT_TRUE(t.write_grants().empty());
}

TEST(ComputerActivity, EveryStepPublishesAndTheNewestHighestPhaseShows) {
  auto list = std::make_shared<runtime::ComputerActivities>();
  int published = 0;
  approval::FrameSink sink = [&](const Json& f) {
    EXPECT_EQ(json::dump(f), R"({"jsonrpc":"2.0","method":"computer/activityChanged","params":{}})");
    ++published;
  };
  approval::TurnApproval t("s", "t", approval::Approvals(), nullptr, list);
  {
    // Both handles need names: they end their activity on destruction, and a temporary would do so
    // at once.
    auto a = t.begin_computer_action(Json{{"action", "click"}, {"app", "A"}, {"phase", "awaitingApproval"}}, sink);
    auto b = t.begin_computer_action(Json{{"action", "look"}, {"app", "B"}, {"phase", "awaitingApproval"}}, sink);
    EXPECT_EQ((*list->current())["app"], "B");
    a.executing("observing");
    // With equal phases the newer B was shown. Executing ranks above awaitingApproval, so the
    // older A now takes its place.
    EXPECT_EQ((*list->current())["app"], "A");
    EXPECT_EQ(published, 3);
  }
  // Two begins and one phase change made three frames; the two handles leaving the scope add one
  // each.
  EXPECT_EQ(published, 5);
  EXPECT_TRUE(list->is_empty());
}

}  // namespace

namespace {

// Readable settings with a missing, unknown or "never" profile give OnWrite, although parse_policy
// accepts "never". Settings that could not be read give Always instead.
TEST(DesktopProfile, FallsBackToOnWriteAndUnreadableGivesAlways) {
  using tovira_app_server::approval::desktop_profile_policy;
  using tovira_app_server::approval::desktop_sandbox_commands;
  struct Case {
    const char* settings;  // nullptr: unreadable
    Policy want;
  } cases[] = {{R"({"profile":"always"})", Policy::Always},
               {R"({"profile":"bypass"})", Policy::Bypass},
               {R"({"profile":"on-write"})", Policy::OnWrite},
               {R"({"profile":"auto"})", Policy::Auto},
               {R"({"profile":"never"})", Policy::OnWrite},
               {R"({"profile":"strange"})", Policy::OnWrite},
               {R"({})", Policy::OnWrite},
               {nullptr, Policy::Always}};
  for (const auto& c : cases) {
    std::optional<Json> s = c.settings ? std::optional<Json>(*json::parse(c.settings)) : std::nullopt;
    EXPECT_EQ(desktop_profile_policy(s), c.want) << (c.settings ? c.settings : "unreadable");
  }
  EXPECT_TRUE(desktop_sandbox_commands(*json::parse("{}")));
  EXPECT_FALSE(desktop_sandbox_commands(*json::parse(R"({"sandboxCommands":false})")));
  // Only a JSON false turns the sandbox off; a value of another type leaves it on, as a missing
  // key does.
  EXPECT_TRUE(desktop_sandbox_commands(*json::parse(R"({"sandboxCommands":"no"})")));
}

TEST(DesktopProfile, ReadsConfigWithPreferencesLaidOver) {
  tovira::testing::TempHome home;
  auto dir = home.path() / ".config";
  std::filesystem::create_directories(dir / "tovira");
  std::filesystem::create_directories(dir / "com.tovira.desktop");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(dir / "tovira" / "config.json") << R"({"profile":"auto","sandboxCommands":false})";
  std::ofstream(dir / "com.tovira.desktop" / "desktop-preferences.json") << R"({"profile":"bypass"})";
  auto s = tovira_app_server::approval::read_desktop_settings(home.path());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(tovira_app_server::approval::desktop_profile_policy(s), Policy::Bypass);
  // Preferences replace key by key: they carry only profile, so sandboxCommands still comes from
  // config.json.
  EXPECT_FALSE(tovira_app_server::approval::desktop_sandbox_commands(s));
  std::ofstream(dir / "tovira" / "config.json") << "{broken";
  // A broken config.json makes the whole read fail, even though the preferences file is still
  // valid.
  EXPECT_FALSE(tovira_app_server::approval::read_desktop_settings(home.path()).has_value());
}

}  // namespace
