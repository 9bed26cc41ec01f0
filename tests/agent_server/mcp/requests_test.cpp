// The page's MCP requests through the runtime, and the mount of many slow servers under the
// turn's shared deadline.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/secrets.hpp"
#include "agent_server/mcp/texts.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"
#include "tests/agent_server/mcp/support.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/request.hpp"

namespace {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace mcp = tovira_app_server::mcp;
namespace texts = tovira_app_server::mcp::texts;
using mcp_test::Json;

// Each test gets its own home directory and runtime, with the server file placed directly in that
// home. The destructor body stops the executor before any member is destroyed; the members then go
// in reverse order, runtime_ first, so what it refers to outlives it.
class McpRequests : public ::testing::Test {
 protected:
  McpRequests()
      : rt_(2, 2),
        runtime_(tovira_app_server::runtime::Runtime::create(home_.path(), std::nullopt)
                     .builder()
                     .with_executor(rt_)
                     .with_mcp_config(home_.path() / mcp::kFileName)) {}
  ~McpRequests() override { rt_.shutdown(); }

  // Wraps the parameters in a JSON-RPC frame and passes it through the runtime as text, so
  // decoding and dispatch are covered too. The id is fixed at 7, which is enough because one
  // request is answered before the next is sent.
  Json ask(const std::string& method, Json params) {
    Json frame = Json::object({{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", std::move(params)}});
    return tovira::testing::answer_frame(runtime_, json::dump(frame), &rt_);
  }

  // Declaration order matters: the constructor hands rt_ and home_.path() to the builder of
  // runtime_, so both must be initialised before it.
  async::Runtime rt_;
  tovira::testing::TempHome home_;
  tovira_app_server::runtime::Runtime runtime_;
};

TEST_F(McpRequests, WriteReadAndProbeKeepSecretsOffThePage) {
  Json row = mcp_test::raw_row("raw", "plain", home_.path() / "raw.log", "Raw");
  // The secret enters in plain text here, as a page would send it. Its unusual wording lets the
  // searches below prove that it appears neither in the file nor in the answer to a read.
  row["env"]["RAW_SECRET_TOKEN"] = "value-never-shown";
  Json written = ask("mcp/write", Json::object({{"servers", Json::array({row})}}));
  ASSERT_TRUE(written.contains("result")) << written.dump();
  // Even the answer to the write that carried the secret shows the marker in its place.
  EXPECT_EQ(written["result"]["servers"][0]["env"]["RAW_SECRET_TOKEN"], mcp::kKeptSecret);
  std::string file = mcp_test::read_file(home_.path() / mcp::kFileName);
  EXPECT_EQ(file.find("value-never-shown"), std::string::npos);
  // The absence of the plain value could also mean that it was dropped; the sealed prefix shows
  // that something was stored for it.
  EXPECT_NE(file.find("enc:v1:"), std::string::npos);

  Json read = ask("mcp/read", Json::object());
  // From here on the test works with the row as the page knows it, holding the marker and no
  // secret.
  Json page_row = read["result"]["servers"][0];
  EXPECT_EQ(page_row["env"]["RAW_SECRET_TOKEN"], mcp::kKeptSecret);
  EXPECT_EQ(read.dump().find("value-never-shown"), std::string::npos);

  // The probe accepts a row whose secret is only the marker, so the page need not ask for the
  // value again.
  Json probe = ask("mcp/probe", Json::object({{"server", page_row}}));
  EXPECT_EQ(probe["result"]["ok"], true) << probe.dump();
  EXPECT_EQ(probe["result"]["tools"].size(), 6u);
  // Only the type is checked, since the duration differs from run to run.
  EXPECT_TRUE(probe["result"]["durationMs"].is_number_integer());

  Json gone = page_row;
  // A server that cannot start is a normal result with ok false and a text, not a JSON-RPC error.
  // The rest of the row stays as it was, so the missing command is the only difference from the
  // probe above.
  gone["command"] = "no-such-program-for-mcp";
  Json failed = ask("mcp/probe", Json::object({{"server", gone}}));
  EXPECT_EQ(failed["result"]["ok"], false);
  EXPECT_EQ(failed["result"]["error"], texts::kCommandNotFound);

  // Resending the page's rows changes nothing stored.
  ASSERT_TRUE(ask("mcp/write", Json::object({{"servers", Json::array({page_row})}})).contains("result"));
  // The comparison covers the whole file text, so even the sealed value must come back character
  // for character.
  EXPECT_EQ(mcp_test::read_file(home_.path() / mcp::kFileName), file);
  // Two rows with one id refuse the whole request. The file is compared again afterwards because a
  // refused write must leave the earlier rows in place.
  Json dup = ask("mcp/write", Json::object({{"servers", Json::array({row, row})}}));
  EXPECT_EQ(dup["error"]["message"], texts::kIdDuplicate);
  EXPECT_EQ(mcp_test::read_file(home_.path() / mcp::kFileName), file);
}

TEST_F(McpRequests, TenSlowServersShareTheMountDeadline) {
  Json rows = Json::array();
  // The ids run from slow0 to slow9, so the rows pass the duplicate check, while all ten share one
  // log file.
  for (int i = 0; i < 10; ++i)
    rows.push_back(mcp_test::raw_row("slow" + std::to_string(i), "slow7", home_.path() / "slow.log"));
  auto config = runtime_.stores().mcp_config();
  // Rows go straight to the store here, without the page's request path, because only the mount is
  // under test.
  ASSERT_TRUE(config->write(rows));
  auto started = std::chrono::steady_clock::now();
  // The clock covers the whole mount, which returns normally even when some servers did not start;
  // their state is then read from failures().
  auto mounted = rt_.block_on(config->mount("session-1", Json()));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(15));
  int connected = 0, timed_out = 0;
  // Despite its name, failures() also lists servers that connected, with an empty status. Any
  // other error text would raise neither counter, so the expected 8 and 2 account for all ten
  // servers.
  for (const auto& [name, status] : mounted->failures()) {
    if (status.empty()) ++connected;
    if (status == texts::kStartTimedOut) ++timed_out;
  }
  EXPECT_EQ(connected, 8);
  EXPECT_EQ(timed_out, 2);
}

// A runtime the host gave no server file answers the page's three requests as invalid
// parameters with its own text, through the request table the page reaches.
TEST(McpWithoutConfiguration, PageRequestsAreRefusedAsNotConfigured) {
  async::Runtime rt(2, 2);
  tovira::testing::TempHome home;
  tovira_app_server::runtime::Runtime runtime =
      tovira_app_server::runtime::Runtime::create(home.path(), std::nullopt).builder().with_executor(rt);
  // Without with_mcp_config the store is a null pointer, so code that uses it has to test for that
  // first.
  EXPECT_EQ(runtime.stores().mcp_config(), nullptr);
  for (const char* method : {"mcp/read", "mcp/write", "mcp/probe"}) {
    SCOPED_TRACE(method);
    std::string frame = std::string(R"({"jsonrpc":"2.0","id":3,"method":")") + method + R"(","params":{}})";
    // Dispatch answers in one of two ways: a response that is ready at once, or a deferred task
    // that must be run on the executor. Handling both keeps the test independent of which one a
    // method uses; with neither, the answer stays null and the comparison fails.
    auto d = runtime.requests().dispatch(tovira_app_server::rpc::decode(frame));
    Json answer = d.response ? *d.response : Json();
    if (d.later) answer = rt.block_on((*d.later)(rt, {}));
    // The whole error object is compared, so an additional member would fail as well. Code -32602
    // is JSON-RPC's invalid parameters.
    EXPECT_EQ(answer.value("error", Json()),
              Json::object({{"code", -32602}, {"message", tovira_app_server::common::texts::kNoMcpConfig}}))
        << answer.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / mcp::kFileName));
  rt.shutdown();
}

// The server file lives in the configuration directory; one an earlier version left in the
// agent home moves there once, and never over a file already in the new place.
TEST(McpServerFile, ReadFromTheConfigurationDirectoryAndMovedThereOnce) {
  async::Runtime rt(2, 2);
  tovira::testing::TempHome home;
  auto config_dir = home.path() / ".config" / "tovira";
  // The old place lies inside the new one: agent-home is a subdirectory of the configuration
  // directory, and both files carry the same name.
  auto agent_home = config_dir / "agent-home";
  std::filesystem::create_directories(agent_home);
  // Every call builds a new runtime over the same directories, which stands for another start of
  // the program. The steps below change the files first and then call it again.
  auto make = [&]() -> tovira_app_server::runtime::Runtime {
    return tovira_app_server::runtime::Runtime::create(agent_home, std::nullopt)
        .builder()
        .with_executor(rt)
        .with_mcp_config(config_dir / mcp::kFileName);
  };
  auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
  // The two contents differ in id and label, so the ids that come back tell which file was read.
  // The rows are disabled, and no server is needed to read them.
  const std::string old_rows = R"([{"id":"old","label":"Old","transport":"stdio","enabled":false}])";
  const std::string new_rows = R"([{"id":"new","label":"New","transport":"stdio","enabled":false}])";

  // The documented place is read.
  write(config_dir / mcp::kFileName, new_rows);
  auto ids = [](const tovira_app_server::runtime::Runtime& r) {
    std::vector<std::string> out;
    auto rows = r.stores().mcp_config()->read().value();
    for (const Json& row : rows) out.push_back(row["id"]);
    return out;
  };
  EXPECT_EQ(ids(make()), std::vector<std::string>{"new"});

  // A file in both places: the new one wins and the old one stays where it is.
  write(agent_home / mcp::kFileName, old_rows);
  EXPECT_EQ(ids(make()), std::vector<std::string>{"new"});
  EXPECT_EQ(mcp_test::read_file(agent_home / mcp::kFileName), old_rows);
  EXPECT_EQ(mcp_test::read_file(config_dir / mcp::kFileName), new_rows);

  // Only in the old place: moved, content and mode kept, and read from the new place.
  std::filesystem::remove(config_dir / mcp::kFileName);
  // The mode is set explicitly, so the check after the move does not depend on the umask of the
  // test process.
  std::filesystem::permissions(agent_home / mcp::kFileName,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(ids(make()), std::vector<std::string>{"old"});
  EXPECT_FALSE(std::filesystem::exists(agent_home / mcp::kFileName));
  EXPECT_EQ(mcp_test::read_file(config_dir / mcp::kFileName), old_rows);
  // Masking with perms::all leaves the nine permission bits and drops set-user-id, set-group-id
  // and sticky.
  EXPECT_EQ(std::filesystem::status(config_dir / mcp::kFileName).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A link planted in the old place is not followed into the new one.
  std::filesystem::remove(config_dir / mcp::kFileName);
  // The link's target holds a valid row, so following it would give one row with id "new" instead
  // of an empty list.
  write(home.path() / "elsewhere.json", new_rows);
  std::filesystem::create_symlink(home.path() / "elsewhere.json", agent_home / mcp::kFileName);
  EXPECT_TRUE(make().stores().mcp_config()->read().value().empty());
  EXPECT_FALSE(std::filesystem::exists(config_dir / mcp::kFileName));
  rt.shutdown();
}

// A runtime given a server file in the command-line layout: the page reads its servers as
// rows, cannot overwrite the file, and a turn mounts them.
TEST(McpCommandLineLayout, ReadThroughTheRuntimeAndMounted) {
  async::Runtime rt(2, 2);
  tovira::testing::TempHome home;
  auto file = home.path() / "clients" / "mcp.json";
  std::filesystem::create_directories(file.parent_path());
  // The entry has no id, label, transport or enabled flag; the values checked below are supplied
  // when the file is read.
  Json layout = {{"mcpServers",
                  {{"scripted",
                    {{"command", "node"},
                     {"args", Json::array({(mcp_test::servers_dir() / "sdk_server.mjs").string()})},
                     {"env", {{"SERVICE_TOKEN", "tok-cli-123456"}}}}}}}};
  std::ofstream(file) << layout.dump(2);
  // The second argument of with_mcp_config selects the command-line layout for this file.
  tovira_app_server::runtime::Runtime runtime =
      tovira_app_server::runtime::Runtime::create(home.path() / "agent-home", std::nullopt)
          .builder()
          .with_executor(rt)
          .with_mcp_config(file, true);
  auto ask = [&](const std::string& method, Json params) {
    Json frame = {{"jsonrpc", "2.0"}, {"id", 4}, {"method", method}, {"params", std::move(params)}};
    auto d = runtime.requests().dispatch(tovira_app_server::rpc::decode(json::dump(frame)));
    return d.later ? rt.block_on((*d.later)(rt, {})) : (d.response ? *d.response : Json());
  };
  Json read = ask("mcp/read", Json::object());
  ASSERT_TRUE(read.contains("result")) << read.dump();
  ASSERT_EQ(read["result"]["servers"].size(), 1u);
  Json row = read["result"]["servers"][0];
  EXPECT_EQ(row["id"], "scripted");
  EXPECT_EQ(row["transport"], "stdio");
  EXPECT_EQ(row["enabled"], true);
  // The token stands in plain text in this file, yet the page still gets only the marker.
  EXPECT_EQ(row["env"]["SERVICE_TOKEN"], mcp::kKeptSecret);
  Json write = ask("mcp/write", Json::object({{"servers", Json::array()}}));
  EXPECT_EQ(write["error"]["message"], texts::kSaveFailed) << write.dump();
  // Parsed documents are compared, so indentation plays no part, and the refused write of an empty
  // list has removed nothing.
  EXPECT_EQ(json::parse(mcp_test::read_file(file)).value(), layout);

  auto mounted = rt.block_on(runtime.stores().mcp_config()->mount("s1", Json()));
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->failures(), (std::map<std::string, std::string>{{"scripted", ""}}));
  // The entry's name serves as both id and label, hence "scripted" twice; the tool is then looked
  // up by the name the model would use.
  auto tool = mounted->get(mcp::function_name("scripted", "scripted", "lookup", mcp::Redactor()));
  ASSERT_TRUE(tool);
  auto out = rt.block_on(tool->call(Json{{"word", "fig"}}, false));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, "found fig");
  // The mount is released first, then the store is closed with no particular session named, and
  // only then does the executor stop, so closing still has a running executor.
  mounted.reset();
  runtime.stores().mcp_config()->close(std::nullopt);
  rt.shutdown();
}

}  // namespace
