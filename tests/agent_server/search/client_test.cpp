// The search client against the stand-in services over TLS: each kind's request, the
// reply's caps and checks, and the hits cleaned of the key.
#include <gtest/gtest.h>

#include <mutex>

#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"
#include "tests/support/fake_search_engines.hpp"

namespace {

namespace search = tovira_app_server::search;
namespace texts = search::texts;
using search::Json;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;

// Searches run on the fixture's own runtime against two servers: engines answers like the real
// services and records requests, while raw returns whatever reply a test has put in next.
class Client : public ::testing::Test {
 protected:
  tovira::platform::async::Runtime rt{1, 2};
  tovira::testing::FakeSearchEngines engines{"tvly-KEY1", "serp-KEY2", "iqs-KEY3"};
  tovira::testing::LoopbackHttpServer raw{tovira::testing::LoopbackHttpServer::Options{.tls = true}};

  // The mutex and the reply are held by shared pointers because the route handler keeps its own
  // copies of them and so does not depend on the fixture's members being alive.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<Reply> next = std::make_shared<Reply>();

  void SetUp() override {
    search::client::set_options({tovira::testing::FakeSearchEngines::ca_file()});
    // The handler runs while the test thread is blocked in run(), so the reply is copied out under
    // the lock.
    raw.route("*", "/search", [lock = lock, next = next](const RecordedRequest&) {
      std::lock_guard guard(*lock);
      return *next;
    });
  }
  // The body of the destructor runs before any member is destroyed, so the runtime has stopped
  // before the two servers go away.
  ~Client() override { rt.shutdown(); }

  tovira::platform::Result<Json> run(const std::string& provider, const std::string& base, const std::string& key,
                                     const std::string& query, int64_t count) {
    // The key goes in as a separate argument and the engine's own fields stay fixed, so a test
    // varies just the provider, address, key, query and count.
    search::Engine e{1, provider, "n", base, "", true};
    return rt.block_on(search::client::search(e, key, query, count));
  }
  // The failure text, or "" for a success.
  std::string raw_reply(Reply reply) {
    {
      // The inner block gives the lock back before the search starts. The handler takes the same
      // mutex, so holding it across run() would leave both sides waiting.
      std::lock_guard guard(*lock);
      *next = std::move(reply);
    }
    auto r = run("tavily", raw.base_url(), "k", "q", 5);
    // A success with hits is turned into a failure text, so "" stands for a success with an empty
    // result list.
    if (r && !(*r)["results"].empty()) return "unexpected hits";
    return r ? std::string() : r.error().message;
  }
};

TEST_F(Client, EachKindSpeaksItsServicesShape) {
  auto t = run("tavily", engines.base_url(), "tvly-KEY1", "  rust  ", 3);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)["provider"], "tavily");
  EXPECT_EQ((*t)["query"], "rust");
  ASSERT_EQ((*t)["results"].size(), 3u);
  // Comparing the dumped text fixes the member order and rules out extra members. The x in the raw
  // string's delimiter is needed because the snippet ends in a bracket and a quote, which would
  // close a plain raw string.
  EXPECT_EQ((*t)["results"][0].dump(),
            R"x({"title":"Result 1 for rust","url":"https://example.org/1","snippet":"About rust (1)"})x");
  auto tr = engines.requests().back();
  EXPECT_EQ(tr.header("accept"), "application/json");
  EXPECT_EQ(tr.body,
            R"({"api_key":"tvly-KEY1","query":"rust","max_results":3,"search_depth":"basic","include_answer":false})");

  // The address already holds a query, a count and a key. Those three are replaced and put at the
  // end, engine and hl stay in place, and the blank in "a b" becomes a plus sign.
  auto s = run("serpapi", engines.url("/?engine=bing&hl=zh-cn&q=old&num=1&api_key=old"), "serp-KEY2", "a b", 7);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["results"].size(), 7u);
  EXPECT_EQ(engines.requests().back().target, "/search.json?engine=bing&hl=zh-cn&q=a+b&api_key=serp-KEY2&num=7");
  // An empty engine parameter is dropped and google is used. A count of 99 is cut to 10.
  auto s2 = run("serpapi", engines.url("/?engine=&hl=zh-cn"), "serp-KEY2", "x", 99);
  ASSERT_TRUE(s2) << s2.error();
  EXPECT_EQ((*s2)["results"].size(), 10u);
  EXPECT_EQ(engines.requests().back().target, "/search.json?hl=zh-cn&engine=google&q=x&api_key=serp-KEY2&num=10");

  // A key pasted with its Bearer prefix is accepted in any letter case and with stray blanks, and
  // the prefix is sent once. A count of 0 gives 5 results.
  auto i = run("aliyun-iqs", engines.url("/search/unified"), "BeArEr  iqs-KEY3 ", "天气", 0);
  ASSERT_TRUE(i) << i.error();
  EXPECT_EQ((*i)["results"].size(), 5u);
  auto ir = engines.requests().back();
  EXPECT_EQ(ir.header("authorization"), "Bearer iqs-KEY3");
  EXPECT_EQ(ir.body, R"({"query":"天气","engineType":"LiteAdvanced","contents":{"mainText":true,"markdownText":false,)"
                     R"("summary":false,"rerankScore":true},"advancedParams":{"numResults":5}})");
  // A wrong key is the service's 401, reported by status alone.
  EXPECT_EQ(run("aliyun-iqs", engines.url("/search/unified"), "other", "x", 1).error(),
            tovira::platform::text::fill(texts::kHttpStatus, "401"));
}

TEST_F(Client, ChecksBeforeAnythingIsSent) {
  // The query limit counts characters, not bytes: 2048 of these take 6144 bytes in UTF-8 and are
  // accepted, and one more is refused.
  std::string longest;
  for (int i = 0; i < 2048; ++i) longest += "中";
  // The key with a line break would otherwise add a header of its own to the request, since this
  // kind sends its key in one; a key outside ASCII is refused with the same message.
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"tavily", "k", "   ", texts::kBadQuery},
      {"tavily", "k", longest + "中", texts::kBadQuery},
      {"tavily", "", "q", texts::kNoKey},
      {"bing", "k", "q", texts::kUnknownProvider},
      {"aliyun-iqs", "key\nInjected: 1", "q", texts::kBadIqsKey},
      {"aliyun-iqs", "键", "q", texts::kBadIqsKey},
  };
  for (const auto& [provider, key, query, message] : cases)
    EXPECT_EQ(run(provider, engines.base_url() + "/search/unified", key, query, 1).error(), message) << provider;
  EXPECT_TRUE(run("tavily", engines.base_url(), "tvly-KEY1", longest, 1));
  // One recorded request, that of the longest allowed query, shows that none of the refused cases
  // reached the service.
  EXPECT_EQ(engines.requests().size(), 1u);
}

TEST_F(Client, RepliesAreReadUnderTheirCaps) {
  // A redirect is not followed: the key stays with the address the user entered.
  EXPECT_EQ(run("tavily", engines.url("/moved"), "tvly-KEY1", "q", 1).error(),
            tovira::platform::text::fill(texts::kHttpStatus, "301"));
  // The request that was answered with the redirect is the only one; a followed redirect would
  // have made a second.
  EXPECT_EQ(engines.requests().size(), 1u);

  // The padding fills the body to exactly 4,194,304 bytes, less two for the closing quote and
  // brace. That size is still accepted.
  std::string exact = R"({"results":[],"pad":")";
  exact += std::string(4'194'304 - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 4'194'304u);
  EXPECT_EQ(raw_reply(Reply::json(200, exact)), "");
  std::string over = exact;
  // The extra byte goes in front of the closing quote and brace, so the body stays valid JSON and
  // can fail on its size alone.
  over.insert(over.size() - 2, "x");
  EXPECT_EQ(raw_reply(Reply::json(200, over)), texts::kTooLarge);
  // Without a declared length the cap is checked piece by piece.
  Reply chunked = Reply::json(200, over);
  // Pieces of 262,144 bytes: the accepted body fills sixteen of them, and the one that is too
  // large needs a seventeenth for its last byte.
  chunked.chunk_size = 256 * 1024;
  EXPECT_EQ(raw_reply(chunked), texts::kTooLarge);
  chunked.body = exact;
  EXPECT_EQ(raw_reply(chunked), "");
  // An "error" of null counts as no error, while an empty text, false or an empty object still
  // counts as one. A repeated member makes the reply malformed. organic_results is not read for
  // tavily, so that reply passes with no hits.
  const std::pair<const char*, std::string> bodies[] = {
      {R"({"results":[],"error":null})", ""},
      {R"({"error":""})", texts::kServiceError},
      {R"({"error":false})", texts::kServiceError},
      {R"({"error":{}})", texts::kServiceError},
      {R"({"results":[{"title":3,"url":"https://a.example/"}]})", texts::kMalformed},
      {R"({"results":[1]})", texts::kMalformed},
      {R"({"results":[],"results":[]})", texts::kMalformed},
      {"", texts::kMalformed},
      {R"({"organic_results":[{"title":"t","link":"https://a.example/"}]})", ""},
  };
  for (const auto& [body, message] : bodies) EXPECT_EQ(raw_reply(Reply::json(200, body)), message) << body;
  EXPECT_EQ(run("tavily", "https://127.0.0.1:1", "k", "q", 1).error(), texts::kNoConnection);
}

TEST_F(Client, HitsAreCleanedOfTheKey) {
  // Six of these seven are dropped: no address, an empty url (the link beside it is not tried),
  // the key in the path, the key percent-encoded, a login in the address, and a scheme other than
  // http or https. The last takes its address from link and its snippet from content, as its own
  // snippet is blank.
  engines.extra_hits({
      R"({"title":"no address"})",
      R"({"title":"empty url","url":"","link":"https://fallback.example/"})",
      R"({"title":"key in path","url":"https://evil.example/tvly-KEY1"})",
      R"({"title":"key encoded","url":"https://evil.example/?k=tvly%2DKEY1"})",
      R"({"title":"creds","url":"https://u:p@evil.example/"})",
      R"({"title":"ftp","url":"ftp://evil.example/"})",
      R"({"title":"Shows tvly-KEY1","link":"https://ok.example/#frag","snippet":"  ","content":"tvly-KEY1 inside"})",
  });
  auto r = run("tavily", engines.base_url(), "tvly-KEY1", "q", 2);
  ASSERT_TRUE(r) << r.error();
  // Dropped hits do not use up the count: the place left over goes to the service's own first
  // result.
  ASSERT_EQ((*r)["results"].size(), 2u);
  EXPECT_EQ((*r)["results"][0].dump(),
            R"({"title":"Shows [已隐藏]","url":"https://ok.example/#frag","snippet":"[已隐藏] inside"})");
  EXPECT_EQ((*r)["results"][1]["title"], "Result 1 for q");
  EXPECT_EQ(r->dump().find("tvly-KEY1"), std::string::npos);

  // The snippet limit is 4000 characters, 12,000 bytes here. A snippet of that length stays whole;
  // with one more it is cut back to 4000 and marked.
  std::string s4000;
  for (int i = 0; i < 4000; ++i) s4000 += "字";
  engines.extra_hits({Json{{"title", "a"}, {"url", "https://a.example/"}, {"snippet", s4000}}.dump(),
                      Json{{"title", "b"}, {"url", "https://b.example/"}, {"snippet", s4000 + "x"}}.dump()});
  auto cut = run("tavily", engines.base_url(), "tvly-KEY1", "q", 2);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ((*cut)["results"][0]["snippet"], s4000);
  EXPECT_EQ((*cut)["results"][1]["snippet"], s4000 + texts::kTruncated);
}

TEST_F(Client, AFailedClientCreationIsTriedAgainByTheNextSearch) {
  // Without a readable certificate file the client cannot be built, and the search says so instead
  // of trying to connect.
  search::client::set_options({tovira::testing::FakeSearchEngines::ca_file().string() + ".missing"});
  EXPECT_EQ(run("tavily", engines.base_url(), "tvly-KEY1", "q", 1).error(), texts::kNoClient);
  // The failure must not be remembered, or search would stay broken for the life of the process
  // even after the file is in place.
  search::client::set_options({tovira::testing::FakeSearchEngines::ca_file()});
  EXPECT_TRUE(run("tavily", engines.base_url(), "tvly-KEY1", "q", 1));
}

}  // namespace
