// The cell host alone: call checks, batches, media allowances, store and request limits.
#include <gtest/gtest.h>

#include "agent_server/code_mode/host.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/async/runtime.hpp"

#include <thread>

namespace cm = tovira_app_server::code_mode;
namespace async = tovira::platform::async;
using cm::Json;

namespace {

// Drives a cell host one request at a time and checks its replies, its limits and the events it
// sends out. The host puts tool calls on a channel as events; answer_all, running as a task of its
// own, replies to them and keeps every event for counting afterwards. Shutting down has an order:
// the host and the test's own sender go first, which closes the channel and lets answer_all
// finish, and only then are the kept events read.
cm::Catalog catalog() {
  std::vector<Json> defs;
  for (const char* n : {"read_file", "write_file", "list_dir"}) {
    Json d = Json::object();
    d["name"] = n;
    defs.push_back(d);
  }
  return cm::Catalog::make(std::move(defs), [](std::string_view n) { return n != "write_file"; });
}

const char* kPng =
    "\"data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\"";

// Answers every event at once: invokes with "r:<name>", batches likewise.
async::Task<void> answer_all(async::Receiver<cm::Event>& rx, std::vector<cm::Event>& kept) {
  for (;;) {
    // An empty result means that the senders are gone and the queue is drained, which is how this
    // task ends.
    std::optional<cm::Event> ev = co_await rx.recv();
    if (!ev) co_return;
    // The number is the position in the Event variant, so reordering its alternatives breaks these
    // checks and the counts at the end of the test.
    if (ev->index() == 3) {
      auto& i = std::get<cm::event::Invoke>(*ev);
      i.reply.send(cm::Reply("r:" + i.name));
    } else if (ev->index() == 4) {
      auto& b = std::get<cm::event::InvokeBatch>(*ev);
      std::vector<cm::Reply> out;
      for (auto& c : b.calls) out.push_back(cm::Reply("r:" + c.name));
      b.reply.send(std::move(out));
    }
    // Moved last, because the replies above are sent through the event.
    kept.push_back(std::move(*ev));
  }
}

}  // namespace

TEST(Host, BatchesChecksAndLimits) {
  async::Runtime rt;
  auto [tx, rx] = async::channel<cm::Event>(32);
  auto state = cm::State::make(std::nullopt);
  std::vector<cm::Event> kept;
  auto answering = rt.spawn(answer_all(rx, kept));
  // Held in an optional so that the test can destroy the host, and with it the host's sender,
  // before the end of the scope.
  std::optional<cm::Host> host_slot;
  host_slot.emplace(catalog(), state, tx);
  cm::Host& host = *host_slot;
  auto h = [&](cm::Request r) {
    // The captures live in the lambda object and not in the coroutine's frame, so the lambda
    // itself is passed to block_on rather than the task it returns.
    auto body = [&host, r = std::move(r)]() mutable -> async::Task<cm::Reply> {
      cm::Reply out = co_await host.handle(std::move(r));
      co_return out;
    };
    return rt.block_on(std::move(body));
  };
  using namespace cm::request;
  EXPECT_EQ(h(Invoke{"read_file", "{}"}), "r:read_file");
  EXPECT_EQ(h(Invoke{"nope", "{}"}).error(), cm::texts::kNoSuchTool);
  EXPECT_EQ(h(Invoke{"read_file", "[1]"}).error(), cm::texts::kArgsNotObject);
  EXPECT_FALSE(h(Invoke{"read_file", "{"}));
  // The search is answered with a list of tools, not with the "r:" text that answer_all gives.
  EXPECT_TRUE(h(Invoke{"tool_search", R"({"query":"read"})"})->starts_with("{\"tools\":[{\"name\":\"read_file\""));

  EXPECT_EQ(h(InvokeBatch{{{"read_file", "{}"}}}).error(), cm::texts::kBadBatch);
  EXPECT_EQ(h(InvokeBatch{{{"read_file", "{}"}, {"write_file", "{}"}, {"list_dir", "{}"}}}), "");
  EXPECT_EQ(h(InvokeBatch{{{"read_file", "{}"}, {"list_dir", "{}"}}}).error(), cm::texts::kBadBatch);  // uncollected
  EXPECT_EQ(h(NextBatchResult{}), "r:read_file");
  // write_file is not a parallel read, so its place in the accepted batch yields this error while
  // the calls around it succeed. The error uses up the place, and the next request gets list_dir.
  EXPECT_EQ(h(NextBatchResult{}).error(), cm::texts::kNeedsSingleCall);
  EXPECT_EQ(h(NextBatchResult{}), "r:list_dir");
  EXPECT_EQ(h(NextBatchResult{}).error(), cm::texts::kNothingToCollect);

  EXPECT_EQ(h(Store{"k", "not json"}).error(), cm::texts::kStoreNeedsJson);
  EXPECT_EQ(h(Store{"k", "[1]"}), "");
  EXPECT_EQ(h(Load{"k"}), "[1]");
  EXPECT_EQ(h(Load{"missing"}), "");

  EXPECT_EQ(h(Output{std::string(300000, 'o'), true, false}), "");
  // Empty text without a yield request sends no event, which the counts of one output and one
  // yield below confirm.
  EXPECT_EQ(h(Output{"", false, false}), "");

  for (int i = 0; i < 16; ++i) ASSERT_EQ(h(Media{"image", kPng}), "") << i;
  EXPECT_EQ(h(Media{"image", kPng}).error(), cm::texts::kTooManyMedia);
  // The allowance of 16 is already spent, yet this reports missing media, so the content is
  // checked before the count.
  EXPECT_EQ(h(Media{"image", "{}"}).error(), cm::texts::kMissingMedia);

  // Tool calls so far: 5 single and the 3 of the accepted batch (refused batches prepare nothing).
  for (int i = 8; i < 200; ++i) ASSERT_TRUE(h(Invoke{"read_file", "{}"})) << i;
  // The loop adds 192 calls to the 8 before it, making 200. Refused single calls were counted
  // among those 8, and a search counts like any other call.
  EXPECT_EQ(h(Invoke{"tool_search", R"({"query":"x"})"}).error(), cm::texts::kTooManyToolCalls);

  host_slot.reset();
  // The test's own sender keeps the channel open too, so it is replaced by an empty one; otherwise
  // the wait below would not end.
  tx = async::Sender<cm::Event>();
  while (!answering.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::size_t outputs = 0, yields = 0;
  for (auto& e : kept) {
    if (e.index() == 0) {
      ++outputs;
      // The 300000 bytes were cut to 262144 and marked as truncated.
      EXPECT_EQ(std::get<cm::event::Output>(e).text.size(), 262144u);
      EXPECT_TRUE(std::get<cm::event::Output>(e).truncated);
    }
    if (e.index() == 1) ++yields;
  }
  EXPECT_EQ(outputs, 1u);
  EXPECT_EQ(yields, 1u);
}

TEST(Host, ReplyBounds) {
  // A result of exactly 4 MiB passes and one byte more becomes an error. An error text that is too
  // long is shortened instead, from 1048577 bytes to 1048576.
  EXPECT_EQ(cm::bounded_tool_result(cm::Reply(std::string(4194304, 'a')))->size(), 4194304u);
  EXPECT_EQ(cm::bounded_tool_result(cm::Reply(std::string(4194305, 'a'))).error(), cm::texts::kToolResultTooLarge);
  EXPECT_EQ(cm::bounded_tool_result(cm::Reply(std::unexpected(std::string(1048577, 'e')))).error().message.size(),
            1048576u);
}
