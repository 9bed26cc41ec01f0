// One chat of a kind against its platform's stand-in, as the refusal and outage tests drive
// it: alice's direct chat, what the worker last reported, the stores swapped or held under
// the delivery's feet, and whether the chat got one answer from one model call.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/channels/wecom/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/channel_kinds.hpp"

namespace channel_test {

struct Chat : KindChannels {
  using ChatKind = tovira::testing::ChatKind;
  using ChatMessage = tovira::testing::ChatMessage;
  using ScriptedReply = tovira::testing::ScriptedReply;

  explicit Chat(std::unique_ptr<ChatKind> k) : KindChannels(std::move(k)) { key = kind->chat_key("alice", false); }

  void send(const std::string& id, const std::string& text, const std::string& who = "alice") {
    kind->send(ChatMessage{id, who, who, text, false});
  }
  std::string last_error() {
    for (const auto& status : store().statuses())
      if (status.value("connectionId", std::string()) == connection) return status.value("lastError", std::string());
    return {};
  }
  std::filesystem::path sessions() { return t.h.agent_home() / tovira_app_server::session_store::kDatabaseFile; }
  // The message's session is being made while another connection holds the application
  // database: the session is made, the chat cannot be bound to it until the hold ends.
  std::optional<sqlite::Connection> binding_held(const std::string& id, const std::string& text) {
    auto sessions_held = hold(sessions());
    send(id, text);
    EXPECT_TRUE(eventually([&] { return pending() == "1"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto store_held = hold(database());
    EXPECT_TRUE(sessions_held && sessions_held->exec("ROLLBACK"));
    return store_held;
  }
  std::string chat_sessions() { return t.h.sql("SELECT COUNT(*) FROM sessions WHERE substr(id, 1, 2) = 'c_'"); }
  // Alice asks, and the model takes a second before it answers `answer`: whether its turn has
  // reached the model, where what a test does to the stores meets the answer being ready.
  bool asked_of_a_slow_model(const std::string& answer) {
    auto slow = ScriptedReply::sse(runtime_test::chat_answer(answer));
    slow.head_delay = std::chrono::milliseconds(1000);
    t.models.push(std::move(slow));
    send("2", "are you there");
    return eventually([&] { return t.models.call_count() == 1; });
  }
  // The application database and a directory swap places in one step, and swap back on the
  // next call: meanwhile the store cannot be read, yet its file is never missing (a missing
  // database has no chats).
  bool database_exchanged() {
    std::filesystem::path db = database();
    std::filesystem::path stand_in = db.string() + ".directory";
    std::error_code ec;
    std::filesystem::create_directory(stand_in, ec);
    if (renameat2(AT_FDCWD, db.c_str(), AT_FDCWD, stand_in.c_str(), RENAME_EXCHANGE) != 0) return false;
    if (std::filesystem::is_regular_file(db)) std::filesystem::remove(stand_in, ec);  // back in place
    return true;
  }
  // What the chat shows but answers nothing: the word a WeCom stream is finished with when
  // the application stops before the answer.
  std::vector<tovira::testing::Received> answers() {
    auto received = kind->received();
    std::erase_if(received,
                  [](const auto& r) { return r.second == tovira_app_server::channels::wecom::texts::kAnswerFollows; });
    return received;
  }
  // The chat got `answer` once, from one model call, and its message is no longer pending.
  ::testing::AssertionResult answered_once(const std::string& answer) {
    if (!eventually([&] { return !answers().empty(); }, std::chrono::seconds(30)))
      return ::testing::AssertionFailure() << "no answer: " << last_error();
    if (!eventually([&] { return pending() == "0"; })) return ::testing::AssertionFailure() << "still pending";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto received = answers();
    if (received.size() != 1u) return ::testing::AssertionFailure() << received.size() << " answers";
    if (received[0] != std::make_pair(key, answer))
      return ::testing::AssertionFailure() << "answered " << received[0].second;
    if (t.models.call_count() != 1u) return ::testing::AssertionFailure() << t.models.call_count() << " model calls";
    return ::testing::AssertionSuccess();
  }

  std::string key;
};

}  // namespace channel_test
