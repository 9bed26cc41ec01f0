// Browser tools in real turns: frames through the runtime, the model on the scripted
// server, the host stand-in answering as the desktop browser would.
#include <png.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "agent_server/turn/tool_texts.hpp"
#include "tests/agent_server/browser/host.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using runtime_test::chat_answer;
namespace json = tovira::platform::json;
namespace ttexts = tovira_app_server::turn::texts;
using Json = tovira::platform::json::Json;
using tovira::testing::tool_stream;

class BrowserTurn : public ::testing::Test {
 protected:
  runtime_test::Harness t;
  std::shared_ptr<browser_test::Host> host = std::make_shared<browser_test::Host>();
  std::string session;
  int turns = 0;

  void SetUp() override {
    tovira_app_server::runtime::Runtime with = std::move(t.runtime()).builder().with_browser(host);
    t.runtime() = with;
    t.runtime().set_desktop(true);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
  }
  void TearDown() override {
    host->hold = false;
    t.runtime().turns().interrupt_all();
  }
  void start(const std::string& policy) {
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", policy}};
    auto r = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
    session = r["result"]["sessionId"];
  }
  void turn(const std::string& tool, const std::string& args) {
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream(tool, args)));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    auto r = t.turn_start(session, "r" + std::to_string(++turns), "use the browser");
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  Json event(const std::string& method, std::size_t n = 0) {
    EXPECT_TRUE(t.wait_for(method, n + 1)) << method;
    std::size_t seen = 0;
    for (const auto& e : t.events())
      if (e.value("method", "") == method && seen++ == n) return e;
    return Json();
  }
  void answer(const Json& request, bool approved) {
    t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"approved", approved}}}})));
  }
  // The tool result the model read after the turn's `n`-th completion.
  std::string tool_result(std::size_t completed = 1) {
    EXPECT_TRUE(t.wait_for("turn/completed", completed, 60));
    auto calls = t.models.calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      auto body = it->json();
      std::optional<std::string> last;
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool")
          last = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      if (last) return *last;
    }
    return "";
  }
  // The tool names of the model's first request, in order.
  std::vector<std::string> offered() {
    std::vector<std::string> names;
    auto calls = t.models.calls();
    if (calls.empty()) return names;
    Json body = calls.front().json();
    for (const auto& d : body["tools"]) names.push_back(d["function"]["name"]);
    return names;
  }
  std::vector<std::string> offered_browser() {
    std::vector<std::string> names;
    for (auto& name : offered())
      if (name.starts_with("browser_")) names.push_back(name);
    return names;
  }
};

TEST_F(BrowserTurn, ANavigationIsAskedWithItsAddressThenRunThroughTheHost) {
  start("on-write");
  turn("browser_navigate", R"({"url":" https://example.com/path "})");
  Json req = event("approval/request");
  EXPECT_EQ(req["params"]["title"], ttexts::kBrowserTitle);
  EXPECT_EQ(req["params"]["detail"], "打开 https://example.com/path");
  answer(req, true);
  EXPECT_EQ(tool_result(), "Page: https://example.com/path");
  // Offered: the whole catalog but the tab tools (no extension), before the general tools
  // that follow them.
  auto names = offered_browser();
  ASSERT_EQ(names.size(), 14u);
  EXPECT_EQ(names.front(), "browser_snapshot");
  EXPECT_EQ(names.back(), "browser_batch");
  auto all = offered();
  auto first_browser = std::find(all.begin(), all.end(), "browser_snapshot");
  auto read_output = std::find(all.begin(), all.end(), "read_tool_output");
  EXPECT_LT(first_browser, read_output);
}

TEST_F(BrowserTurn, ReadsAndQuietActionsRunWithoutAsking) {
  start("on-write");
  // A snapshot without a page is the host's own sentence, passed on.
  turn("browser_snapshot", "not even json");
  EXPECT_EQ(tool_result(1), "错误：请先打开一个网页");
  host->pages[session] = "https://example.com/";
  turn("browser_key", R"({"key":"tab"})");
  EXPECT_EQ(tool_result(2), "Page: https://example.com/");
  turn("browser_click", R"({"index":3})");
  EXPECT_EQ(tool_result(3), "Page: https://example.com/");
  EXPECT_EQ(t.count("approval/request"), 0u);
  // Enter and a submitting type ask under on-write.
  turn("browser_key", R"({"key":"Enter"})");
  Json req = event("approval/request");
  EXPECT_EQ(req["params"]["detail"], "在网页中按 Enter");
  answer(req, false);
  EXPECT_EQ(tool_result(4), std::string("错误：") + ttexts::kBrowserDeclined);
  EXPECT_EQ(host->actions, 3);
}

TEST_F(BrowserTurn, PolicyShapesTheOfferAndTheAnswer) {
  // Under "never" only reading tools are offered; a change is declined without asking, a
  // read still runs.
  start("never");
  host->pages[session] = "https://example.com/";
  turn("browser_navigate", R"({"url":"https://example.com/"})");
  EXPECT_NE(tool_result(1).find(ttexts::kBrowserDeclined), std::string::npos);
  EXPECT_EQ(offered_browser(), (std::vector<std::string>{"browser_snapshot", "browser_extract", "browser_screenshot",
                                                         "browser_wait", "browser_verify"}));
  turn("browser_wait", R"({"kind":"url_contains","value":"example"})");
  EXPECT_EQ(tool_result(2), "Page: https://example.com/");
  EXPECT_EQ(t.count("approval/request"), 0u);
  EXPECT_EQ(host->actions, 1);
}

TEST_F(BrowserTurn, BypassAsksNothingAndAlwaysAsksEveryChange) {
  start("bypass");
  turn("browser_navigate", R"({"url":"https://example.com/"})");
  EXPECT_EQ(tool_result(1), "Page: https://example.com/");
  EXPECT_EQ(t.count("approval/request"), 0u);
  start("always");
  host->pages[session] = "https://example.com/";
  turn("browser_scroll", R"({"dy":-300})");
  Json req = event("approval/request");
  EXPECT_EQ(req["params"]["detail"], "滚动 -300 像素");
  answer(req, true);
  EXPECT_EQ(tool_result(2), "Page: https://example.com/");
}

TEST_F(BrowserTurn, ADisabledOrMissingHostRefusesAndOffersNothing) {
  host->on = false;
  start("on-write");
  turn("browser_snapshot", "{}");
  EXPECT_EQ(tool_result(), std::string("错误：") + ttexts::kBrowserDisabled);
  EXPECT_TRUE(offered_browser().empty());
  EXPECT_EQ(host->actions, 0);
  // A parse failure is the parser's sentence, before the host is asked.
  host->on = true;
  turn("browser_click", R"({"index":0})");
  EXPECT_EQ(tool_result(2), "错误：请输入最新页面快照中的元素编号");
}

TEST_F(BrowserTurn, ExtensionAndCaptureWidenTheCatalog) {
  host->extension = true;
  start("on-write");
  turn("browser_tabs", "{}");
  tool_result();
  auto names = offered_browser();
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(names[2], "browser_tabs");
  EXPECT_EQ(names[3], "browser_use_tab");
}

TEST_F(BrowserTurn, AScreenshotReachesTheModelAsAnImage) {
  // A real PNG, so the preview can be made.
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = 6;
  img.height = 4;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img), 120);
  std::size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
  host->picture.resize(size);
  ASSERT_TRUE(png_image_write_to_memory(&img, host->picture.data(), &size, 0, px.data(), 0, nullptr));
  start("on-write");
  host->pages[session] = "https://example.com/";
  turn("browser_screenshot", "{}");
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  EXPECT_EQ(host->captures, 1);
  EXPECT_EQ(host->actions, 0);
  // The model's next request carries the picture.
  auto calls = t.models.calls();
  ASSERT_GE(calls.size(), 2u);
  std::string body = calls[1].json().dump();
  EXPECT_NE(body.find("data:image/"), std::string::npos) << body.substr(body.find("\"role\":\"tool\""), 1500);
}

TEST_F(BrowserTurn, AnInterruptedActionClosesTheSessionsBrowser) {
  host->hold = true;
  start("bypass");
  turn("browser_navigate", R"({"url":"https://example.com/slow"})");
  for (int i = 0; i < 500 && host->waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(host->waiting, 1);
  t.runtime().turns().interrupt_all();
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  for (int i = 0; i < 500 && host->closed_sessions().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host->closed_sessions(), std::vector<std::string>{session});
  EXPECT_FALSE(host->pages.contains(session));
}

TEST_F(BrowserTurn, DeletingASessionClosesItsBrowser) {
  start("on-write");
  auto r = t.send(R"({"jsonrpc":"2.0","id":7,"method":"session/delete","params":{"sessionId":")" + session + R"("}})");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(host->closed_sessions(), std::vector<std::string>{session});
}

}  // namespace
