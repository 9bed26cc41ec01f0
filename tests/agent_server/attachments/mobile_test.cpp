// Phone-side attachment reads: the arguments checked before anything is sent, the request
// the page receives, and every way the wait ends, through the real request registry and
// the runtime's answer routing.
#include "agent_server/attachments/mobile.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent_server/attachments/texts.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace mobile = tovira_app_server::attachments::mobile;
namespace texts = tovira_app_server::attachments::texts;
namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using mobile::Json;
using namespace std::chrono_literals;

// Runs phone reads on a real executor and plays the page's part from the test thread. A read is a
// spawned coroutine whose outgoing frames land in a shared list; a test picks the request out of
// that list, answers it by its id or lets it expire, then waits for the outcome. The list is
// written by the coroutines and polled from the test thread, so every access takes the mutex. The
// last case uses a bridge held by a server runtime and sends the answer in as a JSON-RPC frame.
class PhoneReads : public ::testing::Test {
 protected:
  async::Runtime executor{2, 2};
  mobile::Mobile bridge;
  std::mutex mutex;
  std::vector<Json> frames;
  // Shuts down before any member is destroyed. Members go in reverse order, so frames and mutex
  // would otherwise disappear ahead of the executor whose tasks use them.
  ~PhoneReads() override { executor.shutdown(); }

  struct Result {
    // Set after outcome is written, so a thread that sees true may read outcome without a lock.
    std::atomic<bool> done{false};
    mobile::Outcome outcome;
  };
  std::shared_ptr<Result> read(const std::string& args, std::chrono::seconds deadline = mobile::kDeadline,
                               async::CancellationToken cancel = {}) {
    auto r = std::make_shared<Result>();
    host_request_events events = [this](const Json& f) {
      std::lock_guard lock(mutex);
      frames.push_back(f);
    };
    // Captures copies of the arguments, token and callback, since read() returns while the
    // coroutine may not have started.
    executor.spawn([=, this]() -> async::Task<void> {
      r->outcome = co_await bridge.read(args, "s1", "t1", cancel, events, deadline);
      r->done = true;
    });
    return r;
  }
  using host_request_events = tovira_app_server::host_request::Events;
  // Polls for up to 4000 x 5 ms, about 20 s, and returns the oldest frame with that method, or a
  // null Json when none came.
  Json frame(const std::string& method) {
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard lock(mutex);
        for (const auto& f : frames)
          if (f.value("method", "") == method) return f;
      }
      std::this_thread::sleep_for(5ms);
    }
    return Json();
  }
  static bool wait(const std::shared_ptr<Result>& r) {
    for (int i = 0; i < 4000 && !r->done; ++i) std::this_thread::sleep_for(5ms);
    return r->done;
  }
};

TEST_F(PhoneReads, ArgumentsOutsideTheirRangesAreRefusedBeforeAnythingIsSent) {
  // Each one character past the longest accepted value. The offset 4294967296 below is likewise
  // 2^32, one more than 32 bits hold.
  std::string long_id(129, 'a'), long_member(4097, 'm');
  for (const std::string& bad :
       std::vector<std::string>{R"({"section":0})", R"({"limit":0})", R"({"limit":32769})", R"({"attachmentId":""})",
                                R"({"attachmentId":")" + long_id + R"("})", R"({"member":")" + long_member + R"("})",
                                std::string(R"({"offset":4294967296})"), std::string(R"({"mode":"Read"})"),
                                std::string("[1]"), std::string("not json")}) {
    auto r = read(bad);
    ASSERT_TRUE(wait(r));
    ASSERT_TRUE(std::holds_alternative<mobile::Failure>(r->outcome)) << bad;
    EXPECT_EQ(std::get<mobile::Failure>(r->outcome).message, texts::kBadPhoneQuery) << bad;
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(frames.empty());
  // The nearest accepted values are only parsed and validated; a real read of them would go out
  // and wait for an answer.
  for (const std::string& good :
       std::vector<std::string>{R"({"limit":32768})", R"({"attachmentId":")" + std::string(128, 'a') + R"("})",
                                std::string(R"({"member":""})"), std::string(R"(["a","m",{"read":null},2,5,10])")})
    EXPECT_TRUE(mobile::Query::parse(good) && mobile::Query::parse(good)->valid()) << good;
}

TEST_F(PhoneReads, TheAnswerTextOrTheErrorBecomesTheToolsResult) {
  auto r = read("{}");
  Json request = frame("attachment/request");
  ASSERT_TRUE(request.is_object());
  // Mode and offset are sent with their defaults even for empty arguments, while unset fields such
  // as limit are left out.
  EXPECT_EQ(request["params"].dump(), R"({"mode":"index","offset":0,"sessionId":"s1","turnId":"t1"})");
  std::string id = request["id"];
  EXPECT_TRUE(id.starts_with("attachment_"));
  EXPECT_EQ(id.size(), 11u + 32u);
  EXPECT_TRUE(bridge.respond(id, *json::parse(R"({"id":")" + id + R"(","result":{"text":""}})")));
  ASSERT_TRUE(wait(r));
  EXPECT_EQ(std::get<std::string>(r->outcome), "");
  // Answered once only.
  EXPECT_FALSE(bridge.respond(id, *json::parse(R"({"result":{"text":"again"}})")));

  struct Case {
    std::string frame;
    bool ok;
    std::string text;
  };
  // Pairs on both sides of each bound: 524288 characters of text pass and 524289 fail, while an
  // error message of 1024 is kept and one of 1025 gives way to the general text.
  std::vector<Case> cases = {
      {R"({"result":{"text":")" + std::string(524288, 'x') + R"("}})", true, std::string(524288, 'x')},
      {R"({"result":{"text":")" + std::string(524289, 'x') + R"("}})", false, texts::kPhoneAnswerTooLong},
      {R"({"error":{"message":")" + std::string(1024, 'e') + R"("}})", false, std::string(1024, 'e')},
      {R"({"error":{"message":")" + std::string(1025, 'e') + R"("}})", false, texts::kPhoneCannotRead},
      {R"({"result":{"text":5}})", false, texts::kPhoneCannotRead},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mutex);
      // frame() returns the oldest match, so a leftover request would hand back an id that has
      // already been answered.
      frames.clear();
    }
    auto pending = read(R"({"attachmentId":"a","mode":"read"})");
    Json sent = frame("attachment/request");
    // True means the id was waiting, not that the content was good: the oversized and malformed
    // answers are taken too, and end the read as a Failure.
    ASSERT_TRUE(bridge.respond(sent["id"].get<std::string>(), *json::parse(c.frame)));
    ASSERT_TRUE(wait(pending));
    if (c.ok) {
      EXPECT_EQ(std::get<std::string>(pending->outcome), c.text);
    } else {
      EXPECT_EQ(std::get<mobile::Failure>(pending->outcome).message, c.text);
    }
  }
}

TEST_F(PhoneReads, AWaitWithoutAnswerIsWithdrawnFromThePage) {
  auto late = read("{}", 1s);
  std::string id = frame("attachment/request")["id"];
  ASSERT_TRUE(wait(late));
  EXPECT_EQ(std::get<mobile::Failure>(late->outcome).message, texts::kPhoneTimedOut);
  Json withdrawn = frame("host/requestCancelled");
  EXPECT_EQ(withdrawn["params"]["id"], id);
  EXPECT_EQ(withdrawn["params"]["method"], "attachment/request");
  // The timeout also ended the wait for this id, so a late answer finds nobody to take it.
  EXPECT_FALSE(bridge.respond(id, *json::parse(R"({"result":{"text":"late"}})")));

  async::CancellationToken cancel;
  auto stopped = read("{}", mobile::kDeadline, cancel);
  // Cancelling this token reaches the copy the read holds. The request may or may not have gone
  // out by now; the outcome is Interrupted either way.
  cancel.cancel();
  ASSERT_TRUE(wait(stopped));
  EXPECT_TRUE(std::holds_alternative<mobile::Interrupted>(stopped->outcome));
}

TEST_F(PhoneReads, TheRuntimeRoutesThePagesAnswerFrameToTheWaitingRead) {
  tovira::testing::ServerHarness h;
  // Without a bridge an "attachment_" answer is not taken here.
  EXPECT_FALSE(h.runtime().turns().phone_reads());
  h.runtime() = tovira_app_server::runtime::Runtime(h.runtime()).builder().with_phone_bridge();
  ASSERT_TRUE(h.runtime().turns().phone_reads());
  const mobile::Mobile& runtime_bridge = *h.runtime().turns().phone_reads();
  auto r = std::make_shared<Result>();
  // Borrows runtime_bridge, which lives in h, so the wait below must see the read finish before
  // the test leaves this scope.
  executor.spawn([&, r]() -> async::Task<void> {
    r->outcome =
        co_await runtime_bridge.read(R"({"attachmentId":"x","mode":"read"})", "s1", "t1", {}, [this](const Json& f) {
          std::lock_guard lock(mutex);
          frames.push_back(f);
        });
    r->done = true;
  });
  std::string id = frame("attachment/request")["id"];
  auto d = h.dispatch(R"({"jsonrpc":"2.0","id":")" + id + R"(","error":{"code":1,"message":"手机上没有这个附件"}})");
  // The frame is itself an answer, so dispatch has nothing to reply.
  EXPECT_FALSE(d.response);
  ASSERT_TRUE(wait(r));
  EXPECT_EQ(std::get<mobile::Failure>(r->outcome).message, "手机上没有这个附件");
}

}  // namespace
