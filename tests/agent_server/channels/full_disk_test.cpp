// A message taken in while the disk of the sessions' database is full waits for the disk: on
// every kind it is never answered with the failure text and dropped; once the disk has room
// again it is answered once, by the same run or, when the application was stopped while it
// waited, by the next one. The disk is a real one of a few MiB, filled to its last byte (a
// test that may not mount one says so and skips).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent_server/channels/texts.hpp"
#include "tests/agent_server/channels/chat.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/channel_kinds.hpp"
#include "tests/support/small_disk.hpp"

namespace channel_test {
namespace {

using runtime_test::chat_answer;
using tovira::testing::ScriptedReply;
using tovira::testing::SmallDisk;
using namespace std::chrono_literals;

constexpr std::size_t kDiskBytes = 4 * 1024 * 1024;

class FullDisk : public ::testing::TestWithParam<std::string_view> {};

TEST_P(FullDisk, AMessageTakenInWhileTheDiskIsFullIsAnsweredOnceWhenTheDiskHasRoomAgain) {
  struct Case {
    const char* name;
    bool restarted;  // the application stopped while the message waited, and started again
  };
  for (const Case& each : {Case{"by the same run", false}, Case{"by the next run", true}}) {
    SCOPED_TRACE(each.name);
    Chat c(tovira::testing::chat_kind(GetParam()));
    c.approved();
    std::string why;
    auto disk = SmallDisk::mount(c.t.h.agent_home(), kDiskBytes, why);
    if (!disk) GTEST_SKIP() << why;
    ASSERT_TRUE(disk->fill());
    c.t.models.push(ScriptedReply::sse(chat_answer("answered once the disk had room")));
    c.send("2", "are you there");
    // Taken in (or, where the message was refused, told so at once).
    ASSERT_TRUE(eventually([&] { return c.pending() == "1" || !c.kind->received().empty(); }));
    // Longer than the pauses a cause that passes was once given before the message was
    // refused: the chat's session cannot be made all this time.
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(c.kind->received().empty()) << c.kind->received().front().second;
    ASSERT_EQ(c.pending(), "1");
    EXPECT_EQ(c.t.models.call_count(), 0u);

    std::unique_ptr<NextRun> next;
    if (each.restarted) {
      c.runtime().turns().interrupt_all();
      ASSERT_TRUE(eventually([&] { return c.runner.finished(); }));
      EXPECT_EQ(c.pending(), "1");
      disk->make_room();
      next = std::make_unique<NextRun>(c, c.kind->supervisor());
    } else {
      disk->make_room();
    }
    EXPECT_TRUE(c.answered_once("answered once the disk had room"));
    for (const auto& [chat, text] : c.kind->received()) EXPECT_NE(text, ch::texts::kReplyFailed);
    // Nor is a stream the chat was shown while the message waited left looking unfinished.
    EXPECT_EQ(c.kind->unfinished_streams(), 0u);
    EXPECT_EQ(c.chat_sessions(), "1\n");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, FullDisk, ::testing::ValuesIn(tovira::testing::chat_kinds()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace channel_test
