// The page in the real window reaches the agent server through desktop_rpc and gets the
// turn's notifications as "tovira://agent-event", in order.
#include <gtest/gtest.h>

#include "desktop/host/texts.hpp"
#include "tests/desktop/window/fixture.hpp"

namespace {

using namespace desktop_window_test;

TEST(DesktopBridge, InitializeSessionAndTurnThroughThePage) {
  Fixture f;
  // The scripted reply has to be queued before turn/start makes the server ask the model for it.
  f.models.push(ScriptedReply::sse(chat_answer("hello from the model")));
  auto page = f.desktop.drive();
  // Collecting starts before the first call, so no event of the turn can come too early to be
  // recorded.
  page.collect("tovira://agent-event");

  auto init = page.invoke("desktop_rpc", {{"method", "initialize"}, {"params", OrderedJson::object()}});
  ASSERT_TRUE(init.ok) << init.error;

  OrderedJson model = {{"model", "m"}, {"baseUrl", f.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}};
  auto start = page.invoke("desktop_rpc", {{"method", "session/start"}, {"params", {{"model", model}}}});
  ASSERT_TRUE(start.ok) << start.error;
  std::string session = start.value["sessionId"].get<std::string>();

  auto turn = page.invoke("desktop_rpc", {{"method", "turn/start"},
                                          {"params", {{"sessionId", session}, {"requestId", "r1"}, {"text", "hi"}}}});
  ASSERT_TRUE(turn.ok) << turn.error;

  // The answer to turn/start does not mean the turn is over, so the events are read only once
  // turn/completed has arrived.
  ASSERT_TRUE(wait_for_method(page, "turn/completed", std::chrono::seconds(30)));
  std::vector<std::string> methods;
  for (auto& e : page.collected("tovira://agent-event")) methods.push_back(e.value("method", ""));
  // Gives the position of the first event with that name, or methods.size() when there is none.
  // That is why turn/started is checked against the size first; a missing item/started would fail
  // the last comparison, since no position lies beyond the size.
  auto at = [&](const std::string& m) { return std::find(methods.begin(), methods.end(), m) - methods.begin(); };
  ASSERT_LT(at("turn/started"), static_cast<long>(methods.size()));
  EXPECT_LT(at("turn/started"), at("item/started"));
  EXPECT_LT(at("item/started"), at("turn/completed"));
  EXPECT_EQ(methods.back(), "turn/completed");
  EXPECT_EQ(f.models.calls().size(), 1u);
}

TEST(DesktopBridge, QueuedMessageIsAnnouncedBeforeTheCommandAnswers) {
  Fixture f;
  ScriptedReply slow = ScriptedReply::sse(chat_answer("a slow first answer"), 4);
  // The delay keeps the first turn running while the second message is sent. If the first ended
  // sooner, there would be nothing to queue behind.
  slow.chunk_delay = std::chrono::milliseconds(60);
  f.models.push(slow);
  f.models.push(ScriptedReply::sse(chat_answer("second")));
  auto page = f.desktop.drive();
  page.collect("tovira://agent-event");
  OrderedJson model = {{"model", "m"}, {"baseUrl", f.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}};
  auto start = page.invoke("desktop_rpc", {{"method", "session/start"}, {"params", {{"model", model}}}});
  ASSERT_TRUE(start.ok) << start.error;
  std::string session = start.value["sessionId"].get<std::string>();
  ASSERT_TRUE(page.invoke("desktop_rpc", {{"method", "turn/start"},
                                          {"params", {{"sessionId", session}, {"requestId", "r1"}, {"text", "one"}}}})
                  .ok);
  // In the page, at the moment the queued admission answers, its queue notice is there.
  auto seen = page.execute_async(
      "var done = arguments[arguments.length - 1];"
      "window.__TOVIRA__.invoke('desktop_rpc', {method: 'turn/start', params: arguments[0]}).then(function (v) {"
      "  var notices = window.__collected['tovira://agent-event'].filter(function (e) {"
      "    return e.method === 'session/queueUpdated'; });"
      "  done({answer: v, notices: notices.length}); }, function (e) { done({error: String(e)}); });",
      OrderedJson::array({{{"sessionId", session}, {"requestId", "r2"}, {"text", "two"}, {"mode", "queue"}}}));
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  EXPECT_EQ(seen["answer"]["queued"], true);
  // The notices were counted inside the page's own callback. Counting from the test afterwards
  // would also accept a notice that came after the answer.
  EXPECT_GE(seen["notices"].get<int>(), 1);
  // Both turns run, the queued one after the first, in one chain.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t completed = 0;
  while (std::chrono::steady_clock::now() < end && completed < 2) {
    // Every pass counts the whole collected list again. Without the reset, one completed turn seen
    // in two passes would add up to 2 and end the wait early.
    completed = 0;
    for (auto& e : page.collected("tovira://agent-event")) completed += e.value("method", "") == "turn/completed";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(completed, 2u);
  // One model call per turn: the queued message got its own and was not merged into the first.
  EXPECT_EQ(f.models.calls().size(), 2u);
}

TEST(DesktopBridge, MethodsOutsideTheAllowListNeverReachTheServer) {
  Fixture f;
  auto page = f.desktop.drive();
  for (std::string method : {"shutdown", "Initialize", "session/unknown"}) {
    // `params` is present, though null, so the call gets past the argument check and is refused
    // for its method. "Initialize" shows that the match is case-sensitive.
    auto answer = page.invoke("desktop_rpc", {{"method", method}, {"params", nullptr}});
    EXPECT_FALSE(answer.ok) << method;
    EXPECT_EQ(answer.error, tovira_desktop::texts::kMethodNotMoved) << method;
  }
  // Missing params is the shell's argument error, before the body.
  auto missing = page.invoke("desktop_rpc", {{"method", "initialize"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("params"), std::string::npos);
  // The command name is case-sensitive too, but a wrong one gives a different error from a refused
  // method.
  auto unknown = page.invoke("Desktop_rpc", {{"method", "initialize"}, {"params", nullptr}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.error.find("not found"), std::string::npos);
}

}  // namespace
