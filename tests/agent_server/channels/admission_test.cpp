// A chat message the agent cannot take in never vanishes: on every kind, a cause that passes
// (the sessions database held by another connection past the lock's wait) keeps the message
// and tries it again, and it is answered once; a cause that stays (a directory where the
// sessions database goes) tells the chat the message failed, once, and the worker's last error
// says why. A store the delivery cannot read while the turn runs is read again, and the answer
// still reaches the chat; so does a store moved away for a moment, which is neither a revoked
// chat nor made anew. A first message whose chat cannot be bound for a while gets one session,
// and none is left empty. An orderly stop does not wait out a pause between tries. The
// failures are real: another connection's transaction, a directory in the file's place, the
// file renamed away and back. A change of what a message is served with between or during
// messages is what the next step uses.
#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "tests/agent_server/channels/chat.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/channel_kinds.hpp"
#include "tests/support/sqlite_shell.hpp"

namespace channel_test {
namespace {

using runtime_test::chat_answer;
using tovira::testing::ChatKind;
using tovira::testing::ChatMessage;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

class RefusedAdmission : public ::testing::TestWithParam<std::string_view> {};

TEST_P(RefusedAdmission, AMessageRefusedForACauseThatPassesIsTriedAgainAndAnsweredOnce) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  // Another connection holds the sessions database in a write transaction longer than a
  // lock is waited on: the chat's first session cannot be made.
  std::filesystem::create_directories(c.sessions().parent_path());
  auto holder = sqlite::Connection::open(c.sessions(), sqlite::Open::ReadWriteCreate);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  c.t.models.push(ScriptedReply::sse(chat_answer("answered after the lock")));
  c.send("2", "are you there");
  std::this_thread::sleep_for(std::chrono::milliseconds(sqlite::kBusyTimeoutMs) + 1500ms);
  EXPECT_TRUE(c.kind->received().empty());
  ASSERT_TRUE(holder->exec("ROLLBACK"));

  ASSERT_TRUE(eventually([&] { return !c.kind->received().empty(); }, 30s)) << c.last_error();
  ASSERT_TRUE(eventually([&] { return c.pending() == "0"; }));
  std::this_thread::sleep_for(300ms);
  auto received = c.kind->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::make_pair(c.key, std::string("answered after the lock")));
  EXPECT_EQ(c.t.models.call_count(), 1u);
  EXPECT_EQ(c.t.h.sql("SELECT COUNT(*) FROM submissions"), "1\n");
}

// While the cause holds every chat's messages, each chat keeps its own order: alice's two
// messages are answered in the order she sent them, bob's beside them, each once.
TEST_P(RefusedAdmission, WhileACausePassesEveryChatIsAnsweredOnceInItsOwnOrder) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  c.approved("bob", "5");
  const std::string bob = c.kind->chat_key("bob", false);
  std::filesystem::create_directories(c.sessions().parent_path());
  auto holder = sqlite::Connection::open(c.sessions(), sqlite::Open::ReadWriteCreate);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  // Each answer goes to the request of its own message (a later request of alice's carries
  // her earlier message in its history).
  auto reply = [](const char* text, const char* when, const char* unless) {
    auto r = ScriptedReply::sse(chat_answer(text));
    r.when = when;
    r.unless = unless;
    return r;
  };
  c.t.models.push(reply("to alice's second", "alice's second", "alice's third"));
  c.t.models.push(reply("to alice's third", "alice's third", ""));
  c.t.models.push(reply("to bob's first", "bob's first", ""));
  c.send("2", "alice's second");
  c.send("3", "alice's third");
  c.send("6", "bob's first", "bob");
  std::this_thread::sleep_for(std::chrono::milliseconds(sqlite::kBusyTimeoutMs) + 1500ms);
  EXPECT_TRUE(c.kind->received().empty());
  ASSERT_TRUE(holder->exec("ROLLBACK"));

  ASSERT_TRUE(eventually([&] { return c.kind->received().size() >= 3; }, 45s)) << c.last_error();
  ASSERT_TRUE(eventually([&] { return c.pending() == "0"; }));
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> to_alice, to_bob;
  for (const auto& [chat, text] : c.kind->received()) {
    if (chat == c.key) to_alice.push_back(text);
    if (chat == bob) to_bob.push_back(text);
  }
  EXPECT_EQ(to_alice, (std::vector<std::string>{"to alice's second", "to alice's third"}));
  EXPECT_EQ(to_bob, (std::vector<std::string>{"to bob's first"}));
  EXPECT_EQ(c.kind->received().size(), 3u);
  EXPECT_EQ(c.t.models.call_count(), 3u);
  EXPECT_TRUE(c.t.models.problems().empty());
  EXPECT_EQ(c.t.h.sql("SELECT COUNT(*) FROM submissions"), "3\n");
}

TEST_P(RefusedAdmission, AMessageRefusedForACauseThatStaysTellsTheChatOnceAndTheWorkerWhy) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  // A directory where the sessions database goes: no session can be made, now or later.
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(c.sessions().string() + suffix, ec);
  ASSERT_TRUE(std::filesystem::create_directories(c.sessions()));
  ::testing::internal::CaptureStderr();
  c.send("2", "are you there");
  bool told = eventually([&] { return !c.kind->received().empty(); }, 30s);
  bool gone = eventually([&] { return c.pending() == "0"; });
  std::this_thread::sleep_for(300ms);
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(told) << c.last_error();
  ASSERT_TRUE(gone);
  auto received = c.kind->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::make_pair(c.key, std::string(ch::texts::kReplyFailed)));
  EXPECT_EQ(c.t.models.call_count(), 0u);
  // The log says what failed, the refusal and its cause, and that it was given up at once;
  // never the message.
  EXPECT_NE(log.find("Chat message not taken in: 无法创建渠道会话: "), std::string::npos) << log;
  EXPECT_EQ(log.find("trying again"), std::string::npos) << log;
  EXPECT_EQ(log.find("are you there"), std::string::npos) << log;
  // So does the worker's last error, until the next healthy poll of a kind that polls.
  std::string error = c.last_error();
  if (!error.empty()) {
    EXPECT_TRUE(error.starts_with("无法创建渠道会话：")) << error;
    EXPECT_GT(error.size(), std::string("无法创建渠道会话：").size()) << error;
    EXPECT_EQ(error.find("are you there"), std::string::npos) << error;
  }
  std::filesystem::remove(c.sessions(), ec);
}

TEST_P(RefusedAdmission, AStoreThatCannotBeReadWhenTheAnswerIsReadyIsReadAgainAndTheAnswerSent) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  ASSERT_TRUE(c.asked_of_a_slow_model("answered once the store is back"));
  // While the turn waits for the model, a directory takes the application database's place:
  // the chat's route cannot be read when the answer is ready.
  ASSERT_TRUE(c.database_exchanged()) << std::strerror(errno);
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(c.database_exchanged()) << std::strerror(errno);

  EXPECT_TRUE(c.answered_once("answered once the store is back"));
}

TEST_P(RefusedAdmission, AStoreMovedAwayForAMomentIsNeitherARevokedChatNorMadeAnew) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  ASSERT_TRUE(c.asked_of_a_slow_model("answered once the store is back"));
  // While the turn waits for the model, the application database is renamed away and back
  // (its log files stay where they are): the route read when the answer is ready finds no
  // file.
  std::filesystem::path db = c.database();
  std::filesystem::path away = db.string() + ".away";
  std::filesystem::rename(db, away);
  bool made_anew = false;
  for (auto until = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < until;) {
    made_anew = made_anew || std::filesystem::exists(db);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(made_anew);
  std::error_code ec;
  std::filesystem::remove(db, ec);
  std::filesystem::rename(away, db);

  EXPECT_TRUE(c.answered_once("answered once the store is back"));
}

TEST_P(RefusedAdmission, AFirstMessageWhoseChatCouldNotBeBoundForAWhileGetsOneSession) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  c.t.models.push(ScriptedReply::sse(chat_answer("answered in one session")));
  // The first try binds past the lock's wait and fails; the hold ends during the second.
  auto held = c.binding_held("2", "are you there");
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(std::chrono::milliseconds(sqlite::kBusyTimeoutMs) + 1500ms);
  EXPECT_TRUE(c.kind->received().empty());
  ASSERT_TRUE(held->exec("ROLLBACK"));

  ASSERT_TRUE(eventually([&] { return !c.kind->received().empty(); }, 30s)) << c.last_error();
  ASSERT_TRUE(eventually([&] { return c.pending() == "0"; }));
  auto received = c.kind->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::make_pair(c.key, std::string("answered in one session")));
  EXPECT_EQ(c.t.models.call_count(), 1u);
  EXPECT_EQ(c.chat_sessions(), "1\n");
  EXPECT_EQ(c.t.h.sql("SELECT session_id FROM submissions"), c.thread_of(c.key) + "\n");
}

TEST_P(RefusedAdmission, AFirstMessageStoppedBeforeItsChatIsBoundLeavesNoEmptySession) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  auto held = c.binding_held("2", "are you there");
  ASSERT_TRUE(held);
  // Stopped as the session is made, before the chat is bound to it: the message stays for
  // the next run, which makes the chat's session; the one made now holds nothing.
  c.runtime().turns().interrupt_all();
  ASSERT_TRUE(eventually([&] { return c.runner.finished(); }, 20s));
  ASSERT_TRUE(held->exec("ROLLBACK"));
  EXPECT_TRUE(eventually([&] { return c.chat_sessions() == "0\n"; }, 10s)) << c.chat_sessions();
  EXPECT_EQ(c.pending(), "1");
  EXPECT_EQ(c.thread_of(c.key), "");
  EXPECT_TRUE(c.kind->received().empty());
  EXPECT_EQ(c.t.models.call_count(), 0u);
}

TEST_P(RefusedAdmission, AnOrderlyStopDuringAPauseBeforeTheRouteIsReadAgainEndsItAndKeepsTheMessage) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  ASSERT_TRUE(c.asked_of_a_slow_model("answered by the next run"));
  ASSERT_TRUE(c.database_exchanged()) << std::strerror(errno);
  // The answer is ready about a second after the model was asked; its route cannot be read,
  // and the reads are tried again after 0.5, 1 and 2 s: by now the delivery waits out the
  // last pause, of 4 s, with the answer on its way to the chat, which a stop waits for.
  auto pauses = ch::delivery::retry_pauses();
  ASSERT_EQ(pauses.size(), 4u);
  std::this_thread::sleep_for(1000ms + pauses[0] + pauses[1] + pauses[2] + 1000ms);
  c.runtime().turns().interrupt_all();
  // Idle before the pause would have ended.
  EXPECT_TRUE(c.runtime().turns().wait_idle(pauses[3] / 2));
  ASSERT_TRUE(eventually([&] { return c.runner.finished(); }));
  ASSERT_TRUE(c.database_exchanged()) << std::strerror(errno);

  // Nothing reached the chat and the message waits for the next run, whose turn has its
  // answer already.
  EXPECT_TRUE(c.kind->received().empty());
  EXPECT_EQ(c.pending(), "1");
  EXPECT_EQ(c.t.models.call_count(), 1u);
  EXPECT_EQ(c.t.h.sql("SELECT state FROM submissions"), "completed\n");
}

// A message that waits while its chat's session runs a turn the desktop started. An orderly
// stop asked while another chat's answer is still on its way (so the runner lives on) ends
// the wait: no turn starts for the message, which stays for the next run, unanswered.
class BusySession : public ::testing::TestWithParam<std::string_view> {};

TEST_P(BusySession, AnOrderlyStopEndsTheWaitAndNoTurnStartsAfterIt) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  c.t.models.push(ScriptedReply::sse(chat_answer("the first answer")));
  c.send("2", "hello again");
  ASSERT_TRUE(eventually([&] { return !c.kind->received().empty(); }, 30s)) << c.last_error();
  ASSERT_TRUE(eventually([&] { return c.pending() == "0"; }));
  std::string session = c.thread_of(c.key);
  ASSERT_TRUE(session.starts_with("c_")) << session;
  // The desktop asks in the chat's session, and the model is slow to answer.
  auto slow = ScriptedReply::sse(chat_answer("to the desktop"));
  slow.head_delay = 30s;
  c.t.models.push(std::move(slow));
  Json started = c.t.turn_start(session, "desk-1", "a question from the desktop");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  ASSERT_TRUE(eventually([&] { return c.t.models.call_count() == 2; }));
  c.t.models.push(ScriptedReply::sse(chat_answer("started after the stop")));
  c.send("3", "while the desktop asks");
  ASSERT_TRUE(eventually([&] { return c.pending() == "1"; }));
  std::this_thread::sleep_for(500ms);  // its delivery waits for the session
  {
    // What a delivery holds while its answer goes out to another chat: the stop waits for it.
    auto on_its_way = c.store().sending();
    c.runtime().turns().interrupt_all();
    // The desktop's turn ends as interrupted, and the session is idle again.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(c.t.models.call_count(), 2u);
    EXPECT_FALSE(c.runner.finished());
  }
  ASSERT_TRUE(eventually([&] { return c.runner.finished(); }));
  EXPECT_EQ(c.pending(), "1");
  EXPECT_EQ(c.kind->received().size(), 1u);
  EXPECT_EQ(c.t.models.call_count(), 2u);
  EXPECT_EQ(c.t.h.sql("SELECT COUNT(*) FROM submissions"), "2\n");
}

// What a chat message is served with is what is stored when it comes, whoever changed it and
// however many commits of the chat's own came between: the model service changed by the page
// or by another program between two messages serves the second one; the chat's route changed
// by another program while the model answers stops the delivery.
class BetweenMessages : public ::testing::TestWithParam<std::string_view> {};

TEST_P(BetweenMessages, AModelServiceChangedByThePageOrAnotherProgramServesTheNextMessage) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  const std::string sent = "Bearer sk-chat";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string bearer;
  } cases[] = {
      {"the key, by the page",
       [&] {
         Json updated = Json::parse(c.t.h.send(Json({{"jsonrpc", "2.0"},
                                                     {"id", 2},
                                                     {"method", "provider/update"},
                                                     {"params", {{"id", c.provider_id}, {"apiKey", "sk-page"}}}})
                                                   .dump()));
         ASSERT_TRUE(updated.contains("result")) << updated.dump();
       },
       "Bearer sk-page"},
      {"the key, by another program",
       [&] {
         EXPECT_EQ(tovira::testing::sqlite_shell(c.database(), "UPDATE providers SET api_key='sk-other' WHERE id=" +
                                                                   std::to_string(c.provider_id) + ";"),
                   "");
       },
       "Bearer sk-other"},
  };
  int message = 1;
  std::size_t answers = 0;
  auto ask = [&]() -> std::string {
    ++message;
    std::string answer = "answer " + std::to_string(message);
    c.t.models.push(ScriptedReply::sse(chat_answer(answer)));
    c.send(std::to_string(message), "question " + std::to_string(message));
    ++answers;
    if (!eventually([&] { return c.kind->received().size() == answers; }, 30s)) return "no answer: " + c.last_error();
    if (c.kind->received().back().second != answer) return "answered " + c.kind->received().back().second;
    if (c.t.models.call_count() != answers) return "model calls: " + std::to_string(c.t.models.call_count());
    return c.t.models.calls().back().request.header("Authorization").value_or("");
  };
  // Twice as it is: the second message's own commits came between.
  ASSERT_EQ(ask(), sent);
  ASSERT_EQ(ask(), sent);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    each.change();
    ASSERT_EQ(ask(), each.bearer);
    ASSERT_EQ(ask(), each.bearer);
  }
}

TEST_P(BetweenMessages, ARouteChangedByAnotherProgramWhileTheModelAnswersStopsTheDelivery) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  // The first answer binds the chat to its session; the next message comes to a bound chat,
  // whose delivery commits nothing of its own before its answer is ready.
  c.t.models.push(ScriptedReply::sse(chat_answer("first")));
  c.send("2", "first question");
  ASSERT_TRUE(eventually([&] { return c.kind->received().size() == 1u && c.pending() == "0"; }, 30s)) << c.last_error();
  auto slow = ScriptedReply::sse(chat_answer("never sent"));
  slow.head_delay = 1000ms;
  c.t.models.push(std::move(slow));
  c.send("3", "second question");
  ASSERT_TRUE(eventually([&] { return c.t.models.call_count() == 2u; }));
  // The model answers in about a second; meanwhile the user's other program moves the chat to
  // another model.
  EXPECT_EQ(tovira::testing::sqlite_shell(c.database(), "UPDATE channel_bindings SET model_name='other';"), "");
  ASSERT_TRUE(eventually([&] { return c.pending() == "0"; }, 30s)) << c.last_error();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.t.models.call_count(), 2u);
  EXPECT_EQ(c.t.h.sql("SELECT COUNT(*) FROM submissions WHERE state='completed'"), "2\n");
  for (const auto& [chat, text] : c.kind->received()) EXPECT_NE(text, "never sent");
}

INSTANTIATE_TEST_SUITE_P(EveryKind, BetweenMessages, ::testing::ValuesIn(tovira::testing::chat_kinds()),
                         [](const auto& info) { return std::string(info.param); });

// A message each kind's transport took in has its receipt under the platform's own id of it,
// which is how a report tells a message taken in from one the platform never handed over; a
// kind that keeps its place in the platform's stream instead keeps no receipt.
class Receipts : public ::testing::TestWithParam<std::string_view> {};

TEST_P(Receipts, AnAnsweredMessageHasItsReceiptUnderThePlatformsIdOfIt) {
  Chat c(tovira::testing::chat_kind(GetParam()));
  c.approved();
  c.t.models.push(ScriptedReply::sse(chat_answer("answered")));
  c.send("2", "are you there");
  ASSERT_TRUE(eventually([&] { return !c.kind->received().empty(); }, 30s)) << c.last_error();
  ASSERT_TRUE(eventually([&] { return c.pending() == "0"; }));
  bool kept = c.kind->receipt_id("2").has_value();
  EXPECT_EQ(c.has_receipt(*c.kind, "2"), kept);
  EXPECT_FALSE(c.has_receipt(*c.kind, "3"));  // never sent
  if (!kept) {
    EXPECT_EQ(c.sql_text("SELECT COUNT(*) FROM kesh_channel_receipts"), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Receipts, ::testing::ValuesIn(tovira::testing::chat_kinds()),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(EveryKind, BusySession, ::testing::ValuesIn(tovira::testing::chat_kinds()),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(EveryKind, RefusedAdmission, ::testing::ValuesIn(tovira::testing::chat_kinds()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace channel_test
