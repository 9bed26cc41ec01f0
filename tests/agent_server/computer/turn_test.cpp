// Computer tools in real turns: frames through Runtime::dispatch, the model on the scripted
// server, the host stand-in answering as the desktop would.
#include <png.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "agent_server/computer/texts.hpp"
#include "agent_server/runtime/texts.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "tests/agent_server/computer/host.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/model_streams.hpp"

namespace {

using runtime_test::chat_answer;
namespace json = tovira::platform::json;
namespace ctexts = tovira_app_server::computer::texts;
namespace ttexts = tovira_app_server::turn::texts;
using computer_test::Json;

using tovira::testing::tool_stream;

class ComputerTurn : public ::testing::Test {
 protected:
  runtime_test::Harness t;
  std::shared_ptr<computer_test::Host> host = std::make_shared<computer_test::Host>();
  std::string session;

  void SetUp() override {
    tovira_app_server::runtime::Runtime with = std::move(t.runtime()).builder().with_computer(host);
    t.runtime() = with;
    t.runtime().set_desktop(true);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
  }
  void TearDown() override { t.runtime().turns().interrupt_all(); }
  Json call(const std::string& method, const Json& params) {
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}, {"params", params}})));
    return d.response ? *d.response : Json();
  }
  void switch_on(bool on) {
    Json r = call("plugin/toggle", {{"uuid", ctexts::kPluginUuid}, {"enabled", on}});
    ASSERT_EQ(r["result"]["ok"], true) << r.dump();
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
    auto r = t.turn_start(session, "r1", "look at my desktop");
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
  std::string tool_result() {
    EXPECT_TRUE(t.wait_for("turn/completed", 1, 60));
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
  std::vector<std::string> offered_computer_tools() {
    std::vector<std::string> names;
    auto calls = t.models.calls();
    if (calls.empty()) return names;
    Json body = calls.front().json();
    for (const auto& d : body["tools"]) {
      std::string name = d["function"]["name"];
      if (name.starts_with("computer_")) names.push_back(name);
    }
    return names;
  }
};

TEST_F(ComputerTurn, ListingIsAskedThenRunThroughTheHost) {
  switch_on(true);
  start("bypass");
  turn("computer_list_windows", R"({"app":"xterm"})");
  Json req = event("approval/request");
  EXPECT_EQ(req["params"]["title"], ttexts::kComputerReadTitle);
  EXPECT_EQ(req["params"]["detail"], "读取 xterm 的窗口列表");
  Json status = t.runtime().desktop_services().computer_status();
  EXPECT_EQ(status["active"]["action"], "list_windows");
  EXPECT_EQ(status["active"]["phase"], "awaitingApproval");
  EXPECT_EQ(status["active"]["sessionId"], session);
  answer(req, true);
  EXPECT_EQ(tool_result(), R"({"session":")" + session + R"(","action":"list_windows"})");
  EXPECT_EQ(offered_computer_tools().size(), 12u);
  EXPECT_TRUE(t.runtime().desktop_services().computer_status()["active"].is_null());
}

TEST_F(ComputerTurn, RefusalsByPolicyAnswerAndSwitch) {
  // Switched off: the tools are not offered and a call is refused without asking.
  start("on-write");
  turn("computer_list_windows", "{}");
  EXPECT_EQ(tool_result(), std::string("错误：") + ctexts::kDisabled);
  EXPECT_TRUE(offered_computer_tools().empty());
  EXPECT_EQ(t.count("approval/request"), 0u);
}

TEST_F(ComputerTurn, NeverDeclinesWithoutAsking) {
  switch_on(true);
  start("never");
  turn("computer_click", R"({"pid":4,"window_id":9,"x":1,"y":2})");
  std::string result = tool_result();
  EXPECT_NE(result.find(ttexts::kComputerActDeclined), std::string::npos) << result;
  EXPECT_EQ(t.count("approval/request"), 0u);
  EXPECT_EQ(host->calls, 0);
  EXPECT_TRUE(offered_computer_tools().empty());
}

TEST_F(ComputerTurn, StopInterruptsTheTurnThatUsesTheComputer) {
  switch_on(true);
  start("on-write");
  turn("computer_press_key", R"({"pid":4,"window_id":9,"key":"a"})");
  Json req = event("approval/request");
  EXPECT_EQ(req["params"]["title"], ttexts::kComputerActTitle);
  auto stopped = t.runtime().desktop_services().control_computer("stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::vector<std::string>{session});
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  EXPECT_EQ(host->calls, 0);
  EXPECT_EQ(t.runtime().desktop_services().computer_status()["mode"], "stopped");
  EXPECT_EQ(t.runtime().desktop_services().control_computer("Pause").error(),
            tovira_app_server::runtime::texts::kBadComputerWord);
  ASSERT_TRUE(t.runtime().desktop_services().control_computer("resume"));
  EXPECT_EQ(t.runtime().desktop_services().computer_status()["mode"], "ready");
}

// A main model that takes no images reads the vision model's description of a window
// capture; without a vision model the call ends before anything is captured.
TEST_F(ComputerTurn, ACaptureForAModelWithoutImagesIsDescribedByTheVisionModel) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = 6;
  img.height = 4;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img), 200);
  std::size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
  host->picture.resize(size);
  ASSERT_TRUE(png_image_write_to_memory(&img, host->picture.data(), &size, 0, px.data(), 0, nullptr));

  switch_on(true);
  auto text_only = [&] {
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "bypass"},
        {"modelSeesImages", false}};
    session = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) +
                     "}")["result"]["sessionId"];
  };
  const std::string args = R"({"pid":4,"window_id":9,"include_screenshot":true})";

  text_only();
  turn("computer_get_window_state", args);
  answer(event("approval/request"), true);
  EXPECT_EQ(tool_result(), std::string("错误：") + tovira_app_server::turn::texts::kImageNeedsVision);
  EXPECT_EQ(host->captures, 0);

  tovira::testing::ScriptedModelServer eye;
  Json created = call("provider/create", {{"name", "eye"},
                                          {"type", "openai-compatible"},
                                          {"baseUrl", eye.base_url() + "/v1"},
                                          {"apiProtocol", "chat-completions"},
                                          {"apiKey", "sk-eye"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  t.runtime().desktop_services().set_desktop_roles(
      Json{{"vision", {{"providerId", created["result"]["id"]}, {"model", "eye-model"}}}});
  eye.push(tovira::testing::ScriptedReply::sse(chat_answer("A terminal with a prompt.")));
  text_only();
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("computer_get_window_state", args)));
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  ASSERT_TRUE(t.turn_start(session, "r2", "look again").contains("result"));
  answer(event("approval/request", 1), true);
  ASSERT_TRUE(t.wait_for("turn/completed", 2, 60));
  EXPECT_EQ(host->captures, 1);
  ASSERT_EQ(eye.calls().size(), 1u);
  EXPECT_NE(json::dump(eye.calls()[0].json()).find("data:image/jpeg;base64,"), std::string::npos);
  Json last = t.models.calls().back().json();
  std::string result;
  for (const auto& m : last["messages"])
    if (m.value("role", "") == "tool") result = m["content"].is_string() ? m["content"].get<std::string>() : "";
  EXPECT_TRUE(
      result.starts_with(R"({"session":")" + session + R"(","action":"get_window_state"})" + "\n已读取 桌面窗口截图（"))
      << result;
  EXPECT_TRUE(result.ends_with("A terminal with a prompt.")) << result;
  EXPECT_EQ(json::dump(last).find("image_url"), std::string::npos);
}

TEST_F(ComputerTurn, PluginRequestsAnswerForTheBuiltInPlugin) {
  // The built-in plugins are listed together: e-mail first, then computer use.
  Json list = call("plugin/list", Json::object());
  ASSERT_EQ(list["result"]["plugins"].size(), 2u);
  EXPECT_EQ(list["result"]["plugins"][0]["pluginId"], "tovira.email");
  EXPECT_EQ(list["result"]["plugins"][1]["uuid"], ctexts::kPluginUuid);
  EXPECT_EQ(list["result"]["plugins"][1]["enabled"], false);
  EXPECT_EQ(call("plugin/contributions", Json::object())["result"]["computerUse"], false);
  switch_on(true);
  EXPECT_EQ(call("plugin/contributions", Json::object())["result"]["computerUse"], true);
  EXPECT_EQ(call("plugin/config", {{"uuid", ctexts::kPluginUuid}})["result"]["fields"], Json::array());
  EXPECT_EQ(call("plugin/list", Json::object())["result"]["plugins"][1]["enabled"], true);
}

TEST_F(ComputerTurn, ThePluginListShowsEmailThenTheChannelsThenComputerUse) {
  auto with = tovira_app_server::runtime::Runtime(t.runtime())
                  .builder()
                  .with_attachment_root(t.h.temp().path() / "attachments")
                  .with_desktop_channels();
  ASSERT_FALSE(with.failure) << *with.failure;
  t.runtime() = std::move(with.runtime);
  Json list = call("plugin/list", Json::object());
  ASSERT_TRUE(list.contains("result")) << list.dump();
  std::vector<std::string> ids;
  for (const Json& p : list["result"]["plugins"]) ids.push_back(p.value("pluginId", p.value("uuid", "")));
  ASSERT_EQ(ids.size(), 7u) << list.dump();
  EXPECT_EQ(ids.front(), "tovira.email");
  for (std::size_t i = 1; i < 6; ++i) EXPECT_TRUE(list["result"]["plugins"][i].contains("connections")) << ids[i];
  EXPECT_EQ(list["result"]["plugins"][6]["uuid"], ctexts::kPluginUuid);
}

}  // namespace
