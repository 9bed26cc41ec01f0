// The client over a real child process: handshake, paged listing with its limits, calls
// and the ways a server can fail them.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "agent_server/mcp/connection.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/pool.hpp"
#include "agent_server/mcp/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process/process.hpp"
#include "tests/agent_server/mcp/support.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace async = tovira::platform::async;
namespace mcp = tovira_app_server::mcp;
namespace texts = tovira_app_server::mcp::texts;
using mcp_test::Json;

class McpClient : public ::testing::Test {
 protected:
  McpClient() : rt_(2, 2) {}
  ~McpClient() override { rt_.shutdown(); }

  tovira::platform::Result<std::shared_ptr<mcp::Connection>> open(const Json& row) {
    return rt_.block_on(mcp::Connection::open(rt_, mcp_test::server_of(row), nullptr));
  }
  std::filesystem::path log() const { return home_.path() / "raw.log"; }

  // Calls `tool` on a mounted copy of the connection.
  tovira::platform::Result<tovira_app_server::turn::McpCallOutput> call(std::shared_ptr<mcp::Connection> c,
                                                                        const std::string& tool, Json args) {
    mcp::Binding binding{"s", "s", std::make_shared<mcp::reuse::Slot>(), c};
    Json listed = Json::object({{"name", tool}});
    auto mounted = std::make_shared<mcp::MountedTool>(binding, listed, c->generation());
    return rt_.block_on(mounted->call(std::move(args), false));
  }

  async::Runtime rt_;
  tovira::testing::TempHome home_;
};

TEST_F(McpClient, HandshakeListsToolsAndServerNoiseIsDiscarded) {
  auto c = open(mcp_test::raw_row("raw", "plain", log()));
  ASSERT_TRUE(c) << c.error();
  auto [generation, tools] = (*c)->catalog();
  EXPECT_EQ(generation, 0u);
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0]["name"], "echo");
  auto seen = mcp_test::read_file(log());
  EXPECT_NE(seen.find("initialize\nnotifications/initialized\ntools/list\n"), std::string::npos) << seen;
  auto out = call(*c, "echo", Json::object({{"a", 1}}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, R"(echo:{"a":1})");
  EXPECT_FALSE(out->is_error);
}

TEST_F(McpClient, ListingLimits) {
  struct Case {
    const char* mode;
    std::optional<std::string> error;
    std::size_t tools;
    int requests;
  };
  const Case cases[] = {
      {"pages16", std::nullopt, 16, 16},
      {"pages17", texts::kListPaging, 0, 16},  // a 17th page is never asked for
      {"repeat-cursor", texts::kListPaging, 0, 2},
      {"duplicate", texts::kListDuplicate, 0, 2},
      {"too-many", texts::kListTooMany, 0, 3},  // 43 + 43 + 43 = 129
  };
  for (const Case& k : cases) {
    auto file = home_.path() / (std::string(k.mode) + ".log");
    auto c = open(mcp_test::raw_row("raw", k.mode, file));
    int requests = 0;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("tools/list")) ++requests;
    EXPECT_EQ(requests, k.requests) << k.mode;
    if (k.error) {
      ASSERT_FALSE(c) << k.mode;
      EXPECT_EQ(c.error(), *k.error) << k.mode;
    } else {
      ASSERT_TRUE(c) << k.mode << ": " << c.error();
      EXPECT_EQ((*c)->catalog().second.size(), k.tools) << k.mode;
    }
  }
}

TEST_F(McpClient, ServerWithoutToolsIsNeverListed) {
  auto c = open(mcp_test::raw_row("raw", "no-tools", log()));
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE((*c)->catalog().second.empty());
  EXPECT_EQ(mcp_test::count_lines(log(), "tools/list"), 0);
  EXPECT_FALSE((*c)->needs_refresh());
}

TEST_F(McpClient, RequestsOfTheServerAreRefusedByMethodName) {
  auto c = open(mcp_test::raw_row("raw", "asks", log()));
  ASSERT_TRUE(c) << c.error();
  std::string seen;
  for (int i = 0; i < 200 && seen.find("answer") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = mcp_test::read_file(log());
  }
  EXPECT_NE(seen.find(R"("error":{"code":-32601,"message":"roots/list"})"), std::string::npos) << seen;
}

TEST_F(McpClient, ChangeNoticeMakesToolsUnavailableUntilListedAgain) {
  auto c = open(mcp_test::raw_row("raw", "plain", log()));
  ASSERT_TRUE(c) << c.error();
  mcp::Binding binding{"s", "s", std::make_shared<mcp::reuse::Slot>(), *c};
  mcp::MountedTool echo(binding, Json::object({{"name", "echo"}}), 0);
  ASSERT_TRUE(call(*c, "changed", Json::object()));
  for (int i = 0; i < 100 && (*c)->generation() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*c)->generation(), 1u);
  EXPECT_EQ(echo.check_available(), std::string(texts::kCatalogChanged));
  EXPECT_TRUE((*c)->needs_refresh());
  auto refreshed = rt_.block_on((*c)->refresh());
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ((*c)->catalog().first, 1u);
  EXPECT_FALSE((*c)->needs_refresh());
}

TEST_F(McpClient, FailingCallsGiveClearErrorsAndCloseTheConnection) {
  // A server that dies mid-call, or sends an answer larger than one message may be,
  // fails the call at once; the connection is then closed and the pool opens a new one.
  for (const char* tool : {"exit", "huge_line", "big_result"}) {
    auto c = open(mcp_test::raw_row("raw", "plain", log()));
    ASSERT_TRUE(c) << c.error();
    auto started = std::chrono::steady_clock::now();
    auto out = call(*c, tool, Json::object());
    ASSERT_FALSE(out) << tool;
    EXPECT_EQ(out.error(), texts::kCallFailed) << tool;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << tool;
    EXPECT_TRUE((*c)->is_closed()) << tool;
  }
}

TEST_F(McpClient, CommandOutputIsMaskedWithEveryMountedServer) {
  Json row = mcp_test::raw_row("raw", "plain", log());
  row["env"]["RAW_API_KEY"] = "raw-key-0042";
  auto c = open(row);
  ASSERT_TRUE(c) << c.error();
  mcp::Mounted mounted(rt_);
  EXPECT_EQ(mounted.redact_command_output("raw-key-0042"), "raw-key-0042");
  mounted.add(mcp_test::server_of(row), std::make_shared<mcp::reuse::Slot>(), *c);
  EXPECT_EQ(mounted.redact_command_output("$ env\nRAW_API_KEY=raw-key-0042\nMCP_RAW_MODE=plain"),
            "$ env\nRAW_API_KEY=[REDACTED]\nMCP_RAW_MODE=plain");
}

// A stdio server starts from the allow-listed names and the row's own only, whoever runs it.
TEST(McpStdioEnvironment, OnlyAllowListedNamesAndTheRowsOwnReachTheServer) {
  ::setenv("TOVIRA_PROBE_NOT_PASSED", "x", 1);
  tovira::testing::as_each_user([] {
    async::Runtime rt(2, 2);
    tovira::testing::TempHome home;
    auto log = home.path() / "raw.log";
    auto c = rt.block_on(mcp::Connection::open(rt, mcp_test::server_of(mcp_test::raw_row("raw", "env", log)), nullptr));
    ASSERT_TRUE(c) << c.error();
    std::string seen = mcp_test::read_file(log);
    auto at = seen.find("env ");
    ASSERT_NE(at, std::string::npos) << seen;
    std::string_view names(seen.data() + at + 4, seen.find('\n', at) - at - 4);
    std::size_t count = 0;
    for (std::string_view rest = names; !rest.empty();) {
      std::string_view name = rest.substr(0, rest.find(','));
      rest = name.size() == rest.size() ? std::string_view() : rest.substr(name.size() + 1);
      ++count;
      bool allowed =
          tovira::platform::process::is_allow_listed(name) || name == "MCP_RAW_MODE" || name == "MCP_RAW_LOG";
      EXPECT_TRUE(allowed) << name;
    }
    EXPECT_GE(count, 2u) << names;  // the row's own two at least
    rt.shutdown();
  });
  ::unsetenv("TOVIRA_PROBE_NOT_PASSED");
}

TEST_F(McpClient, ReferenceFilesystemServer) {
  auto dir = home_.path() / "shared";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "hello from the file\n";
  Json row = Json::object(
      {{"id", "fs"},
       {"label", "Files"},
       {"transport", "stdio"},
       {"enabled", true},
       {"command", "node"},
       {"args",
        Json::array(
            {(mcp_test::servers_dir() / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").string(),
             dir.string()})}});
  auto c = open(row);
  ASSERT_TRUE(c) << c.error();
  auto [generation, tools] = (*c)->catalog();
  bool has_read = false;
  for (const Json& t : tools) has_read |= t["name"] == "read_text_file";
  ASSERT_TRUE(has_read);
  auto out = call(*c, "read_text_file", Json::object({{"path", (dir / "notes.txt").string()}}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->text.find("hello from the file"), std::string::npos) << out->text;
}

TEST_F(McpClient, ToolWhoseNameHoldsASecretIsNotOffered) {
  Json row = mcp_test::raw_row("raw", "plain", log());
  row["env"]["RAW_API_KEY"] = "huge_line";
  auto c = open(row);
  ASSERT_TRUE(c) << c.error();
  mcp::Mounted mounted(rt_);
  mounted.add(mcp_test::server_of(row), std::make_shared<mcp::reuse::Slot>(), *c);
  EXPECT_EQ(mounted.tool_count(), 5u);
  EXPECT_EQ(mounted.get(mcp::function_name("raw", "raw", "huge_line", (*c)->redactor())), nullptr);
  EXPECT_NE(mounted.get(mcp::function_name("raw", "raw", "echo", (*c)->redactor())), nullptr);
}

TEST_F(McpClient, CommandRunsWithoutAShell) {
  auto marker = home_.path() / "made-by-shell";
  Json row = Json::object({{"id", "x"},
                           {"label", "x"},
                           {"transport", "stdio"},
                           {"enabled", true},
                           {"command", "  true; touch " + marker.string() + "  "},
                           {"args", Json::array()}});
  auto c = open(row);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), texts::kCommandNotFound);
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto plain = home_.path() / "not-a-program";
  std::ofstream(plain) << "data\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string command;
    const char* error;
  };
  for (const Case& k : {Case{"   ", texts::kCommandEmpty}, Case{plain.string(), texts::kCommandDenied},
                        Case{"/bin/true", texts::kStdioHandshake}}) {
    row["command"] = k.command;
    auto failed = open(row);
    ASSERT_FALSE(failed) << k.command;
    EXPECT_EQ(failed.error(), k.error) << k.command;
  }
}

// A server that fails its handshake is reported with the last lines of its error output,
// masked and bounded, so a typo in the row can be found; a quiet one with the bare text.
TEST_F(McpClient, FailedHandshakeShowsTheEndOfTheServersErrorOutput) {
  const std::string token = "tok-live-4471-secret";
  struct Case {
    const char* name;
    Json command;  // the program, then its arguments
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"a script path with a typo", Json::array({"node", "/nowhere/servr.mjs"}), {"Cannot find module"}, {}},
      {"a credential in what it says",
       Json::array({"/bin/sh", "-c", "echo \"login with $API_TOKEN refused\" >&2; exit 2"}),
       {"login with [REDACTED] refused"},
       {token}},
      {"more lines than are kept",
       Json::array({"/bin/sh", "-c", "for i in $(seq 1 100); do echo \"line $i\" >&2; done; exit 1"}),
       {"line 85\nline 86", "line 100"},
       {"line 84\n"}},
      {"megabytes of output, colours and a line without end",
       Json::array({"/bin/sh", "-c",
                    "head -c 5000000 /dev/zero | tr '\\0' 'z' >&2; printf '\\n\\033[31mred words\\033[0m\\n' >&2; "
                    "head -c 3000 /dev/zero | tr '\\0' 'q' >&2; exit 1"}),
       {"red words", "qqq…"},
       {"\x1b", "zzzz"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Json args = k.command;
    std::string program = args[0];
    args.erase(0);
    Json row = Json::object({{"id", "typo"},
                             {"label", "Typo"},
                             {"transport", "stdio"},
                             {"enabled", true},
                             {"command", program},
                             {"args", args},
                             {"env", Json::object({{"API_TOKEN", token}})}});
    auto failed = open(row);
    ASSERT_FALSE(failed);
    const std::string& message = failed.error().message;
    EXPECT_TRUE(message.starts_with(std::string(texts::kStdioHandshake) + "\n")) << message;
    EXPECT_LT(message.size(), 2500u);
    for (const auto& part : k.contains) EXPECT_NE(message.find(part), std::string::npos) << part << "\n" << message;
    for (const auto& part : k.absent) EXPECT_EQ(message.find(part), std::string::npos) << part << "\n" << message;
  }
}

// The runtime's shutdown ends a session still open, and its server with it: nothing is left
// waiting on the session's channels, nor running with its pipes open.
TEST_F(McpClient, ShuttingTheRuntimeDownEndsAnOpenSessionsServer) {
  auto c = open(mcp_test::raw_row("raw", "pid", log()));
  ASSERT_TRUE(c) << c.error();
  pid_t pid = 0;
  std::istringstream lines(mcp_test::read_file(log()));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("pid ")) pid = std::stoi(line.substr(4));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, 0), 0);
  rt_.shutdown();
  // Killed and reaped: a zombie would still answer kill(pid, 0).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the server " << pid << " outlived the runtime";
}

TEST_F(McpClient, ServerThatNeverAnswersTimesOut) {
  auto started = std::chrono::steady_clock::now();
  auto c = open(mcp_test::raw_row("raw", "silent", log()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), texts::kStartTimedOut);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, mcp::kOpenTimeout);
  EXPECT_LT(took, mcp::kOpenTimeout + std::chrono::seconds(3));
}

}  // namespace
