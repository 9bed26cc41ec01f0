// Work the application left unfinished, in the real window: a turn cut off by a kill of the
// whole program and resumed after the next start.
#include <signal.h>

#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

// A chat-completions round that says something and then calls one tool.
std::string text_then_tool(const std::string& text, const std::string& name, const OrderedJson& arguments) {
  OrderedJson said = {{"id", "c1"}, {"choices", OrderedJson::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  std::string calls = tool_call_stream(name, arguments, "call_look");
  return "data: " + said.dump() + "\n\n" + calls;
}

// The process id of the window titled "Tovira".
pid_t window_pid(tovira::testing::Desktop& desktop) {
  std::string out = desktop.run("xdotool search --onlyvisible --name '^Tovira$' getwindowpid 2>/dev/null | head -1");
  return static_cast<pid_t>(std::atol(out.c_str()));
}

// Kills the whole program, as a crash or kill -9 does, and waits until its window is gone.
void kill_program(tovira::testing::Desktop& desktop) {
  pid_t pid = window_pid(desktop);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(desktop.wait_window(false, 20s));
}

// The next start: the session is open again, and the banner offers to resume its cut-off turn.
void reopened_with_banner(WebDriverPage& page, const std::string& session) {
  ASSERT_TRUE(wait_true(
      page, "window.__toviraApp && window.__toviraApp.currentId.value === " + OrderedJson(session).dump(), 20s));
  ASSERT_TRUE(wait_true(page, "$('.banner.recovery') && button('Resume')", 20s))
      << run(page, "return document.body.innerText;").dump();
}

// What the user's messages of the open conversation say, in order (drawn or not).
std::string user_texts(WebDriverPage& page) {
  return run(page,
             "const t = window.__toviraApp.transcript(window.__toviraApp.currentId.value);"
             " return t.ids.value.map((id) => t.get(id).value.item).filter((i) => i.kind === 'userMessage')"
             ".map((i) => i.text).join('|');")
      .get<std::string>();
}

TEST(RecoveryWindow, ResumeAfterAKillKeepsTheMessageOnceAndThePartialAnswer) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  std::ofstream(home.path() / "tovira" / "plan.txt") << "the plan\n";
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  // The first round says something and lists the folder; the second one is cut off by the
  // kill halfway through its answer.
  models.push(ScriptedReply::sse(text_then_tool("Let me look at the folder first.", "list_dir", {{"path", "."}})));
  ScriptedReply cut = slow({"The folder holds ", "plan.txt ", "and "}, 50ms);
  cut.stall_after = cut.body.size() - chat_stream({}).size();
  models.push(cut);
  std::string session;
  {
    auto page = desktop.drive();
    add_service(page, "Scripted", models.base_url() + "/v1");
    click(page, "Chat");
    click(page, "New session");
    ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
    session = run(page, "return window.__toviraApp.currentId.value;").get<std::string>();
    send(page, "What is in the folder?");
    ASSERT_TRUE(
        wait_true(page, "$('.msg.agent.streaming') && $('.msg.agent.streaming').textContent.includes('and')", 30s))
        << agent_texts(page) << events_text(page);
    ASSERT_TRUE(models.wait_for_calls(2, std::chrono::seconds(5)));
    ASSERT_NO_FATAL_FAILURE(kill_program(desktop));
  }

  // The next start: the session is open again with what was stored, and the banner offers to
  // resume the cut-off turn.
  models.push(slow({"The folder holds plan.txt."}, 10ms));
  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(reopened_with_banner(page, session));
  EXPECT_EQ(user_texts(page), "What is in the folder?");
  EXPECT_TRUE(
      wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Let me look at the folder first.'))", 10s))
      << agent_texts(page);
  click(page, "Resume");
  ASSERT_TRUE(wait_true(page,
                        "!$('.composer .stop') && $$('.msg.agent').some((m) => m.textContent.includes('The folder "
                        "holds plan.txt.'))",
                        30s))
      << agent_texts(page) << run(page, "return $$('.toast').map((t) => t.textContent).join('|');").dump();
  EXPECT_FALSE(run(page, "return !!$('.banner.recovery');").get<bool>());
  // The message once, the stored part of the answer kept, and the end of the answer after it.
  auto shown = [&] {
    EXPECT_EQ(user_texts(page), "What is in the folder?");
    std::string agent = agent_texts(page);
    auto kept = agent.find("Let me look at the folder first.");
    auto rest = agent.find("The folder holds plan.txt.");
    EXPECT_NE(kept, std::string::npos) << agent;
    EXPECT_NE(rest, std::string::npos) << agent;
    EXPECT_LT(kept, rest) << agent;
  };
  shown();
  // The model was asked once more with the message once, and the stored part of its answer.
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 3u);
  std::string asked = calls[2].json()["messages"].dump();
  std::string question = "What is in the folder?";
  EXPECT_EQ(asked.find(question), asked.rfind(question)) << asked;
  EXPECT_NE(asked.find("Let me look at the folder first."), std::string::npos) << asked;
  EXPECT_NE(asked.find("plan.txt"), std::string::npos) << asked;
  // It goes on from the folder's listing, the last thing the cut-off turn stored.
  EXPECT_EQ(calls[2].json()["messages"].back()["role"], "tool") << asked;

  // Opened again, the conversation shows the same.
  click(page, "New session");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value !== " + OrderedJson(session).dump(), 10s));
  run(page, "window.__toviraApp.openSession(" + OrderedJson(session).dump() + "); return true;");
  ASSERT_TRUE(
      wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('The folder holds plan.txt.'))", 10s));
  shown();
}

// The words "word{from}" to "word{to}", each followed by a space.
std::vector<std::string> words(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("word" + std::to_string(i) + " ");
  return out;
}

// A kill in the middle of an answer keeps what was on screen: the next start shows it, and
// Resume asks the model to go on from it instead of answering again from the start.
TEST(RecoveryWindow, AKillMidAnswerKeepsWhatStreamedAndResumeGoesOnFromIt) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  // Thirteen words over a second and more, then the stream stalls until the kill.
  ScriptedReply cut = slow(words(0, 12), 100ms);
  cut.stall_after = cut.body.size() - chat_stream({}).size();
  models.push(cut);
  std::string session;
  const std::string shown = "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12";
  {
    auto page = desktop.drive();
    open_new_session(page, models);
    session = run(page, "return window.__toviraApp.currentId.value;").get<std::string>();
    send(page, "Count for me");
    ASSERT_TRUE(
        wait_true(page, "$('.msg.agent.streaming') && $('.msg.agent.streaming').textContent.includes('word12')", 30s))
        << agent_texts(page) << events_text(page);
    // What is on screen is kept within a second.
    std::this_thread::sleep_for(1500ms);
    ASSERT_NO_FATAL_FAILURE(kill_program(desktop));
  }

  models.push(slow(words(13, 15), 10ms));
  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(reopened_with_banner(page, session));
  EXPECT_EQ(user_texts(page), "Count for me");
  EXPECT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('word12'))", 10s))
      << "the answer so far is gone after the restart: " << agent_texts(page);
  screenshot(desktop, "kept-answer");
  pointer_click(desktop, page, "button('Resume')");
  ASSERT_TRUE(wait_true(page,
                        "!$('.composer .stop') && !$('.banner.recovery')"
                        " && $$('.msg.agent').some((m) => m.textContent.includes('word15'))",
                        30s))
      << agent_texts(page) << run(page, "return $$('.toast').map((t) => t.textContent).join('|');").dump();
  // The model went on from the kept words: they are the last thing it was given.
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 2u);
  auto asked = calls[1].json()["messages"];
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["role"], "assistant") << asked.dump();
  EXPECT_EQ(asked.back()["content"], shown) << asked.dump();
  std::string question = asked.dump();
  EXPECT_EQ(question.find("Count for me"), question.rfind("Count for me")) << question;
  // Shown once each, the kept words first, then the rest; the same when opened again.
  auto once = [&] {
    EXPECT_EQ(user_texts(page), "Count for me");
    std::string agent = agent_texts(page);
    EXPECT_EQ(agent.find("word0 "), agent.rfind("word0 ")) << agent;
    EXPECT_NE(agent.find("word12"), std::string::npos) << agent;
    EXPECT_LT(agent.find("word12"), agent.find("word13")) << agent;
  };
  once();
  screenshot(desktop, "kept-answer-resumed");
  click(page, "New session");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value !== " + OrderedJson(session).dump(), 10s));
  run(page, "window.__toviraApp.openSession(" + OrderedJson(session).dump() + "); return true;");
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('word15'))", 10s));
  once();
}

// What the queue view shows of each queued message.
std::string queue_rows(WebDriverPage& page) {
  return run(page, "return $$('.queue .queued').map((r) => r.textContent.trim()).join('|');").get<std::string>();
}

// Messages queued behind a turn the user stops run next, in order; behind a turn that failed,
// a queued message says why it waits and runs once the user sends it.
TEST(RecoveryWindow, MessagesQueuedBehindAStoppedTurnRunNextAndAHeldOneSaysWhy) {
  tovira::testing::TempHome home;
  chinese(home);
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("长文" + std::to_string(i) + " ");
  models.push(slow(many, 50ms));
  models.push(slow({"第二条的回答。"}, 10ms));
  models.push(slow({"第三条的回答。"}, 10ms));
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));
  click(page, "对话");
  click(page, "新建会话");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "一");
  ASSERT_TRUE(wait_true(page, "$('.msg.agent.streaming') && $('.composer .stop')", 20s));
  send(page, "二");
  send(page, "三");
  ASSERT_TRUE(wait_true(page, "$$('.queue .queued').length === 2", 10s)) << queue_rows(page);
  click(page, "停止");
  ASSERT_TRUE(wait_true(page, "$$('.notice.stopped').length === 1", 15s)) << events_text(page);
  ASSERT_TRUE(
      wait_true(page,
                "$$('.msg.agent').some((m) => m.textContent.includes('第三条的回答。')) && !$('.composer .stop')"
                " && !$('.queue')",
                30s))
      << agent_texts(page) << " queue: " << queue_rows(page)
      << " toasts: " << run(page, "return $$('.toast').map((t) => t.textContent).join('|');").dump();
  std::string texts = agent_texts(page);
  EXPECT_LT(texts.find("第二条的回答。"), texts.find("第三条的回答。")) << texts;
  EXPECT_EQ(user_texts(page), "一|二|三");
  EXPECT_FALSE(run(page, "return !!$('.banner.recovery');").get<bool>());
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].json()["messages"].back()["content"].get<std::string>().find("三"), std::string::npos);
  EXPECT_NE(calls[2].json()["messages"].back()["content"].get<std::string>().find("三"), std::string::npos);

  // A turn that fails leaves what was queued behind it waiting: the message says so and is
  // sent when the user asks.
  ScriptedReply refused =
      ScriptedReply::error(401, R"({"error":{"message":"bad key","type":"invalid_request_error"}})");
  refused.head_delay = 1500ms;
  models.push(refused);
  models.push(slow({"第五条的回答。"}, 10ms));
  send(page, "四");
  ASSERT_TRUE(wait_true(page, "$('.composer .stop')", 20s));
  send(page, "五");
  ASSERT_TRUE(wait_true(page, "$$('.queue .queued').length === 1", 10s)) << queue_rows(page);
  ASSERT_TRUE(wait_true(page, "!$('.composer .stop') && $('.queue .queued-held') && button('立即发送')", 20s))
      << queue_rows(page) << events_text(page);
  EXPECT_NE(queue_rows(page).find("前一轮没有正常结束"), std::string::npos) << queue_rows(page);
  screenshot(desktop, "queue-held");
  click(page, "立即发送");
  ASSERT_TRUE(
      wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('第五条的回答。')) && !$('.queue')", 20s))
      << agent_texts(page) << " queue: " << queue_rows(page);
  EXPECT_EQ(user_texts(page), "一|二|三|四|五");
}

}  // namespace
