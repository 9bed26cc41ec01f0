// Code Mode turns of a desktop session with the browser and computer use: their tools are
// folded into the catalog with the other tools of the session, and a cell calls them through
// the same path (approval included) as the model's own calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent_server/computer/texts.hpp"
#include "tests/agent_server/browser/host.hpp"
#include "tests/agent_server/code_bridge/fixture.hpp"
#include "tests/agent_server/computer/host.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using bridge_test::worker_path;
using runtime_test::chat_answer;
using tovira::testing::ScriptedReply;
using tovira::testing::tool_stream;
namespace json = tovira::platform::json;
namespace ctexts = tovira_app_server::computer::texts;
using Json = tovira::platform::json::Json;

class DeviceCells : public ::testing::Test {
 protected:
  runtime_test::Harness t;
  std::shared_ptr<browser_test::Host> browser = std::make_shared<browser_test::Host>();
  std::shared_ptr<computer_test::Host> computer = std::make_shared<computer_test::Host>();
  std::string session;

  void SetUp() override {
    tovira_app_server::runtime::Runtime with =
        std::move(t.runtime()).builder().with_browser(browser).with_computer(computer).with_code_worker(worker_path());
    t.runtime() = with;
    t.runtime().set_desktop(true);
    t.runtime().desktop_services().set_desktop_chat_preferences(true, false);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
    Json on = call("plugin/toggle", {{"uuid", ctexts::kPluginUuid}, {"enabled", true}});
    ASSERT_EQ(on["result"]["ok"], true) << on.dump();
    session = t.start_session();
  }
  void TearDown() override {
    browser->hold = false;
    t.runtime().turns().interrupt_all();
  }
  Json call(const std::string& method, const Json& params) {
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}, {"params", params}})));
    return d.response ? *d.response : Json();
  }
  // Runs one exec call with `code` and answers every approval the turn asks with yes.
  std::string exec(const std::string& code, std::size_t approvals = 0) {
    Json args = Json::object({{"title", "devices"}, {"code", code}});
    t.models.push(ScriptedReply::sse(tool_stream("call_1", "exec", json::dump(args))));
    t.models.push(ScriptedReply::sse(chat_answer("done")));
    EXPECT_TRUE(t.turn_start(session, "r" + std::to_string(++turns_), "use the devices").contains("result"));
    for (std::size_t i = 0; i < approvals; ++i) {
      EXPECT_TRUE(t.wait_for("approval/request", seen_approvals_ + 1, 60));
      std::size_t n = 0;
      for (const auto& e : t.events())
        if (e.value("method", "") == "approval/request" && n++ == seen_approvals_)
          t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
              json::dump(Json{{"jsonrpc", "2.0"}, {"id", e["id"]}, {"result", {{"approved", true}}}})));
      ++seen_approvals_;
    }
    EXPECT_TRUE(t.wait_for("turn/completed", std::size_t(turns_), 60));
    auto calls = t.models.calls();
    return calls.empty() ? "" : calls.back().json()["messages"].back()["content"].get<std::string>();
  }
  // The tool names the turn folded into the catalog, from its first "session/toolsUpdated".
  std::vector<std::string> folded() {
    std::vector<std::string> names;
    for (const auto& e : t.events())
      if (e.value("method", "") == "session/toolsUpdated") {
        for (const auto& n : e["params"]["foldedTools"]) names.push_back(n);
        break;
      }
    return names;
  }

 private:
  int turns_ = 0;
  std::size_t seen_approvals_ = 0;
};

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(DeviceCells, ACellReadsAndDrivesTheSessionsBrowser) {
  browser->pages[session] = "https://example.com/";
  std::string result = exec(
      "const names = ALL_TOOLS.map(t => t.name);\n"
      "text(String(names.includes('browser_snapshot') && names.includes('computer_list_windows')));\n"
      "text(String(await tools.browser_snapshot({})));\n"
      "text(String(await tools.browser_navigate({url: 'https://example.org/next'})));",
      1);
  EXPECT_EQ(result, "true\nPage: https://example.com/\nPage: https://example.org/next") << result;
  EXPECT_EQ(browser->actions, 2);
  auto names = folded();
  EXPECT_TRUE(has(names, "browser_snapshot"));
  EXPECT_TRUE(has(names, "browser_navigate"));
  // The navigation asked as the model's own call does, with its address.
  std::size_t asked = 0;
  for (const auto& e : t.events())
    if (e.value("method", "") == "approval/request") ++asked;
  EXPECT_EQ(asked, 1u);
  // The model itself was offered only the script tools.
  Json first = t.models.calls().front().json();
  for (const Json& d : first["tools"])
    EXPECT_FALSE(d["function"]["name"].get<std::string>().starts_with("browser_")) << d.dump();
}

TEST_F(DeviceCells, ACellListsWindowsThroughComputerUseAfterApproval) {
  std::string result = exec("return JSON.stringify(await tools.computer_list_windows({app: 'xterm'}));", 1);
  EXPECT_EQ(result, R"({"session":")" + session + R"(","action":"list_windows"})");
  EXPECT_EQ(computer->calls, 1);
  EXPECT_TRUE(has(folded(), "computer_list_windows"));
}

}  // namespace
