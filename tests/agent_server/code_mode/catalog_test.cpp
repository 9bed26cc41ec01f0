// The catalog's script names, searches, summary and the definitions offered to the model.
#include <gtest/gtest.h>

#include "agent_server/code_mode/catalog.hpp"
#include "agent_server/code_mode/texts.hpp"

namespace cm = tovira_app_server::code_mode;
using cm::Json;

namespace {
Json def(const std::string& name, const std::string& description = "", bool with_params = true) {
  Json d = Json::object();
  d["name"] = name;
  d["description"] = description;
  if (with_params) d["parameters"] = Json::parse(R"({"type":"object"})");
  return d;
}
cm::Catalog make(std::vector<Json> defs) {
  return cm::Catalog::make(std::move(defs), [](std::string_view n) { return n == "read_file"; });
}
}  // namespace

TEST(Catalog, ScriptNames) {
  auto c = make({def("read_file"), def("mcp__github__search_issues_1a2b"), def("__x__"), def("---"), def("工具"),
                 def("web.search"), def("web_search"), def("tool_search"), def("A-B"), def("a_b"), def("a b"),
                 def("3d-view")});
  std::vector<std::string> names;
  for (const auto& e : c.entries()) names.push_back(e.script_name);
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "mcp__github__search_issues_1a2b", "x", "tool", "tool_2",
                                             "web_search", "web_search_2", "tool_search_2", "A_B", "a_b", "a_b_2",
                                             "3d_view"}));
  EXPECT_TRUE(c.contains("web.search"));
  EXPECT_FALSE(c.contains("web_search_2"));
  EXPECT_TRUE(c.parallel_read("read_file"));
  EXPECT_FALSE(c.parallel_read("web.search"));
  Json no_name = Json::object();
  no_name["name"] = 3;
  EXPECT_TRUE(make({no_name}).entries().empty());
}

TEST(Catalog, SearchScoresExactnessAndLimits) {
  auto c =
      make({def("write_file", "writes a file"), def("read_file", "reads a file"), def("list_dir", "lists file names")});
  auto r = c.discover("tool_search", Json::parse(R"({"query":"  READ file "})"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(
      **r,
      R"({"tools":[{"name":"read_file","rawName":"read_file","description":"reads a file","parallelRead":true},{"name":"write_file","rawName":"write_file","description":"writes a file","parallelRead":false},{"name":"list_dir","rawName":"list_dir","description":"lists file names","parallelRead":false}]})");
  auto exact = c.discover("tool_search", Json::parse(R"({"query":"list_dir","limit":0})"));
  EXPECT_EQ(
      **exact,
      R"({"tools":[{"name":"list_dir","rawName":"list_dir","description":"lists file names","parallelRead":false}]})");
  EXPECT_EQ(c.discover("tool_search", Json::parse(R"({"query":"   "})"))->error(), cm::texts::kNeedQuery);
  EXPECT_EQ(c.discover("tool_search", Json::parse("[1]"))->error(), cm::texts::kNeedQuery);
  EXPECT_TRUE(c.discover("tool_search", Json::parse("{\"query\":\"" + std::string(512, 'q') + "\"}"))->has_value());
  EXPECT_FALSE(c.discover("tool_search", Json::parse("{\"query\":\"" + std::string(513, 'q') + "\"}"))->has_value());
  EXPECT_FALSE(c.discover("read_file", Json::object()).has_value());
}

TEST(Catalog, DescribeIsCaseSensitiveAndCutsOnlySearch) {
  std::string long_desc;
  for (int i = 0; i < 100; ++i) long_desc += "读";
  auto c = make({def("read_file", long_desc), def("bare", "", false)});
  auto search = c.discover("tool_search", Json::parse(R"({"query":"read"})"));
  auto parsed = Json::parse(**search);
  EXPECT_EQ(parsed["tools"][0]["description"].get<std::string>().size(), 240u);
  auto describe = c.discover("tool_describe", Json::parse(R"({"name":"read_file"})"));
  auto d = Json::parse(**describe);
  EXPECT_EQ(d["tools"][0]["description"].get<std::string>(), long_desc);
  EXPECT_EQ(d["tools"][0]["inputSchema"], Json::parse(R"({"type":"object"})"));
  EXPECT_EQ(**c.discover("tool_describe", Json::parse(R"({"name":"Read_File"})")), R"({"tools":[]})");
  auto bare = Json::parse(**c.discover("tool_describe", Json::parse(R"({"name":"bare"})")));
  EXPECT_TRUE(bare["tools"][0]["inputSchema"].is_null());
}

TEST(Catalog, DefinitionsAndSummary) {
  Json rto = def("read_tool_output");
  auto defs = cm::Catalog::definitions(rto);
  ASSERT_EQ(defs.size(), 5u);
  EXPECT_EQ(defs[0]["name"], "exec");
  EXPECT_EQ(
      defs[0]["parameters"].dump(),
      R"({"type":"object","properties":{"title":{"type":"string","minLength":1},"code":{"type":"string"},"yield_time_ms":{"type":"integer","minimum":0,"maximum":60000},"max_output_tokens":{"type":"integer","minimum":1,"maximum":6144}},"required":["title","code"],"additionalProperties":false})");
  EXPECT_EQ(defs[1]["name"], "wait");
  EXPECT_EQ(defs[2]["name"], "tool_search");
  EXPECT_EQ(defs[3]["name"], "tool_describe");
  EXPECT_EQ(defs[4], rto);
  EXPECT_EQ(cm::Catalog().summary().dump(), "[]");
  auto c = make({def("read_file", "r")});
  EXPECT_EQ(c.summary().dump(), R"([{"name":"read_file","parallelRead":true,"description":"r"}])");
  EXPECT_EQ(c.names(), std::vector<std::string>{"read_file"});
}
