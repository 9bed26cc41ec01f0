/*
 * Tests the short texts shown for tool calls and the list of web sources taken from tool output.
 * The summary tests feed text or a JSON argument string to first_line and tool_summary and compare
 * the resulting line. The source tests build search output with payload and result, changing one
 * part at a time, and check which addresses sources keeps and in what form. Most tests are tables
 * of cases whose input is printed on failure.
 */
#include "agent_server/history/summaries.hpp"

#include <gtest/gtest.h>

#include "agent_server/history/texts.hpp"
#include "tests/agent_server/history_render/store.hpp"

namespace history = tovira_app_server::history;
namespace texts = tovira_app_server::history::texts;
namespace json = tovira::platform::json;
using history_test::Json;

namespace {

// Takes a string and not a char, so a multi-byte character such as 汉 is repeated whole.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FirstLine, CutsAtTheFirstLineAndCountsCharacters) {
  const std::string ell(texts::kEllipsis);
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The whole text is trimmed first, then cut at the first \n, which is why "\n\n  second" gives
  // "second" while "line\r\nnext" keeps its \r. The limit counts characters: 100 times 汉 is 300
  // bytes in UTF-8 and still fits 100. The ellipsis comes on top of the limit, and marks a first
  // line that was too long, not further lines that were left out.
  const Case cases[] = {
      {"  hello\nworld", 120, "hello"},
      {repeat("a", 130), 120, repeat("a", 120) + ell},
      {repeat("a", 120), 120, repeat("a", 120)},
      {repeat("a", 120) + "\nmore", 120, repeat("a", 120)},
      {"", 120, ""},
      {repeat("汉", 101), 100, repeat("汉", 100) + ell},
      {repeat("汉", 100), 100, repeat("汉", 100)},
      {"line\r\nnext", 120, "line\r"},
      {"\u3000 全角空白 \u3000", 120, "全角空白"},
      {"\n\n  second", 120, "second"},
  };
  for (const Case& c : cases) EXPECT_EQ(history::first_line(c.text, c.limit), c.expected) << c.text;
}

// The id is fixed because no expected summary depends on it.
history::ToolCall call(std::string name, std::string arguments) {
  return {"call_1", std::move(name), std::move(arguments)};
}

TEST(ToolSummary, DescribesEachToolTheWayAPersonWould) {
  // 1 + 160 + 8 = 169 characters, past the 120 at which a command is cut, to show that a path is
  // given whole.
  const std::string long_path = "/" + repeat("dir/", 40) + "file.txt";
  const std::string long_command = repeat("x", 130);
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;
  };
  // Titles, commands, questions and messages are reduced to their first line, while paths and
  // agent names keep even their outer spaces. An empty string counts as absent: web_search moves
  // on from query to keyword, and custom falls back to listing its arguments. That fallback prints
  // strings bare and other values as JSON, joined by spaces. Arguments that are not an object, or
  // not JSON, give an empty summary, not an error.
  const Case cases[] = {
      {"exec", R"({"title":"  画图\n第二行"})", "画图"},
      {"exec", R"({"title":"   "})", std::string(texts::kExecUntitled)},
      {"exec", R"({})", std::string(texts::kExecUntitled)},
      {"exec", R"({"title":7})", std::string(texts::kExecUntitled)},
      {"run_command", R"({"command":" ls -la\ncd /"})", "ls -la"},
      {"run_command", R"({"command":")" + long_command + R"("})", repeat("x", 120) + std::string(texts::kEllipsis)},
      {"ask_user", R"({"question":"要哪个？\n细节"})", "提问：要哪个？"},
      {"ask_user", R"({})", "提问："},
      {"spawn_agent", R"({"task_name":" worker ","message":"做这件事\n然后"})", "开子 agent  worker ：做这件事"},
      {"send_message", R"({"target":"/root/a","message":"hi"})", "→ /root/a：hi"},
      {"followup_task", R"({"target":"a","message":"again"})", "→ a：again"},
      {"interrupt_agent", R"({"target":"/root/a"})", "打断 /root/a"},
      {"wait_agent", R"({"x":1})", std::string(texts::kWaitAgent)},
      {"list_agents", R"({})", std::string(texts::kListAgents)},
      {"read_file", R"({"path":")" + long_path + R"("})", long_path},
      {"write_pptx", R"({"path":" a.pptx "})", " a.pptx "},
      {"list_dir", R"({"query":"ignored"})", ""},
      {"search_files", R"({"pattern":"*.md","path":"x"})", "*.md"},
      {"web_search", R"({"query":"","keyword":"天气"})", "天气"},
      {"mcp__x__tool", R"({"q":"short","text":"first"})", "first"},
      {"custom", R"({"count":3,"label":"x","flag":true,"list":[1,"a"]})", R"(count=3 label=x flag=true list=[1,"a"])"},
      {"custom", R"({"query":"","n":null})", "query= n=null"},
      {"custom", R"({})", ""},
      {"custom", R"([1,2])", ""},
      {"read_file", R"(not json)", ""},
      {"custom", R"(not json)", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(history::tool_summary(call(c.name, c.arguments)), c.expected) << c.name << " " << c.arguments;
}

// Builds the one shape that is accepted: provider and query as non-empty strings and results as an
// array. The defaults are non-empty because an empty one makes the whole payload count for
// nothing.
std::string payload(const std::vector<Json>& results, std::string provider = "test", std::string query = "q") {
  return json::dump(Json{{"provider", provider}, {"query", query}, {"results", Json(results)}});
}

Json result(std::string url, std::string title = "T", std::string snippet = "S") {
  return Json{{"title", title}, {"url", url}, {"snippet", snippet}};
}

// A present list wins over the output, even when it is empty: the output holds a valid source, yet
// the first call returns none. The entries are not checked, so {"anything":1} comes back
// unchanged. The other tests pass nullopt to have the output read.
TEST(Sources, AStoredListIsReturnedAsItIs) {
  std::string out = payload({result("https://a.example/")});
  EXPECT_TRUE(history::sources("web_search", out, std::vector<Json>{}).empty());
  auto kept = history::sources("web_search", out, std::vector<Json>{Json{{"anything", 1}}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(json::dump(kept[0]), R"({"anything":1})");
}

TEST(Sources, OnlyWebSearchToolsAndExecAreRead) {
  std::string out = payload({result("https://a.example/")});
  struct Case {
    const char* name;
    bool read;
  };
  // The name must be web_search itself or end in "__web_search", with two underscores and in lower
  // case; exec is the one other name. The output is the same for each name, so the count depends
  // on the name alone.
  for (const Case c :
       {Case{"web_search", true}, Case{"mcp__web_search", true}, Case{"__web_search", true}, Case{"exec", true},
        Case{"read_file", false}, Case{"_web_search", false}, Case{"web_search_x", false}, Case{"Web_search", false}})
    EXPECT_EQ(history::sources(c.name, out, std::nullopt).size(), c.read ? 1u : 0u) << c.name;
}

TEST(Sources, TrimsCutsFragmentsAndListsEachAddressOnce) {
  std::string out = payload({
      result(" https://a.example/page#top ", " 标题 ", " 摘要 "),
      result("https://a.example/page#other", "dup", ""),
      result("https://b.example/?q=1", "", ""),
      result("https://a.example/page", "same after cut", ""),
  });
  auto got = history::sources("web_search", out, std::nullopt);
  EXPECT_EQ(history_test::dumps(got),
            (std::vector<std::string>{R"({"title":"标题","url":"https://a.example/page","snippet":"摘要"})",
                                      R"({"title":"","url":"https://b.example/?q=1","snippet":""})"}));
}

TEST(Sources, RefusesAddressesThatAreNotPlainWebPages) {
  struct Case {
    const char* url;
    bool kept;
  };
  const Case cases[] = {
      {"https://example.com/", true},
      {"HTTP://Example.COM/a", true},
      {"http://example.com:8080/a", true},
      {"http://127.0.0.1/", true},
      {"http://[::1]:80/", true},
      {"https://例子.测试/路径", true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:a@example.com", false},
      {"example.com/no-scheme", false},
      {"https://", false},
      {"https:///path-only", true},  // extra slashes are skipped: the host is "path-only"
      {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://:pw@example.com/", false},
      {"https://@example.com/", false},
      {"https://exa mple.com/", false},
      {"https://example.com:99999/", false},
      {"https://example.com:8a/", false},
      {"http://[::1/", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", false},
      {"http://1.2.3.256/", false},
      {"http://0x100000000/", false},
      {"https://a<b.com/", false},
      {"https://a%20b.com/", false},
      {"", false},
      {"not a url", false},
  };
  // The payload around the address is valid, so a count of 0 or 1 is decided by the address alone.
  for (const Case& c : cases) {
    auto got = history::sources("web_search", payload({result(c.url)}), std::nullopt);
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.url;
  }
}

TEST(Sources, AnAtSignBeforeThePathIsRefusedEvenWhenTheParserSeesNoCredentials) {
  // A backslash ends the authority for the parser, so it sees host "evil.example"; the
  // text-based check still sees the "@" before the first "/".
  auto got = history::sources("web_search", payload({result("https://evil.example\\@good.example/")}), std::nullopt);
  EXPECT_TRUE(got.empty());
  // Here the "@" comes after the first "/" of the path, so it is ordinary text and the address is
  // kept.
  auto after_path = history::sources("web_search", payload({result("https://good.example/a@b")}), std::nullopt);
  EXPECT_EQ(after_path.size(), 1u);
}

TEST(Sources, PayloadShapeIsChecked) {
  struct Case {
    const char* name;
    std::string output;
  };
  // Where there is a results value it names a good address, so what empties the list is the fault
  // in the case and not the address.
  const Case cases[] = {
      {"empty provider", payload({result("https://a.example/")}, "", "q")},
      {"empty query", payload({result("https://a.example/")}, "p", "")},
      {"provider not a string", R"({"provider":1,"query":"q","results":[{"url":"https://a.example/"}]})"},
      {"results not an array", R"({"provider":"p","query":"q","results":{"url":"https://a.example/"}})"},
      {"not json", "https://a.example/"},
      {"an array", R"([{"url":"https://a.example/"}])"},
  };
  for (const Case& c : cases) EXPECT_TRUE(history::sources("web_search", c.output, std::nullopt).empty()) << c.name;

  // Elements that are not objects or lack strings are skipped or take empty texts.
  auto got = history::sources("web_search",
                              R"({"provider":"p","query":"q","results":[3,{"url":"https://a.example/","title":5}]})",
                              std::nullopt);
  // The 3 is skipped without dropping its neighbour. The numeric title and the missing snippet
  // both become empty strings, so an entry has its three keys either way.
  EXPECT_EQ(history_test::dumps(got),
            (std::vector<std::string>{R"({"title":"","url":"https://a.example/","snippet":""})"}));
}

TEST(Sources, ExecFindsPayloadsOnLinesAndInsideStringLiterals) {
  std::string first = payload({result("https://one.example/")});
  // The fragment makes the second address differ as text, but once cut it equals the one from the
  // first payload and is not listed again.
  std::string second = payload({result("https://two.example/"), result("https://one.example/#again")});
  // Dumping the second payload as a JSON string escapes its quotes, so that line must be parsed
  // twice: once to get the text, once to get the payload. The \r after the first payload must not
  // stop that line from parsing.
  std::string output = "running search\n" + first + "\r\n" + json::dump(Json(second)) + "\ndone";
  auto got = history::sources("exec", output, std::nullopt);
  // Three results, two distinct addresses, in the order in which they were found.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["url"], "https://one.example/");
  EXPECT_EQ(got[1]["url"], "https://two.example/");

  // The whole output counts too, and the same payload on a line adds nothing new.
  auto whole = history::sources("exec", first, std::nullopt);
  EXPECT_EQ(whole.size(), 1u);
  // web_search reads only the whole output, never lines.
  EXPECT_TRUE(history::sources("web_search", output, std::nullopt).empty());
}

}  // namespace
