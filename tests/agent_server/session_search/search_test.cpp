// Session search: the scan's matching and snippets, and searches through the runtime over
// 1,000 sessions and 100,000 stored messages with partial results, cancellation,
// superseding searches and turns that run beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "agent_server/session_search/searches.hpp"
#include "agent_server/session_store/prefilter.hpp"
#include "agent_server/session_store/search.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/search_frames.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace search = tovira_app_server::session_store::search;
namespace ss = tovira_app_server::session_search;
namespace json = tovira::platform::json;
using Json = json::Json;

Json J(const std::string& s) { return *json::parse(s); }

TEST(SearchHit, MatchingAndSnippets) {
  std::string folded = "needle";
  EXPECT_EQ(search::hit(J(R"({"Role":"user","Content":"a NEEDLE b"})"), folded, 0)->item_id, "user_h0");
  EXPECT_EQ(search::hit(J(R"({"Role":"assistant","Content":"needle"})"), folded, 3)->item_id, "msg_h3");
  EXPECT_EQ(search::hit(J(R"({"Role":"tool","ToolCallID":"c9","Content":"needle"})"), folded, 1)->item_id, "c9");
  for (const char* none : {R"({"Role":"tool","Content":"needle"})", R"({"Role":"system","Content":"needle"})",
                           R"({"Role":"user","Content":"needle","Shown":{"Hidden":true}})",
                           R"({"Role":"user","Content":"needle","Shown":{"Text":"other"}})",
                           R"({"Role":"user","Content":"needle","ID":null})",
                           R"({"Role":"user","Content":"用户主动中断了上一轮。needle"})"})
    EXPECT_FALSE(search::hit(J(none), folded, 0)) << none;
  EXPECT_TRUE(search::hit(J(R"({"Role":"user","Content":"x","Shown":{"Text":"needle"}})"), folded, 0));
  EXPECT_TRUE(search::hit(J(R"({"Role":"user","Content":"（上一步截屏的画面）needle"})"), folded, 0));

  std::string text(200, 'a');
  text.replace(10, 3, "xyz");
  Json m = Json::object({{"Role", "user"}, {"Content", text}});
  EXPECT_EQ(search::hit(m, "xyz", 0)->snippet, text.substr(0, 53) + "…");
  text = std::string(200, 'a');
  text.replace(100, 3, "xyz");
  m["Content"] = text;
  EXPECT_EQ(search::hit(m, "xyz", 0)->snippet, "…" + text.substr(70, 73) + "…");
  // A folding that grows the text does not shift the window.
  m["Content"] = "straße " + std::string(50, 'b') + " NEEDLE";
  EXPECT_EQ(search::hit(m, "needle", 0)->snippet, "…" + std::string(29, 'b') + " NEEDLE");
}

std::string seed_sql() {
  return "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM s WHERE n<999) "
         "INSERT INTO sessions(id,title,created_at,updated_at,workdir,config) "
         "SELECT printf('s_%04d',n),'chat '||n,1700000000000,1700000000000+n,'/w/'||n,'{}' FROM s;"
         "WITH RECURSIVE m(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM m WHERE n<99999) "
         "INSERT INTO transcript(session_id,message_id,body) SELECT printf('s_%04d',n/100),'m'||n,"
         "json_object('ID','m'||n,'Role',CASE n%2 WHEN 0 THEN 'user' ELSE 'assistant' END,"
         "'Content','message number '||n||' about ordinary things') FROM m;"
         // Every tenth session mentions the needle in its 51st message; three titles hold it.
         "UPDATE transcript SET body=json_set(body,'$.Content','we found the Needle at last') "
         "WHERE CAST(substr(message_id,2) AS INTEGER)%1000=50;"
         "UPDATE sessions SET title='needle notes' WHERE id IN ('s_0005','s_0500','s_0995');";
}

class SearchTest : public ::testing::Test {
 protected:
  tovira::testing::ServerHarness h;
  tovira::platform::async::Runtime executor;
  std::mutex lock;
  std::vector<Json> partials;

  void SetUp() override {
    std::string sid =
        J(h.send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"}}})"))["result"]["sessionId"];
    ASSERT_TRUE(tovira_app_server::turn::submission_db(h.agent_home()));
    h.sql("DELETE FROM sessions;" + seed_sql());
  }
  ss::EventSink sink(std::function<void(const Json&)> also = {}) {
    return [this, also](const Json& n) {
      {
        std::lock_guard g(lock);
        partials.push_back(n);
      }
      if (also) also(n);
    };
  }
  // Answered the way the hosts answer it: awaited on an asynchronous runtime.
  Json answer(std::optional<ss::Accepted>& accepted) {
    return executor.block_on(tovira::testing::answer_search(std::move(*accepted), executor));
  }
  Json answer(std::optional<ss::Accepted>&& accepted) { return answer(accepted); }
  Json answer(std::unique_ptr<ss::Accepted>& accepted) {
    return executor.block_on(tovira::testing::answer_search(std::move(*accepted), executor));
  }
  std::optional<ss::Accepted> take(const std::string& params, ss::EventSink events) {
    return tovira::testing::take_search_frame(
        h.runtime().stores().searches(), h.runtime().home(),
        R"({"jsonrpc":"2.0","id":2,"method":"session/search","params":)" + params + "}", std::move(events));
  }
};

std::vector<std::string> ids_of(const Json& sessions) {
  std::vector<std::string> out;
  for (const Json& s : sessions) out.push_back(s["id"]);
  return out;
}

TEST_F(SearchTest, PartialsStreamInListOrderAndTheAnswerHoldsTheList) {
  auto accepted = tovira::testing::take_search_frame(
      h.runtime().stores().searches(), h.runtime().home(),
      R"({"jsonrpc":"2.0","id":2,"method":"session/search","params":{"requestId":"r1","keyword":"  NEEDLE "}})",
      sink());
  ASSERT_TRUE(accepted);
  Json answer = this->answer(accepted);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  std::vector<std::string> got = ids_of(answer["result"]["sessions"]);
  // Sessions 990, 980, ... 0 by their message, and the three titles, newest first.
  std::vector<std::string> expected;
  for (int n = 999; n >= 0; --n)
    if (n % 10 == 0 || n == 5 || n == 995) {
      char id[16];
      std::snprintf(id, sizeof id, "s_%04d", n);
      expected.push_back(id);
    }
  expected.resize(50);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(answer["result"]["sessions"][0].contains("snippet"));  // its title matched
  EXPECT_EQ(answer["result"]["sessions"][1]["matchItemId"], "m99050");
  EXPECT_EQ(answer["result"]["sessions"][1]["snippet"], "we found the Needle at last");

  // The title pre-pass first, then the message matches in list order, each session once.
  std::vector<std::string> streamed;
  for (const Json& n : partials) {
    EXPECT_EQ(n["method"], "session/searchPartial");
    EXPECT_EQ(n["params"]["requestId"], "r1");
    EXPECT_EQ(n["params"]["keyword"], "  NEEDLE ");
    EXPECT_LE(n["params"]["sessions"].size(), 10u);
    for (const auto& id : ids_of(n["params"]["sessions"])) streamed.push_back(id);
  }
  ASSERT_GE(streamed.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(streamed.begin(), streamed.begin() + 3),
            (std::vector<std::string>{"s_0995", "s_0500", "s_0005"}));
  std::vector<std::string> rest(streamed.begin() + 3, streamed.end());
  std::vector<std::string> message_matches;
  for (const auto& id : got)
    if (id != "s_0995" && id != "s_0500" && id != "s_0005") message_matches.push_back(id);
  EXPECT_EQ(rest, message_matches);
}

TEST_F(SearchTest, CancelStopsTheScanAndNoPartialFollows) {
  std::atomic<int> seen{0};
  auto accepted = take(R"({"requestId":"r2","keyword":"needle"})", sink([&](const Json&) {
                         if (seen++ == 1) {
                           Json r =
                               J(h.send(R"({"id":4,"method":"session/search/cancel","params":{"requestId":"r2"}})"));
                           EXPECT_EQ(r["result"]["cancelled"], true);
                         }
                       }));
  Json answer = this->answer(accepted);
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_EQ(answer["error"]["message"], ss::texts::kCancelled);
  EXPECT_EQ(seen.load(), 2);
  // The scan has stopped: later batches were never sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen.load(), 2);
}

TEST_F(SearchTest, SecondSearchSupersedesTheFirst) {
  // The second search arrives on the scanning thread while the first one runs; the first
  // answers as soon as it is superseded, possibly before that thread has handed it over.
  std::unique_ptr<ss::Accepted> second;
  std::promise<void> handed;
  bool taken = false;
  auto first = take(
      R"({"requestId":"same","keyword":"needle"})", sink([&](const Json&) {
        if (taken) return;
        taken = true;
        second = std::make_unique<ss::Accepted>(std::move(*take(R"({"requestId":"same","keyword":"needle"})", {})));
        handed.set_value();
      }));
  Json a = answer(first);
  EXPECT_EQ(a["error"]["code"], -32603);
  EXPECT_EQ(a["error"]["message"], ss::texts::kCancelled);
  ASSERT_EQ(handed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(second);
  Json b = answer(second);
  ASSERT_TRUE(b.contains("result")) << b.dump();
  EXPECT_EQ(b["result"]["sessions"].size(), 50u);
}

TEST_F(SearchTest, EarlyCancelRefusesTheSearchOnce) {
  auto& state = h.runtime().stores().searches().state();
  auto now = ss::Clock::now();
  state.now = [&] { return now; };
  J(h.send(R"({"id":4,"method":"session/search/cancel","params":{"requestId":"early"}})"));
  auto refused = take(R"({"requestId":"early","keyword":"chat 7"})", {});
  Json r = answer(refused);
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_EQ(r["error"]["message"], ss::texts::kCancelled);
  EXPECT_TRUE(answer(take(R"({"requestId":"early","keyword":"absent-word"})", {})).contains("result"));
  J(h.send(R"({"id":4,"method":"session/search/cancel","params":{"requestId":"late"}})"));
  now += std::chrono::seconds(31);
  EXPECT_TRUE(answer(take(R"({"requestId":"late","keyword":"absent-word"})", {})).contains("result"));
}

// Folding reaches texts written with other letters or escapes, whether or not the stored
// body is plain ASCII.
TEST_F(SearchTest, FoldedMatchesInEveryStoredForm) {
  h.sql(
      "INSERT INTO sessions(id,title,created_at,updated_at,config) VALUES "
      "('s_a','',1,2000000000000,'{}'),('s_b','',1,2000000000001,'{}'),('s_c','',1,2000000000002,'{}'),"
      "('s_d','',1,2000000000003,'{}');"
      "INSERT INTO transcript(session_id,message_id,body) VALUES "
      "('s_a','x1','{\"ID\":\"x1\",\"Role\":\"user\",\"Content\":\"die Straße\"}'),"
      "('s_b','x2','{\"ID\":\"x2\",\"Role\":\"user\",\"Content\":\"DIE STRASSE\"}'),"
      "('s_c','x3','{\"ID\":\"x3\",\"Role\":\"user\",\"Content\":\"die \\u0053trasse\"}'),"
      "('s_d','x4','{\"ID\":\"x4\",\"Role\":\"user\",\"Content\":\"die strase\"}');");
  Json answer = this->answer(take(R"({"keyword":"straße"})", {}));
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(ids_of(answer["result"]["sessions"]), (std::vector<std::string>{"s_c", "s_b", "s_a"}));
}

// Stored bodies that are passed over unparsed must be exactly those that cannot match: for
// keywords with and without cased letters, over Chinese, ASCII, Turkish, German, Greek and
// fullwidth texts written plainly or with escapes, the scan finds what parsing and matching
// every message finds.
TEST(SearchPassOver, FindsWhatMatchingEveryMessageFinds) {
  tovira::testing::ServerHarness h;
  h.send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"}}})");
  ASSERT_TRUE(tovira_app_server::turn::submission_db(h.agent_home()));
  const std::vector<std::string> bodies = {
      R"({"ID":"a","Role":"user","Content":"我们讨论天气"})",
      R"({"ID":"b","Role":"assistant","Content":"今天\n天气很好"})",
      R"({"ID":"c","Role":"user","Content":"\u5929\u6c14预报"})",
      R"({"ID":"d","Role":"assistant","Content":"关于 NEEDLE 的讨论，好的"})",
      R"({"ID":"e","Role":"user","Content":"İstanbul'da buluşalım"})",
      R"({"ID":"f","Role":"user","Content":"die Straße"})",
      R"({"ID":"g","Role":"user","Content":"DIE STRASSE"})",
      R"({"ID":"h","Role":"assistant","Content":"5 \u212A und 5 K"})",
      R"({"ID":"i","Role":"assistant","Content":"5 K"})",
      R"({"ID":"j","Role":"user","Content":"line one\nline TWO"})",
      R"({"ID":"k","Role":"user","Content":"say \"hi\" to C:\\users"})",
      R"({"ID":"天气","Role":"tool","Content":"no call id"})",
      R"({"ID":"m","Role":"user","Content":"ＡＢＣ全角"})",
      R"({"ID":"n","Role":"user","Content":"ΟΔΟΣ"})",
      R"({"ID":"o","Role":"user","Content":"x","Shown":{"Text":"显示的天气"}})",
      R"({"ID":"p","Role":"user","Content":"天气","Shown":{"Hidden":true}})",
      R"({"ID":"q","Role":"user","Content":"a\/b 天\u6c14"})",
      R"({"ID":"r","Role":"user","Content":"ſtraße"})",
      R"({"ID":"s","Role":"user","Content":"caf\u00e9 CAFÉ"})",
      R"({"ID":"t","Role":"user","Content":"tab\there"})",
  };
  std::string sql;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string id = "s_" + std::to_string(100 + i), body = bodies[i];
    for (std::size_t at = body.find('\''); at != std::string::npos; at = body.find('\'', at + 2)) body.insert(at, "'");
    sql += "INSERT INTO sessions(id,title,created_at,updated_at,workdir,config) VALUES ('" + id + "','',1," +
           std::to_string(1000 + i) + ",'','{}');INSERT INTO transcript(session_id,message_id,body) VALUES ('" + id +
           "','m" + std::to_string(i) + "','" + body + "');";
  }
  h.sql("DELETE FROM sessions;" + sql);
  const std::vector<std::string> keywords = {
      "天气", "天",      "，好的", "预报",   "needle", "NEEDLE",    "讨论，", "i̇stanbul", "İSTANBUL", "\u0307",  "ss",
      "ß",    "STRASSE", "k",      "5 k",    "two",    "one\nline", "\"hi\"", "\\users",  "c:\\",     "ａｂｃ",  "ABC",
      "ς",    "οδος",    "a/b",    "天气预", "显示",   "é",         "café",   "\there",   "ſ",        "no call", "x"};
  for (const std::string& keyword : keywords) {
    std::string folded = tovira::platform::text::case_fold(keyword);
    std::vector<std::pair<std::string, std::string>> expected;
    for (std::size_t i = bodies.size(); i-- > 0;)
      if (auto found = search::hit(J(bodies[i]), folded, 0))
        expected.emplace_back("s_" + std::to_string(100 + i), found->snippet);
    tovira::platform::async::CancellationToken token;
    auto got = search::search_sessions(h.agent_home(), keyword, token, nullptr);
    ASSERT_TRUE(got) << keyword;
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& s : *got) listed.emplace_back(s.id, s.snippet);
    EXPECT_EQ(listed, expected) << keyword;
  }
  // A few of the above spelt out, so that the oracle itself is seen to reach across forms.
  tovira::platform::async::CancellationToken token;
  auto ids = [&](const std::string& keyword) {
    std::vector<std::string> out;
    auto got = search::search_sessions(h.agent_home(), keyword, token, nullptr);
    if (got)
      for (const auto& s : *got) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids("天气"), (std::vector<std::string>{"s_116", "s_114", "s_102", "s_101", "s_100"}));
  EXPECT_EQ(ids("\u0307"), (std::vector<std::string>{"s_104"}));
  EXPECT_EQ(ids("ss"), (std::vector<std::string>{"s_117", "s_106", "s_105"}));
  EXPECT_EQ(ids("k"), (std::vector<std::string>{"s_108", "s_107"}));
}

// A keyword's place in a stored body decides nothing: at every place near the ends of bodies
// of every length, in mixed case, or reached only through a character that folds to its last
// letter (written plainly or as an escape), a session is found by its keyword with the snippet
// that matching its message gives. Each keyword is held by a group of sessions that fits one
// answer, and by no other session.
TEST(SearchPassOver, KeywordsAtEveryPlaceOfBodiesOfEveryLength) {
  tovira::testing::ServerHarness h;
  h.send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"}}})");
  ASSERT_TRUE(tovira_app_server::turn::submission_db(h.agent_home()));
  struct Group {
    std::string keyword;
    std::vector<std::pair<std::string, std::string>> sessions;  // newest first: id, snippet
  };
  std::vector<Group> groups;
  const char* forms[] = {"ZaBk", "zab\xE2\x84\xAA" /* KELVIN SIGN */, "zab\\u004B"};
  auto fill = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "x y."[i % 4];
    return out;
  };
  h.sql("DELETE FROM sessions;");
  std::string sql;
  std::size_t n = 0;
  // With and without an ID, so that some bodies are shorter than the places a block reads.
  const char* heads[] = {R"({"ID":"m","Role":"user","Content":")", R"({"Role":"user","Content":")"};
  for (const char* head : heads)
    for (int before = 0; before <= 40; ++before)
      for (int after : {0, 1, 7, 15, 16, 17, 31, 32, 33})
        for (const char* form : forms) {
          if (n % search::kMaxResults == 0) {
            std::size_t g = groups.size();
            groups.push_back({{'z', static_cast<char>('a' + g / 26), static_cast<char>('a' + g % 26), 'k'}, {}});
          }
          Group& group = groups.back();
          std::string token = form;
          token[1] = group.keyword[1];
          token[2] = group.keyword[2];
          std::string id = "s_" + std::to_string(1000 + n);
          std::string body = head + fill(before) + token + fill(after) + "\"}";
          auto expected = search::hit(J(body), group.keyword, 0);
          ASSERT_TRUE(expected) << body;
          group.sessions.insert(group.sessions.begin(), {id, expected->snippet});
          sql += "INSERT INTO sessions(id,title,created_at,updated_at,workdir,config) VALUES ('" + id + "','',1," +
                 std::to_string(1000 + n) + ",'','{}');INSERT INTO transcript(session_id,message_id,body) VALUES ('" +
                 id + "','m','" + body + "');";
          // The shell takes the statements as one argument: a few at a time.
          if (++n % 100 == 0) h.sql(std::exchange(sql, ""));
        }
  h.sql(sql);
  for (const Group& group : groups) {
    tovira::platform::async::CancellationToken token;
    auto got = search::search_sessions(h.agent_home(), group.keyword, token, nullptr);
    ASSERT_TRUE(got) << group.keyword;
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& s : *got) listed.emplace_back(s.id, s.snippet);
    EXPECT_EQ(listed, group.sessions) << group.keyword;
  }
}

// The filter that passes over stored bodies, against a plain search of the same bytes, over
// random bodies of every length and random ASCII keywords: a body is passed over exactly when
// it is plain ASCII without a \u escape (and without any escape, for a keyword holding a
// character an escape stands for) and lacks the keyword in any case, wherever in it the
// keyword stands, its last byte included.
TEST(SearchPassOver, TheFilterAgreesWithAPlainSearchOfRandomBodies) {
  std::mt19937 random(20261231);
  const std::string alphabet = "abcAB \\u\"/\n{}:x\x01";
  const std::vector<std::string> longer = {"\xC3\xA9", "\xE5\xA4\xA9", "\xF0\x9F\x98\x80"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
  };
  std::size_t passed_over = 0, read = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string keyword;
    // Letters, and characters an escape stands for: keywords the filter decides byte by byte.
    for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) keyword += "abcu\"/"[pick(6)];
    std::string body;
    for (std::size_t i = 0, n = pick(round % 2 ? 80 : 400); i < n; ++i)
      body += pick(40) == 0 ? longer[pick(longer.size())] : std::string(1, alphabet[pick(alphabet.size())]);
    if (pick(3) == 0) body += keyword;  // at the very end, the last byte among them
    const std::string folded = lower(body);
    const bool plain = std::all_of(body.begin(), body.end(), [](unsigned char c) { return c < 0x80; }) &&
                       body.find("\\u") == std::string::npos;
    const bool escapes = keyword.find_first_of("\"/\\") != std::string::npos && body.find('\\') != std::string::npos;
    const bool lacks = plain && !escapes && folded.find(keyword) == std::string::npos;
    const search::Prefilter filter(keyword);
    ASSERT_EQ(filter.cannot_match(body), lacks) << "keyword " << keyword << " body " << body;
    (lacks ? passed_over : read)++;
  }
  // Both answers were met often.
  EXPECT_GT(passed_over, 2000u);
  EXPECT_GT(read, 2000u);
}

// How a session's stored rows are read: a match after hundreds of rows passed over (some of
// them unreadable) names its message by its place among all of them; a session without
// transcript rows is searched in its stored array, one with rows never is; a deleted
// session's rows are gone with it.
TEST(SearchStoredRows, PlacesArraysAndDeletedSessions) {
  tovira::testing::ServerHarness h;
  h.send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"}}})");
  ASSERT_TRUE(tovira_app_server::turn::submission_db(h.agent_home()));
  h.sql(
      "DELETE FROM sessions;"
      "INSERT INTO sessions(id,title,created_at,updated_at,workdir,config,messages) VALUES "
      "('s_long','',1,10,'','{}','[]'),('s_array','',1,20,'','{}',"
      "'[{\"Role\":\"user\",\"Content\":\"x\"},{\"Role\":\"user\",\"Content\":\"a NEEDLE here\"}]'),"
      "('s_both','',1,30,'','{}','[{\"Role\":\"user\",\"Content\":\"needle\"}]'),('s_gone','',1,40,'','{}','[]');"
      "WITH RECURSIVE m(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM m WHERE n<298) "
      "INSERT INTO transcript(session_id,message_id,body) SELECT 's_long','m'||n,CASE WHEN n%50=7 THEN "
      "'not json needle' ELSE json_object('ID','m'||n,'Role','user','Content','row '||n) END FROM m;"
      "INSERT INTO transcript(session_id,message_id,body) VALUES "
      "('s_long','last','{\"Role\":\"assistant\",\"Content\":\"the Needle at last\"}'),"
      "('s_both','b1','{\"ID\":\"b1\",\"Role\":\"user\",\"Content\":\"nothing\"}'),"
      "('s_gone','g1','{\"ID\":\"g1\",\"Role\":\"user\",\"Content\":\"needle\"}');"
      "DELETE FROM sessions WHERE id='s_gone';");
  tovira::platform::async::CancellationToken token;
  auto got = search::search_sessions(h.agent_home(), "needle", token, nullptr);
  ASSERT_TRUE(got);
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& s : *got) listed.emplace_back(s.id, s.match_item_id + " " + s.snippet);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"s_array", "user_h1 a NEEDLE here"},
                                                                      {"s_long", "msg_h299 the Needle at last"}}));
}

// Sessions whose rows lie together, apart, interleaved with other sessions' rows or spread
// over the whole table, in any mix: each session found is found by its first matching message
// in its own order, never by another session's row that lies between its own, and the answer
// is the one matching every message of every session in list order gives.
TEST(SearchStoredRows, SessionsInterleavedInTheTableAreEachSearchedInTheirOwnOrder) {
  tovira::testing::ServerHarness h;
  h.send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"}}})");
  ASSERT_TRUE(tovira_app_server::turn::submission_db(h.agent_home()));
  std::mt19937 random(7);
  constexpr int kSessions = 80;
  struct Row {
    int session;
    std::string body;
  };
  std::vector<Row> together, spread;
  for (int s = 0; s < kSessions; ++s)
    for (int i = 0, n = 1 + static_cast<int>(random() % 12); i < n; ++i) {
      // A few words of each message; "common" in most, "rare" in some, "zebra" in none.
      std::string content = "s" + std::to_string(s) + " m" + std::to_string(i) + (random() % 3 ? " common" : "") +
                            (random() % 9 == 0 ? " Rare" : "");
      Json body = Json::object({{"ID", "s" + std::to_string(s) + "_" + std::to_string(i)},
                                {"Role", i % 2 ? "assistant" : "user"},
                                {"Content", content}});
      (s % 3 == 0 ? together : spread).push_back({s, json::dump(body)});
    }
  // A third of the sessions keep their rows together, in the middle of the others; the rest
  // are shuffled through the whole table, their order within each session kept.
  std::vector<Row> rows;
  std::vector<std::vector<Row>> by_session(kSessions);
  for (Row& r : spread) by_session[r.session].push_back(r);
  std::vector<int> order;
  for (int s = 0; s < kSessions; ++s)
    for (std::size_t i = 0; i < by_session[s].size(); ++i) order.push_back(s);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<std::size_t> next(kSessions, 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == order.size() / 2) rows.insert(rows.end(), together.begin(), together.end());
    rows.push_back(by_session[order[i]][next[order[i]]++]);
  }
  std::string sql = "DELETE FROM sessions;";
  for (int s = 0; s < kSessions; ++s)
    sql += "INSERT INTO sessions(id,title,created_at,updated_at,workdir,config) VALUES ('s_" + std::to_string(s) +
           "','',1," + std::to_string(1000 + (s * 37) % kSessions) + ",'','{}');";
  h.sql(sql);
  for (std::size_t i = 0; i < rows.size(); i += 100) {
    std::string batch;
    for (std::size_t j = i; j < std::min(rows.size(), i + 100); ++j)
      batch += "INSERT INTO transcript(session_id,message_id,body) VALUES ('s_" + std::to_string(rows[j].session) +
               "','r" + std::to_string(j) + "','" + rows[j].body + "');";
    h.sql(batch);
  }
  // The oracle: every session in list order, its messages in its own order.
  std::vector<int> listed_order(kSessions);
  for (int s = 0; s < kSessions; ++s) listed_order[s] = s;
  std::sort(listed_order.begin(), listed_order.end(),
            [](int a, int b) { return (a * 37) % kSessions > (b * 37) % kSessions; });
  for (const std::string keyword : {"common", "rare", "zebra", "s7 m", "m0"}) {
    std::string folded = tovira::platform::text::case_fold(keyword);
    std::vector<std::pair<std::string, std::string>> expected;
    for (int s : listed_order) {
      if (expected.size() == search::kMaxResults) break;
      std::vector<Row> own;
      for (const Row& r : rows)
        if (r.session == s) own.push_back(r);
      for (std::size_t i = 0; i < own.size(); ++i)
        if (auto found = search::hit(J(own[i].body), folded, i)) {
          expected.emplace_back("s_" + std::to_string(s), found->item_id + " " + found->snippet);
          break;
        }
    }
    tovira::platform::async::CancellationToken token;
    auto got = search::search_sessions(h.agent_home(), keyword, token, nullptr);
    ASSERT_TRUE(got) << keyword;
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& s : *got) listed.emplace_back(s.id, s.match_item_id + " " + s.snippet);
    EXPECT_EQ(listed, expected) << keyword;
  }
}

TEST_F(SearchTest, ParametersAndShutdown) {
  std::string long_id(129, 'x');
  EXPECT_EQ(answer(take(R"({"requestId":")" + long_id + R"("})", {}))["error"]["message"], ss::texts::kBadParams);
  EXPECT_EQ(answer(take(R"({"keyword":5})", {}))["error"]["message"], ss::texts::kBadParams);
  EXPECT_FALSE(tovira::testing::take_search_frame(h.runtime().stores().searches(), h.runtime().home(),
                                                  R"({"method":"session/search"})", {}));
  Json bad = J(h.send(R"({"id":4,"method":"session/search/cancel","params":{"requestId":""}})"));
  EXPECT_EQ(bad["error"]["message"], ss::texts::kBadRequestId);
  // A blank keyword lists every active session without snippets.
  Json all = answer(take(R"({"keyword":"   "})", {}));
  EXPECT_EQ(all["result"]["sessions"].size(), 1000u);
  h.runtime().turns().interrupt_all();
  EXPECT_EQ(answer(take(R"({"keyword":"x"})", {}))["error"]["message"], ss::texts::kCancelled);
}

TEST(SearchParams, TextsWithinTheirLimitsOrNothing) {
  struct Case {
    std::string params;
    bool read;
    std::string request_id, keyword;
  };
  const std::string id128(128, 'r'), key1024(1024, 'k');
  const Case cases[] = {
      {"{}", true, "", ""},
      {"null", true, "", ""},
      {R"("text")", true, "", ""},
      {R"({"requestId":null,"keyword":null})", true, "", ""},
      {R"({"requestId":")" + id128 + R"(","keyword":")" + key1024 + R"("})", true, id128, key1024},
      {R"({"requestId":")" + id128 + R"(r"})", false, "", ""},
      {R"({"keyword":")" + key1024 + R"(k"})", false, "", ""},
      {R"({"requestId":5})", false, "", ""},
      {R"({"keyword":["a"]})", false, "", ""},
      {R"({"requestId":"a","keyword":false})", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = ss::SearchParams::from_json(J(c.params));
    ASSERT_EQ(got.has_value(), c.read) << c.params;
    if (!got) {
      EXPECT_EQ(got.error().code, tovira_app_server::rpc::ErrorCode::InvalidParams);
      EXPECT_EQ(got.error().message, ss::texts::kBadParams);
      continue;
    }
    EXPECT_EQ(got->request_id, c.request_id) << c.params;
    EXPECT_EQ(got->keyword, c.keyword) << c.params;
  }
}

// The method table refuses params that do not fit at once, before the search registers: a
// running search under the same request id is not superseded by the refused one.
TEST_F(SearchTest, RefusedParamsAnswerAtOnceAndRegisterNothing) {
  auto first = take(R"({"requestId":"same","keyword":"needle"})", {});
  ASSERT_TRUE(first && first->search);
  auto d = h.runtime().requests().dispatch(tovira_app_server::rpc::decode(
      R"({"id":7,"method":"session/search","params":{"requestId":"same","keyword":5}})"));
  EXPECT_FALSE(d.later);
  ASSERT_TRUE(d.response);
  EXPECT_EQ((*d.response)["id"], 7);
  EXPECT_EQ((*d.response)["error"]["code"], -32602);
  EXPECT_EQ((*d.response)["error"]["message"], ss::texts::kBadParams);
  EXPECT_FALSE(first->search->token().is_cancelled());
  Json a = answer(first);
  ASSERT_TRUE(a.contains("result")) << a.dump();
  EXPECT_EQ(a["result"]["sessions"].size(), 50u);
  // Params that fit are taken and answered later, under the request's own id.
  auto taken = h.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"id":"q","method":"session/search","params":{"keyword":"needle"}})"));
  ASSERT_TRUE(taken.later);
  EXPECT_FALSE(taken.response);
  Json b = executor.block_on((*taken.later)(executor, [](const auto&) {}));
  EXPECT_EQ(b["id"], "q");
  EXPECT_EQ(b["result"]["sessions"].size(), 50u);
}

struct Answers {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Json> got;
};

tovira::platform::async::Task<void> answer_into(ss::Accepted accepted, tovira::platform::async::Runtime& executor,
                                                std::shared_ptr<Answers> out) {
  Json reply = co_await tovira::testing::answer_search(std::move(accepted), executor);
  std::lock_guard g(out->lock);
  out->got.push_back(std::move(reply));
  out->cv.notify_all();
}

// Searches wait on the asynchronous runtime and scan apart from the blocking pool: however
// many run, and however long their scans take (here each is held in its first batch), a turn
// still finds the threads its SQLite steps need.
TEST(SearchesBesideTurns, ATurnCompletesWhileSixSearchesScan) {
  runtime_test::Harness t;
  std::string sid = t.start_session();
  ASSERT_TRUE(tovira_app_server::turn::submission_db(t.h.agent_home()));
  t.h.sql(seed_sql());

  std::promise<void> turn_done;
  std::shared_future<void> released = turn_done.get_future().share();
  std::mutex lock;
  std::condition_variable cv;
  int held = 0;
  ss::EventSink hold = [&](const Json&) {
    {
      std::lock_guard g(lock);
      ++held;
    }
    cv.notify_all();
    released.wait_for(std::chrono::seconds(15));
  };
  auto answers = std::make_shared<Answers>();
  constexpr int kSearches = 6;
  for (int i = 0; i < kSearches; ++i) {
    auto accepted = tovira::testing::take_search_frame(
        t.runtime().stores().searches(), t.runtime().home(),
        R"({"jsonrpc":"2.0","id":2,"method":"session/search","params":{"requestId":"q)" + std::to_string(i) +
            R"(","keyword":"needle"}})",
        hold);
    ASSERT_TRUE(accepted);
    t.executor_.spawn(answer_into(std::move(*accepted), t.executor_, answers));
  }
  {
    std::unique_lock g(lock);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return held >= 2; }));
  }

  t.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("answered beside the searches")));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.turn_start(sid, "r1", "hello").contains("result"));
  bool completed = t.wait_for("turn/completed", 1, 10);
  auto took = std::chrono::steady_clock::now() - start;
  turn_done.set_value();
  EXPECT_TRUE(completed);
  EXPECT_LT(took, std::chrono::seconds(5));

  std::unique_lock g(answers->lock);
  ASSERT_TRUE(answers->cv.wait_for(g, std::chrono::seconds(30), [&] { return answers->got.size() == kSearches; }));
  for (const Json& reply : answers->got) EXPECT_EQ(reply["result"]["sessions"].size(), 50u) << reply.dump();
}

}  // namespace
