#include "agent_server/history/render.hpp"

#include <gtest/gtest.h>

#include "agent_server/history/texts.hpp"
#include "tests/agent_server/history_render/store.hpp"

namespace history = tovira_app_server::history;
namespace texts = tovira_app_server::history::texts;
namespace json = tovira::platform::json;
using history_test::Json;

namespace {

std::vector<history::Message> records(std::string_view list) {
  auto parsed = history::parse_message_list(list);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  return *parsed;
}

std::vector<std::string> rendered(std::string_view list, std::string_view model = "m") {
  return history_test::dumps(history::render_history(records(list), model));
}

// Only the members named, in the order of the items: [[id, kind, seq, round], ...].
std::string outline(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const Json& i : items)
    out.push_back(
        Json{i.value("id", Json()), i.value("kind", Json()), i.value("seq", Json()), i.value("round", Json())});
  return json::dump(out);
}

TEST(RenderHistory, FixtureConversationRendersToTheExpectedItems) {
  auto items = history::render_history(records(history_test::fixture_text("records.json")), "gpt-x");
  auto got = history_test::dumps(items);
  auto want = history_test::dumps(history_test::fixture("items.json"));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "item " << i;
}

TEST(RenderHistory, PositionsCountEveryRecordAndCountersFollowTheTurn) {
  auto items = history::render_history(records(R"([
    {"Role":"user","Content":"go"},
    {"Role":"assistant","ToolCalls":[{"id":"a","name":"x","arguments":"{}"},{"id":"b","name":"x","arguments":"{}"}]},
    {"Role":"tool","ToolCallID":"a","Content":"ok"},
    {"Role":"tool","ToolCallID":"b","Content":"ok"},
    {"Role":"assistant","Content":"done"}])"),
                                       "m");
  EXPECT_EQ(outline(items), json::dump(Json::parse(R"([
    ["user_h0","userMessage",null,null],["llm_h1","llm",1,1],["tool_h1000","toolCall",2,null],
    ["tool_h1001","toolCall",3,null],["llm_h4","llm",4,2],["msg_h4","agentMessage",null,null]])")));
}

TEST(RenderHistory, HiddenUserRecordsAreSkippedWithoutResettingCounters) {
  const std::string screenshot(texts::kScreenshotInput);
  auto items = history::render_history(records(R"([
    {"Role":"assistant"},
    {"Role":"user","Content":")" + screenshot + R"("},
    {"Role":"user","Content":"x","Shown":{"Hidden":true}},
    {"Role":"user","Content":")" + std::string(texts::kHiddenInputPrefixes[1]) +
                                               R"(摘要"},
    {"Role":"user","Content":")" + std::string(texts::kHiddenInputPrefixes[2]) +
                                               R"( more"},
    {"Role":"assistant"},
    {"Role":"user","Content":")" + screenshot + R"(","Shown":{"Hidden":false,"Text":"看图"}},
    {"Role":"user","Content":")" + screenshot + R"( 之后"},
    {"Role":"assistant"}])"),
                                       "m");
  EXPECT_EQ(outline(items), json::dump(Json::parse(R"([
    ["llm_h0","llm",1,1],["llm_h5","llm",2,2],["user_h6","userMessage",null,null],
    ["user_h7","userMessage",null,null],["llm_h8","llm",1,1]])")));
  EXPECT_EQ(items[2]["text"], "看图");
}

TEST(RenderHistory, ReplyItemsNeedTextThatIsNotWhiteSpace) {
  EXPECT_EQ(rendered(R"([{"Role":"assistant","Content":""}])"),
            (std::vector<std::string>{R"({"id":"llm_h0","kind":"llm","model":"m","summary":"m","seq":1,"round":1})"}));
  EXPECT_EQ(rendered(R"([{"Role":"assistant","Content":" \n\u3000\n"}])").size(), 1u);
  EXPECT_EQ(rendered(R"([{"ID":"r","Role":"assistant","Content":"\n 答 \n","At":3}])", ""),
            (std::vector<std::string>{R"({"id":"llm_h0","kind":"llm","seq":1,"round":1})",
                                      R"({"id":"r","kind":"agentMessage","text":"\n 答 \n","at":3})"}));
}

TEST(RenderHistory, StoredModelCallItemsKeepTheirOwnNumbering) {
  struct Case {
    const char* sampling;
    const char* expected_llm;
    int next_tool_seq;
  };
  const Case cases[] = {
      {R"({"id":"L","kind":"llm","seq":7})", R"({"id":"L","kind":"llm","seq":7,"round":1})", 8},
      {R"({"round":4,"x":null,"seq":0})", R"({"round":4,"x":null,"seq":1})", 2},
      {R"({"seq":7.0,"round":"3"})", R"({"seq":1,"round":1})", 2},
      {R"({"seq":-2})", R"({"seq":-2,"round":1})", -1},
      {R"({"seq":18446744073709551615})", R"({"seq":1,"round":1})", 2},
      {R"({})", R"({"seq":1,"round":1})", 2},
  };
  for (const Case& c : cases) {
    auto items = history::render_history(records(std::string(R"([{"Role":"assistant","sampling":)") + c.sampling +
                                                 R"(,"ToolCalls":[{"id":"a","name":"x","arguments":"{}"}]}])"),
                                         "m");
    ASSERT_EQ(items.size(), 2u) << c.sampling;
    EXPECT_EQ(json::dump(items[0]), c.expected_llm) << c.sampling;
    EXPECT_EQ(items[1]["seq"], c.next_tool_seq) << c.sampling;
  }
  // A sampling value that is not an object gives the built item.
  EXPECT_EQ(rendered(R"([{"Role":"assistant","sampling":"x"}])")[0],
            R"({"id":"llm_h0","kind":"llm","model":"m","summary":"m","seq":1,"round":1})");
}

TEST(RenderHistory, ToolFailureFollowsTheResult) {
  struct Case {
    const char* tool_record;  // empty: no result record
    bool failed;
    const char* result;  // nullptr: no "toolResult" key
  };
  const Case cases[] = {
      {"", true, nullptr},
      {R"({"Role":"tool","ToolCallID":"a","Content":"fine"})", false, "fine"},
      {R"({"Role":"tool","ToolCallID":"a","Content":"Error: boom"})", true, "Error: boom"},
      {R"({"Role":"tool","ToolCallID":"a","Content":"Error:boom"})", false, "Error:boom"},
      {R"({"Role":"tool","ToolCallID":"a","Content":"error: boom"})", false, "error: boom"},
      {R"({"Role":"tool","ToolCallID":"a","Content":"错误：没有文件"})", true, "错误：没有文件"},
      {R"({"Role":"tool","ToolCallID":"a","Content":""})", false, nullptr},
      {R"({"Role":"tool","ToolCallID":"a","Content":"c","sampling":{"approvalOutcome":"canceled"}})", true, nullptr},
      {R"({"Role":"tool","ToolCallID":"a","Content":"c","sampling":{"approvalOutcome":"declined","toolResult":"拒绝"}})",
       true, "拒绝"},
      {R"({"Role":"tool","ToolCallID":"a","Content":"c","sampling":{"approvalOutcome":"","toolResult":"x"}})", false,
       "c"},
      {R"({"Role":"tool","ToolCallID":"a","Content":"c","sampling":{"approvalOutcome":5,"toolResult":"x"}})", false,
       "c"},
      {R"({"Role":"tool","ToolCallID":"b","Content":"other call"})", true, nullptr},
  };
  for (const Case& c : cases) {
    std::string list = R"([{"Role":"assistant","ToolCalls":[{"id":"a","name":"x","arguments":"{}"}]})";
    if (*c.tool_record) list += std::string(",") + c.tool_record;
    list += "]";
    auto items = history::render_history(records(list), "m");
    ASSERT_GE(items.size(), 2u) << c.tool_record;
    const Json& tool = items[1];
    EXPECT_EQ(tool.value("toolFailed", false), c.failed) << c.tool_record;
    if (c.result)
      EXPECT_EQ(tool.value("toolResult", Json()), c.result) << c.tool_record;
    else
      EXPECT_FALSE(tool.contains("toolResult")) << c.tool_record;
  }
}

TEST(RenderHistory, ToolItemsTakeTheStoredLiveItemWhereThereIsOne) {
  auto items = history::render_history(records(R"([
    {"Role":"assistant","ToolCalls":[
      {"id":"a","name":"read_file","arguments":"{\"path\":\"p\"}"},
      {"id":"b","name":"read_file","arguments":"{\"path\":\"p\"}"},
      {"id":"c","name":"read_file","arguments":"{\"path\":\"p\"}"}]},
    {"Role":"tool","ToolCallID":"a","Content":"x","sampling":{"id":7,"title":5,"startedAt":"t","durationMs":0,"codeChildren":null}},
    {"Role":"tool","ToolCallID":"b","Content":"x","sampling":"not an object","artifacts":["a.png"],"sources":[{"u":1}],"outputContent":[1]},
    {"Role":"tool","ToolCallID":"c","Content":"x","sampling":{"id":"live","title":"已读取"}}])"),
                                       "m");
  ASSERT_EQ(items.size(), 4u);
  // An "id" that is not a string becomes empty (and "id" is never dropped); a title that is
  // not a string falls back to the summary; copied values pass whatever their type.
  EXPECT_EQ(json::dump(items[1]),
            R"({"id":"","kind":"toolCall","callId":"a","toolName":"read_file","toolArgs":"{\"path\":\"p\"}",)"
            R"("toolResult":"x","startedAt":"t","summary":"p","seq":2})");
  EXPECT_EQ(json::dump(items[2]),
            R"({"id":"","kind":"toolCall","callId":"b","toolName":"read_file","toolArgs":"{\"path\":\"p\"}",)"
            R"("toolResult":"x","content":[1],"summary":"p","seq":3,"artifacts":["a.png"],"sources":[{"u":1}]})");
  EXPECT_EQ(items[3]["id"], "live");
  EXPECT_EQ(items[3]["summary"], "已读取");
}

// A stored result's key and values reach the page while the result shown is the stored
// item's own (not the record's content put in its place, and not a row stored before keys);
// a summary made from one of the server's texts comes with its key and values too.
TEST(RenderHistory, ToolItemsCarryTheKeysOfTheServersOwnTexts) {
  auto items = history::render_history(records(R"([
    {"Role":"assistant","ToolCalls":[
      {"id":"a","name":"write_file","arguments":"{\"path\":\"p\"}"},
      {"id":"b","name":"write_file","arguments":"{\"path\":\"p\"}"},
      {"id":"c","name":"spawn_agent","arguments":"{\"task_name\":\"scout\",\"message\":\"看看\\n细节\"}"},
      {"id":"d","name":"wait_agent","arguments":"{}"},
      {"id":"e","name":"read_file","arguments":"{\"path\":\"p\"}"}]},
    {"Role":"tool","ToolCallID":"a","Content":"已写入 p（3 字节）","sampling":{"id":"t1",
      "toolResult":"已写入 p（3 字节）","toolResultKey":"已写入 {}（{} 字节）","toolResultArgs":["p","3"]}},
    {"Role":"tool","ToolCallID":"b","Content":"changed since","sampling":{"id":"t2",
      "toolResult":"已写入 p（3 字节）","toolResultKey":"已写入 {}（{} 字节）","toolResultArgs":["p","3"]}},
    {"Role":"tool","ToolCallID":"c","Content":"{}"},
    {"Role":"tool","ToolCallID":"d","Content":"{}"},
    {"Role":"tool","ToolCallID":"e","Content":"错误：无法读取文件信息","sampling":{"id":"t5"}}])"),
                                       "m");
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[1].value("toolResultKey", ""), "已写入 {}（{} 字节）");
  EXPECT_EQ(items[1].value("toolResultArgs", Json()), Json::array({"p", "3"}));
  EXPECT_FALSE(items[2].contains("toolResultKey")) << json::dump(items[2]);
  EXPECT_EQ(items[3].value("summary", ""), "开子 agent scout：看看");
  EXPECT_EQ(items[3].value("summaryKey", ""), std::string(texts::kSpawnAgent));
  EXPECT_EQ(items[3].value("summaryArgs", Json()), Json::array({"scout", "看看"}));
  EXPECT_EQ(items[4].value("summaryKey", ""), std::string(texts::kWaitAgent));
  EXPECT_FALSE(items[4].contains("summaryArgs"));
  EXPECT_FALSE(items[5].contains("toolResultKey"));
  EXPECT_FALSE(items[5].contains("summaryKey"));
}

TEST(RenderHistory, OtherRolesEmitNothing) {
  EXPECT_TRUE(rendered(R"([{"Role":"system","Content":"s"},{"Role":"User","Content":"u"},{"Role":"","Content":"e"},
                           {"Role":"tool","ToolCallID":"x","Content":"t"}])")
                  .empty());
}

TEST(Item, DropsEmptyMembersButNeverIdOrKind) {
  Json in = Json::parse(R"({"id":"","kind":"","a":null,"b":false,"c":0,"d":"","e":[],"f":true,"g":1,"h":0.0,
                            "i":-1,"j":"x","k":[0],"l":{},"m":{"n":null}})");
  EXPECT_EQ(json::dump(history::item(in)),
            R"({"id":"","kind":"","f":true,"g":1,"h":0.0,"i":-1,"j":"x","k":[0],"l":{},"m":{"n":null}})");
  EXPECT_EQ(json::dump(history::item(Json::parse(R"({"a":null})"))), "{}");
  EXPECT_EQ(json::dump(history::item(Json::parse("[null]"))), "[null]");
}

TEST(Artifacts, FindsReportedImagesOncePerPath) {
  struct Case {
    const char* tool;
    std::string text;
    std::vector<std::string> paths;
  };
  const std::string png = "generated/image-20240102-030405.png";
  const Case cases[] = {
      {"generate_image", "已生成并保存到 " + png + "（12 KB）", {png}},
      {"generate_image", "Generated and saved to " + png + " (12 KB)", {png}},
      {"generate_image", "  Generated and saved to " + png + " (1 KB) and more  ", {png}},
      {"generate_image", "Generated and saved to " + png + " (12 KB)\r\n已生成并保存到 " + png + "（9 KB）", {png}},
      {"generate_image",
       "Generated and saved to generated/image-20240102-030406.jpeg (3 KB)\nGenerated and saved to " + png + " (1 KB)",
       {"generated/image-20240102-030406.jpeg", png}},
      {"generate_image", "Generated and saved to generated/image-20240102-030405.bmp (1 KB)", {}},
      {"generate_image", "Generated and saved to generated/image-2024012-030405.png (1 KB)", {}},
      {"generate_image", "Generated and saved to generated/image-20240102-030405.png (KB)", {}},
      {"generate_image", "Generated and saved to generated/image-20240102-030405.png 12 KB", {}},
      {"generate_image", "Generated and saved to generated/image-20240102-030405.png（12 KB)", {png}},
      {"generate_image", "Saved: Generated and saved to " + png + " (1 KB)", {}},
      {"generate_image", "Generated and saved to ./" + png + " (1 KB)", {}},
      {"generate_image", "\"Generated and saved to " + png + " (1 KB)\"", {}},
      {"exec", "\"Generated and saved to " + png + " (1 KB)\"", {png}},
      {"exec", "  \"已生成并保存到 " + png + "（2 KB）\"  ", {png}},
      {"exec", "\"not closed Generated and saved to " + png + " (1 KB)", {}},
      {"exec", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(history::artifacts(c.tool, c.text), c.paths) << c.tool << ": " << c.text;
}

TEST(RenderHistory, ArtifactsComeFromTheStoredListOrTheImageReports) {
  const std::string report = "Generated and saved to generated/image-20240102-030405.gif (1 KB)";
  struct Case {
    const char* tool;
    const char* stored;    // the tool record's "artifacts" member, or nullptr
    const char* expected;  // the item's "artifacts", or nullptr when absent
  };
  const Case cases[] = {
      {"exec", nullptr, R"(["generated/image-20240102-030405.gif"])"},
      {"generate_image", "[]", R"(["generated/image-20240102-030405.gif"])"},
      {"generate_image", R"(["kept.png"])", R"(["kept.png"])"},
      {"read_file", R"(["kept.png"])", R"(["kept.png"])"},
      {"read_file", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Json tool = Json{{"Role", "tool"}, {"ToolCallID", "a"}, {"Content", report}};
    if (c.stored) tool["artifacts"] = Json::parse(c.stored);
    Json list =
        Json::array({Json{{"Role", "assistant"},
                          {"ToolCalls", Json::array({Json{{"id", "a"}, {"name", c.tool}, {"arguments", "{}"}}})}},
                     tool});
    auto items = history::render_history(records(json::dump(list)), "m");
    ASSERT_EQ(items.size(), 2u);
    if (c.expected)
      EXPECT_EQ(json::dump(items[1].value("artifacts", Json())), c.expected) << c.tool;
    else
      EXPECT_FALSE(items[1].contains("artifacts")) << c.tool;
  }
}

}  // namespace
