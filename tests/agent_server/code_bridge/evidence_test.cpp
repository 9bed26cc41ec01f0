// The record a Code Mode call keeps of its script's tool calls, and the title of an exec item.
#include <gtest/gtest.h>

#include <limits>

#include "agent_server/turn/code_evidence.hpp"
#include "agent_server/turn/code_media.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace turn = tovira_app_server::turn;
namespace usage = tovira_app_server::usage;
using Json = tovira::platform::json::Json;

namespace {

turn::ToolOutcome child(Json sampling, std::string text = "ok") {
  turn::ToolOutcome out;
  out.message = Json::object({{"Role", "tool"}, {"sampling", std::move(sampling)}});
  out.text = std::move(text);
  return out;
}

// Built out of line: g++ 12 misreads the bounds of a literal appended to a long string.
std::string cut(const std::string& s) { return tovira::platform::text::fill("{}…", s); }

Json sampling(Json result, Json args = "{}", bool failed = false) {
  return Json::object({{"toolName", "read_file"}, {"toolArgs", args}, {"toolResult", result}, {"toolFailed", failed}});
}

}  // namespace

TEST(CodeEvidence, LongTextsAreCutAtACharacterBoundary) {
  struct Case {
    std::string result;
    std::string recorded;
  };
  std::string chinese;
  while (chinese.size() < 9000) chinese += "汉";
  // 8192 is not a multiple of 3: the cut steps back to the last whole character.
  std::size_t whole = 8192 / 3 * 3;
  const Case cases[] = {
      {std::string(10000, 'a'), cut(std::string(8192, 'a'))},
      {std::string(8192, 'b'), std::string(8192, 'b')},
      {chinese, cut(chinese.substr(0, whole))},
  };
  for (const Case& c : cases) {
    turn::CodeEvidence e;
    e.record_child(child(sampling(c.result, std::string(9000, 'x'))));
    ASSERT_EQ(e.children.size(), 1u);
    EXPECT_EQ(e.children[0]["toolResult"], c.recorded);
    EXPECT_EQ(e.children[0]["toolArgs"], cut(std::string(8192, 'x')));
  }
}

TEST(CodeEvidence, NonTextArgumentsStayWhole) {
  Json big = Json::object({{"path", std::string(20000, 'p')}});
  turn::CodeEvidence e;
  e.record_child(child(sampling("r", big)));
  EXPECT_EQ(e.children[0]["toolArgs"], big);
}

TEST(CodeEvidence, FailureComesFromTheRecordAndContentIsCarried) {
  turn::CodeEvidence e;
  Json s = sampling("错误：x", "{}", true);
  s["outputContent"] = Json::array({Json::object({{"type", "image"}, {"url", "data:image/png;base64,AA=="}})});
  auto [failed, text] = e.record_child(child(s, "错误：x"));
  EXPECT_TRUE(failed);
  EXPECT_EQ(text, "错误：x");
  EXPECT_EQ(e.children[0]["content"], s["outputContent"]);
  EXPECT_FALSE(e.children[0].contains("outputContent"));
  // A record without a boolean flag counts as a success; a missing sampling object is null.
  auto [ok, _] = e.record_child(child(Json::object({{"toolFailed", "yes"}})));
  EXPECT_FALSE(ok);
  turn::ToolOutcome bare;
  bare.message = Json::object();
  e.record_child(std::move(bare));
  EXPECT_TRUE(e.children[2].is_null());
}

TEST(CodeEvidence, RetainedOutputsAreNamedByTheirTool) {
  turn::CodeEvidence e;
  auto named = child(sampling("r"));
  named.retained = "a";
  e.record_child(std::move(named));
  auto unnamed = child(Json::object({{"toolName", 7}}));
  unnamed.retained = "b";
  e.record_child(std::move(unnamed));
  ASSERT_EQ(e.retained.size(), 2u);
  EXPECT_EQ(e.retained[0], std::make_pair(std::string("read_file"), std::string("a")));
  EXPECT_EQ(e.retained[1], std::make_pair(std::string("tool"), std::string("b")));
}

TEST(CodeEvidence, UsageImagesAndCountersAreFolded) {
  turn::CodeEvidence e;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < 3; ++i) {
    auto c = child(sampling("r"));
    c.usage = usage::Event{usage::ToolUse{"view_image", "builtin"}, "", i, 1, false};
    c.nested.push_back(usage::Event{usage::ModelUse{1, 2, 3, "v", ""}, "vision", i, 1, false});
    c.previews.push_back("data:image/jpeg;base64,IMG" + std::to_string(i));
    c.input = kMax - 1;
    c.output = 5;
    c.total = kMax;
    e.record_child(std::move(c));
  }
  EXPECT_EQ(e.usage.size(), 6u);
  EXPECT_EQ(std::get<usage::ToolUse>(e.usage[0].operation).tool, "view_image");
  EXPECT_EQ(e.usage[1].detail, "vision");
  EXPECT_EQ(e.images, (std::vector<std::string>{"data:image/jpeg;base64,IMG0", "data:image/jpeg;base64,IMG1"}));
  EXPECT_EQ(e.input, kMax);
  EXPECT_EQ(e.output, 15);
  EXPECT_EQ(e.total, kMax);

  turn::AdapterResult r = turn::AdapterResult::success("x");
  e.into(r);
  EXPECT_EQ(r.code_children.size(), 3u);
  EXPECT_EQ(r.nested.size(), 6u);
  EXPECT_EQ(r.previews.size(), 2u);
  EXPECT_EQ(r.input, kMax);
  EXPECT_TRUE(e.children.empty());
}

TEST(CodeTitle, TakesTheFirst120CharactersOfAnExecTitle) {
  std::string long_title;
  for (int i = 0; i < 200; ++i) long_title += "标";
  std::string first;
  for (int i = 0; i < 120; ++i) first += "标";
  struct Case {
    std::string name, arguments;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"exec", tovira::platform::json::dump(Json::object({{"title", long_title}, {"code", "1"}})), first},
      {"exec", R"({"title":"  padded  ","code":"1"})", std::string("  padded  ")},
      {"exec", R"({"title":42,"code":"1"})", std::nullopt},
      {"exec", R"({"title":"x",)", std::nullopt},
      {"wait", R"({"title":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    tovira_app_server::chat_model::ToolCall call;
    call.id = "call_1";
    call.name = c.name;
    call.arguments = c.arguments;
    EXPECT_EQ(turn::code_title(call), c.title) << c.arguments;
  }
}
