// MCP servers in the real window, against a real MCP server (the SDK's, over stdio): the
// settings show the state the server has and its tools (name, description, the read-only
// mark), again after the page reloads; a turn's call of one of its tools is titled with the
// server's name and the tool's, not the mounted name with its hash.
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/redactor.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

std::string body_text(WebDriverPage& page) { return run(page, "return document.body.innerText;").dump(); }

// The saved server, as the settings would have written it.
void save_server(const std::filesystem::path& home) {
  auto dir = home / ".config" / "tovira";
  std::filesystem::create_directories(dir);
  OrderedJson row = {
      {"id", "sdk-1"},
      {"label", "Scripted Server"},
      {"transport", "stdio"},
      {"enabled", true},
      {"command", "node"},
      {"args", OrderedJson::array({std::string(TOVIRA_SOURCE_DIR) + "/tests/support/mcp/sdk_server.mjs"})},
      {"env", OrderedJson::object()}};
  std::ofstream(dir / "mcp-servers.json") << OrderedJson::array({row}).dump();
}

constexpr const char* kStatus = "$('.mcp-server .kv')?.textContent";

void open_mcp_settings(WebDriverPage& page) {
  click(page, "Preferences");
  ASSERT_TRUE(wait_true(page, "$('section.mcp-servers .mcp-server')", 15s)) << body_text(page);
  ASSERT_TRUE(wait_true(page, std::string(kStatus) + ".startsWith('Connected · 2 tools')", 30s))
      << run(page, std::string("return ") + kStatus + ";").dump();
}

TEST(McpWindow, TheServersStateAndToolsComeFromTheServerAndTitleItsCalls) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  save_server(home.path());
  tovira::testing::ScriptedModelServer models;
  const std::string lookup =
      tovira_app_server::mcp::function_name("sdk-1", "Scripted Server", "lookup", tovira_app_server::mcp::Redactor());
  models.push(ScriptedReply::sse(tool_call_stream(lookup, {{"word", "kiwi"}}, "call_lookup")));
  models.push(slow({"Found."}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  add_service(page, "Scripted", models.base_url() + "/v1");

  ASSERT_NO_FATAL_FAILURE(open_mcp_settings(page));
  run(page, "const t = $('.mcp-server .mcp-tools'); t.open = true; t.scrollIntoView({block: 'center'}); return true;");
  auto tools = run(page,
                   "return $$('.mcp-server .mcp-tools li').map((li) => [li.querySelector('code').textContent,"
                   " li.querySelector('.tag')?.textContent ?? '', li.querySelector('p')?.textContent ?? '']);");
  EXPECT_EQ(tools, OrderedJson::parse(R"([["lookup","Read-only","Looks a word up"],)"
                                      R"(["reveal","","Tells what the server was started with"]])"))
      << tools.dump();
  screenshot(desktop, "mcp-tools");

  // A reload is a new page: it asks the server again rather than saying "Not connected yet".
  run(page, "location.reload(); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && button('Preferences')", 20s));
  ASSERT_NO_FATAL_FAILURE(open_mcp_settings(page));

  click(page, "Chat");
  click(page, "New session");
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "look kiwi up");
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Found.'))", 30s))
      << body_text(page);
  ASSERT_TRUE(wait_true(page, "$('.fold.tool .tool-name')?.textContent === 'Scripted Server · lookup'", 15s))
      << run(page, "return $('.fold.tool .tool-name')?.outerHTML;").dump();
  EXPECT_EQ(run(page, "return $('.fold.tool .tool-name').getAttribute('title');"), lookup);
  EXPECT_EQ(run(page, "return $('.fold.tool').textContent.includes('_' + " +
                          OrderedJson(lookup.substr(lookup.size() - 12)).dump() + ");"),
            false);
}

}  // namespace
