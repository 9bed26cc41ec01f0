// Context usage, compaction records and the archive tool, end to end through the runtime.
#include <gtest/gtest.h>

#include <thread>

#include "agent_server/context/archive.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/context/store.hpp"
#include "agent_server/turn/tools.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/model_streams.hpp"

namespace {

namespace context = tovira_app_server::context;
using runtime_test::chat_answer;
using runtime_test::Harness;
using runtime_test::Json;
namespace json = tovira::platform::json;

Json J(const std::string& s) { return *json::parse(s); }

class ContextTest : public ::testing::Test {
 protected:
  Harness t;
  std::string sid;

  void SetUp() override { sid = t.start_session(); }

  Json context_report() {
    Json r = t.send(R"({"id":3,"method":"session/context","params":{"sessionId":")" + sid + R"("}})");
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"];
  }
  void run_turn(const std::string& text, const std::string& answer, int prompt = 10) {
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer(answer, prompt)));
    std::size_t done = t.count("turn/completed");
    Json r = t.turn_start(sid, "r" + text, text);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    ASSERT_TRUE(t.wait_for("turn/completed", done + 1));
    for (int i = 0; i < 200 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void set_messages(const Json& list) { t.h.sql("UPDATE sessions SET messages='" + json::dump(list) + "'"); }
  Json stored_messages() { return J(t.h.sql("SELECT messages FROM sessions WHERE id='" + sid + "'")); }
};

TEST_F(ContextTest, ReportsUsageAfterATurnAndCountsHistory) {
  Json before = context_report();
  EXPECT_EQ(before["model"], "m");
  EXPECT_EQ(before["apiProtocol"], "chat-completions");
  EXPECT_EQ(before["lastInputTokens"], 0);
  EXPECT_EQ(before["compactions"], 0);
  EXPECT_EQ(before["records"], Json::array());
  EXPECT_EQ(before["hasImages"], false);
  run_turn("hello", "world answer", 123456);
  Json after = context_report();
  EXPECT_EQ(after["lastInputTokens"], 123456);
  // Two more stored messages: at least 4 tokens each plus their text.
  EXPECT_GE(after["estimatedTokens"].get<uint64_t>(), before["estimatedTokens"].get<uint64_t>() + 8);
  std::vector<std::string> keys;
  for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"model", "window", "apiProtocol", "protocolSource", "serviceProfile",
                                      "estimatedTokens", "hasImages", "lastInputTokens", "compactions", "records"}));
}

TEST_F(ContextTest, UnknownSessionAndNullMessages) {
  Json r = t.send(R"({"id":3,"method":"session/context","params":{"sessionId":"nope"}})");
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_EQ(r["error"]["message"], "会话不存在");
  t.h.sql("UPDATE sessions SET messages=NULL");
  Json report = context_report();
  EXPECT_EQ(report["hasImages"], false);
}

TEST_F(ContextTest, WindowComesFromTheRouteThenItsCapabilities) {
  struct Case {
    const char* model;
    uint64_t window;
  };
  for (const Case& c : {Case{R"({"model":"m","contextWindow":0,"capabilities":{"contextWindow":128000}})", 128000},
                        Case{R"({"model":"m","contextWindow":32000,"capabilities":{"contextWindow":128000}})", 32000},
                        Case{R"({"model":"m"})", 0}}) {
    Json config = J(t.h.sql("SELECT config FROM sessions"));
    config["model"] = J(c.model);
    t.h.sql("UPDATE sessions SET config='" + json::dump(config) + "'");
    // The test route names no provider, so resolution fails and the stored reference is the route.
    EXPECT_EQ(context_report()["window"], c.window) << c.model;
  }
}

TEST_F(ContextTest, ToolsCountUnlessTheRouteTakesNone) {
  uint64_t with_tools = context_report()["estimatedTokens"];
  Json config = J(t.h.sql("SELECT config FROM sessions"));
  config["model"]["capabilities"] = Json::object({{"tools", "unsupported"}});
  t.h.sql("UPDATE sessions SET config='" + json::dump(config) + "'");
  uint64_t without = context_report()["estimatedTokens"];
  // The session's tool set (at least context_archive) is counted only when tools are offered.
  EXPECT_GT(with_tools, without + context::text_count(json::dump(context::archive_definition())) / 2);
}

// The count follows the session's own approval policy, as the tool list a turn sends does;
// the desktop's approval profile governs approvals only.
TEST_F(ContextTest, ToolsCountFollowTheSessionPolicyNotTheDesktopProfile) {
  auto set_policy = [&](const char* name) {
    t.h.sql("UPDATE sessions SET config=json_set(config,'$.approvalPolicy','" + std::string(name) + "')");
  };
  // On the desktop a session that may act also gets run_command.
  t.runtime().set_desktop(true);
  uint64_t acting = context_report()["estimatedTokens"];
  set_policy("never");
  uint64_t never = context_report()["estimatedTokens"];
  ASSERT_LT(never, acting);
  for (const char* desktop : {"on-write", "auto", "bypass", "always", "never"}) {
    ASSERT_FALSE(t.runtime().desktop_services().set_desktop_policy(desktop).has_value());
    set_policy("never");
    EXPECT_EQ(context_report()["estimatedTokens"], never) << desktop;
    set_policy("on-write");
    EXPECT_EQ(context_report()["estimatedTokens"], acting) << desktop;
  }
}

// ask_user is the one tool the desktop's profile decides: a "never" session is asked its
// questions under a desktop profile that allows them, and the count says so.
TEST_F(ContextTest, AskUserIsCountedUnderTheEffectivePolicy) {
  t.runtime().set_desktop(true);
  t.h.sql("UPDATE sessions SET config=json_set(config,'$.approvalPolicy','never')");
  uint64_t without_questions = context_report()["estimatedTokens"];
  Json init = t.send(R"({"id":2,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
  ASSERT_TRUE(init.contains("result")) << init.dump();
  EXPECT_EQ(context_report()["estimatedTokens"], without_questions);  // the session's own "never"
  ASSERT_FALSE(t.runtime().desktop_services().set_desktop_policy("bypass").has_value());
  EXPECT_GT(context_report()["estimatedTokens"], without_questions);
  ASSERT_FALSE(t.runtime().desktop_services().set_desktop_policy("never").has_value());
  EXPECT_EQ(context_report()["estimatedTokens"], without_questions);
}

TEST_F(ContextTest, SaveInputReadsTheModelAsJson) {
  // A model stored as bare text still compares as the JSON string it is.
  t.h.sql("UPDATE sessions SET config=json_set(config,'$.model','plain')");
  ASSERT_TRUE(context::save_input(t.h.agent_home(), sid, Json("plain"), 77, Json::object()));
  EXPECT_EQ(t.h.sql("SELECT json_extract(config,'$.contextUsage.input') FROM sessions"), "77\n");
  t.h.sql("UPDATE sessions SET config=json_remove(config,'$.model','$.contextUsage')");
  ASSERT_TRUE(context::save_input(t.h.agent_home(), sid, Json(), 5, Json::object()));
  EXPECT_EQ(t.h.sql("SELECT json_extract(config,'$.contextUsage.input') FROM sessions"), "5\n");
  ASSERT_TRUE(context::save_input(t.h.agent_home(), sid, Json("other"), 9, Json::object()));
  EXPECT_EQ(t.h.sql("SELECT json_extract(config,'$.contextUsage.input') FROM sessions"), "5\n");
}

// The stored model is compared as a value, however its text is written: white space, escapes
// or another spelling of a number still match; another value (as another writer leaves it, keys
// in another order included, as the ordered value compares) never does. The rest of the config
// is kept, and the recorded usage is the same however it matched.
TEST_F(ContextTest, SaveInputComparesTheStoredModelByValueWhateverItsText) {
  const Json model = J(R"({"model":"m","baseUrl":"http://x","n":1.5})");
  struct Case {
    const char* stored;  // the model member's text inside the stored config
    bool saved;
  } cases[] = {
      {R"({"model":"m","baseUrl":"http://x","n":1.5})", true},
      {R"({"baseUrl":"http://x","model":"m","n":1.5})", false},
      {R"({ "model" : "m", "baseUrl":"http:\/\/x", "n":15e-1 })", true},
      {R"({"model":"\u006d","baseUrl":"http://x","n":1.5})", true},
      {R"({"model":"m2","baseUrl":"http://x","n":1.5})", false},
      {R"({"model":"m","baseUrl":"http://x"})", false},
      {R"("m")", false},
  };
  std::string expected;  // as the first case, the stored text the model prints as, records it
  for (const auto& c : cases) {
    std::string config = std::string(R"({"title":"t",  "model":)") + c.stored + R"(,"z":[1, 2]})";
    t.h.sql("UPDATE sessions SET config='" + config + "'");
    ASSERT_TRUE(context::save_input(t.h.agent_home(), sid, model, 42, Json::object())) << c.stored;
    std::string usage = t.h.sql("SELECT config->'$.contextUsage' FROM sessions");
    if (c.saved) {
      if (expected.empty()) expected = usage;
      EXPECT_EQ(usage, expected) << c.stored;
      auto recorded = json::parse(usage);
      ASSERT_TRUE(recorded) << c.stored;
      EXPECT_EQ((*recorded)["input"], 42);
      EXPECT_EQ((*recorded)["model"], model);
    } else {
      EXPECT_EQ(usage, "\n") << c.stored;
    }
    // Only the usage member was added: the stored text around it is as it was.
    EXPECT_EQ(t.h.sql("SELECT json_remove(config,'$.contextUsage') = json('" + config + "') FROM sessions"), "1\n")
        << c.stored;
    EXPECT_EQ(t.h.sql("SELECT config->'$.model' FROM sessions"),
              t.h.sql("SELECT json('" + std::string(c.stored) + "')"))
        << c.stored;
  }
}

TEST_F(ContextTest, CompactionRecordsKeepCountAndTheLastFifty) {
  std::vector<Json> list{J(R"({"ID":"a","Role":"user","Content":"x"})")};
  for (uint64_t i = 1; i <= 51; ++i) ASSERT_TRUE(context::save_compaction(t.h.agent_home(), sid, list, 1000 + i, i));
  Json report = context_report();
  EXPECT_EQ(report["compactions"], 51);
  ASSERT_EQ(report["records"].size(), 50u);
  EXPECT_EQ(report["records"][0]["before"], 1002);
  EXPECT_EQ(report["records"][49]["after"], 51);
  EXPECT_EQ(report["lastInputTokens"], 0);
}

Json tool_message(const std::string& id, std::size_t bytes, const std::string& extra = "") {
  Json m = J(R"({"ID":")" + id + R"(","Role":"tool","ToolCallID":"c_)" + id +
             R"(","sampling":{"toolName":"read_file"})" + extra + "}");
  m["Content"] = std::string(bytes, 'x');
  return m;
}

std::string archive(Harness& t, const std::string& sid, const std::string& args) {
  auto r = context::archive(t.h.agent_home(), sid, args);
  return r ? r->text : "ERR:" + r.error().message;
}

TEST_F(ContextTest, ArchiveListsArchivesAndChangesTheNextRequest) {
  Json list = Json::array(
      {J(R"({"ID":"u1","Role":"user","Content":"read it"})"),
       J(R"({"ID":"a1","Role":"assistant","Content":"","ToolCalls":[{"id":"c_t1","name":"read_file","arguments":"{}"}]})"),
       tool_message("t1", 600), tool_message("small", 511)});
  set_messages(list);
  EXPECT_EQ(archive(t, sid, R"({"action":"list","extra":1})"),
            R"({"candidates":[{"id":"t1","tool":"read_file","bytes":600}]})");
  EXPECT_EQ(archive(t, sid, R"({"action":"archive","id":"t1","summary":")" + std::string(460, 's') + "\"}"),
            "ERR:请使用更短的摘要以减少上下文");
  EXPECT_EQ(archive(t, sid, R"({"action":"archive","id":"t1","summary":"   "})"), "ERR:摘要不能为空或超过 1000 字节");
  EXPECT_EQ(archive(t, sid, R"({"action":"archive","id":"t1"})"), "ERR:无效的上下文整理参数");
  EXPECT_EQ(archive(t, sid, R"({"action":"shrink"})"), "ERR:无效的上下文整理参数");
  t.h.sql("UPDATE sessions SET config=json_set(config,'$.contextUsage',json('{\"input\":5}'))");
  auto done = context::archive(t.h.agent_home(), sid, R"({"action":"archive","id":"t1","summary":"the file is big"})");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->changed);
  Json reply = J(done->text);
  std::string output_id = reply["output_id"];
  EXPECT_EQ(reply["archived"], "t1");
  EXPECT_EQ(t.h.sql("SELECT json_type(config,'$.contextUsage') FROM sessions"), "\n");
  EXPECT_EQ(t.h.sql("SELECT json_extract(body,'$.complete'), length(json_extract(body,'$.text')) FROM work_state "
                    "WHERE kind='tool-output:" +
                    output_id + "'"),
            "1|600\n");
  EXPECT_EQ(archive(t, sid, R"({"action":"archive","id":"t1","summary":"again"})"),
            "ERR:当前会话中没有可整理的工具结果");

  // The next model request carries the summary, not the observation.
  run_turn("next", "ok");
  auto calls = t.models.calls();
  ASSERT_FALSE(calls.empty());
  std::string body = calls.back().request.body;
  EXPECT_NE(body.find("Read output_id=" + output_id), std::string::npos);
  EXPECT_EQ(body.find(std::string(600, 'x')), std::string::npos);
}

TEST_F(ContextTest, DropPreviewsKeepsTheNewest) {
  std::string image = R"(,"outputContent":[{"type":"image","url":"x"}])";
  set_messages(
      Json::array({tool_message("p1", 10, image), tool_message("p2", 10, image), tool_message("p3", 10, image)}));
  EXPECT_EQ(archive(t, sid, R"({"action":"drop_previews","keep_recent":17})"), "ERR:最多保留最近 16 组工具图片");
  EXPECT_EQ(archive(t, sid, R"({"action":"drop_previews","other":1})"), "ERR:无效的上下文整理参数");
  EXPECT_EQ(archive(t, sid, R"({"action":"drop_previews"})"), R"({"toolPreviewsArchived":2})");
  Json stored = stored_messages();
  EXPECT_EQ(stored[0]["contextPreviewsArchived"], true);
  EXPECT_EQ(stored[1]["contextPreviewsArchived"], true);
  EXPECT_FALSE(stored[2].contains("contextPreviewsArchived"));
  auto again = context::archive(t.h.agent_home(), sid, R"({"action":"drop_previews","keep_recent":1})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, R"({"toolPreviewsArchived":0})");
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(archive(t, sid, R"(["drop_previews",0])"), R"({"toolPreviewsArchived":1})");
}

using tovira::testing::tool_stream;

// The model lists its candidates through the dispatcher and sees the reply.
TEST_F(ContextTest, ModelCallsContextArchive) {
  set_messages(Json::array({tool_message("big", 700)}));
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("call_1", "context_archive", R"({"action":"list"})")));
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  ASSERT_TRUE(t.turn_start(sid, "r1", "tidy up").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1));
  auto calls = t.models.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].request.body.find(R"({\"candidates\":[{\"id\":\"big\")"), std::string::npos)
      << calls[1].request.body;
}

TEST(ContextArchive, Definition) {
  Json d = context::archive_definition();
  EXPECT_EQ(d["name"], "context_archive");
  EXPECT_EQ(d["parameters"]["required"], Json::array({"action"}));
  EXPECT_TRUE(context::archivable(tool_message("a", 512)));
  EXPECT_FALSE(context::archivable(tool_message("a", 511)));
}

}  // namespace

TEST_F(ContextTest, CodeModeSessionsCountTheScriptTools) {
  Json plain = context_report();
  t.runtime().desktop_services().set_desktop_chat_preferences(true, false);
  Json code = context_report();
  // A fresh session holds no history: the estimate is the offered tool list alone.
  Json offered = tovira_app_server::turn::code_mode_definitions();
  std::vector<std::string> names;
  for (const Json& d : offered) names.push_back(d["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"exec", "wait", "tool_search", "tool_describe", "read_tool_output",
                                             "context_archive"}));
  EXPECT_EQ(code["estimatedTokens"], tovira_app_server::chat_model::estimate_value(offered));
  EXPECT_NE(code["estimatedTokens"], plain["estimatedTokens"]);
  t.runtime().desktop_services().set_desktop_chat_preferences(false, false);
  EXPECT_EQ(context_report()["estimatedTokens"], plain["estimatedTokens"]);
}
