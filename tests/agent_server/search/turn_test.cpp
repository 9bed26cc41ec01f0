// Web search end to end: engines created, tested and searched through the page's requests
// and a real turn on the scripted model, against the stand-in services over TLS; and the
// search engine card proposed by the model, answered as the page answers it.
#include <gtest/gtest.h>

#include "agent_server/app_config/texts.hpp"
#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "platform/text/text.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/fake_search_engines.hpp"
#include "tests/support/schedule_store.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Json;
namespace json = tovira::platform::json;
namespace search = tovira_app_server::search;
namespace stexts = search::texts;
namespace ctexts = tovira_app_server::app_config::texts;

// The three keys differ from one another, so that finding one in the output tells which engine let
// it out.
constexpr const char* kTavilyKey = "tvly-SECRET-7f3a";
constexpr const char* kSerpKey = "serp-SECRET-91bc";
constexpr const char* kIqsKey = "iqs-SECRET-5d20";

// Builds the streamed reply of a model that calls one tool. The first event carries the whole
// call, the second ends the choice with the reason "tool_calls", and the [DONE] marker closes the
// stream. The blank line after each event is what separates them.
std::string tool_stream(const std::string& name, const std::string& arguments) {
  // The arguments travel as a text that holds JSON, not as a nested object, so dumping the event
  // escapes them a second time.
  Json call = {
      {"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  Json first = {
      {"id", "c1"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", Json::array({call})}}}}})}};
  std::string out = "data: " + json::dump(first) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  return out + "data: [DONE]\n\n";
}

// Requests go in as a page would send them, and the model's side is played from scripted replies.
// Whatever comes back is kept, so that a test can look through it for keys at the end.
class WebSearch : public ::testing::Test {
 protected:
  runtime_test::Harness t;
  tovira::testing::FakeSearchEngines engines{kTavilyKey, kSerpKey, kIqsKey};
  std::shared_ptr<tovira::testing::ScheduleStore> schedules = std::make_shared<tovira::testing::ScheduleStore>();
  std::string session;
  std::vector<std::string> replies;  // every response the page received

  void SetUp() override {
    search::client::set_options({tovira::testing::FakeSearchEngines::ca_file()});
    // The runtime is moved into a builder and put back with the schedule store added. This has to
    // come before the handshake and the session, which belong to the runtime in place at the time.
    t.runtime() = std::move(t.runtime()).builder().with_schedules(schedules);
    t.runtime().set_desktop(true);
    // Announces that the page can answer questions, then opens the session that the turns of a
    // test share.
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
    session = t.start_session();
  }
  // A turn may still be running, or waiting on a card, when a test ends early. The engines are
  // declared after the harness and destroyed before it, so turns are stopped while both still
  // exist.
  void TearDown() override { t.runtime().turns().interrupt_all(); }

  // A request the page sends, answered as the hosts answer it: through the method table,
  // whose row hands out the work that reaches outside, run on the asynchronous runtime.
  Json page(const std::string& method, const Json& params) {
    std::string text = json::dump(Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", method}, {"params", params}});
    // Dispatching gives either a finished response or work still to be done. Methods that call a
    // search service take the second way.
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(text));
    Json reply;
    if (d.later) {
      auto later = std::move(*d.later);
      // The work is started with the executor and the sink and is waited for here, so page()
      // returns a complete reply in both cases.
      reply = t.executor_.block_on(later(t.executor_, t.sink()));
    } else if (d.response) {
      reply = *d.response;
    }
    replies.push_back(json::dump(reply));
    return reply;
  }
  // A turn whose model calls `tool` with `args` and then answers; what the tool gave the model.
  std::string turn_with(const std::string& tool, const std::string& args, const std::string& request) {
    // A turn takes two model calls: the first reply asks for the tool, the second ends the turn
    // once the tool's output has been sent back. Both have to be queued before the turn starts.
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream(tool, args)));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    // Counted before the start, so that the wait below is for this turn and not met by an earlier
    // one.
    std::size_t done = t.count("turn/completed");
    auto r = t.turn_start(session, request, "look it up");
    EXPECT_TRUE(r.contains("result")) << r.dump();
    EXPECT_TRUE(t.wait_for("turn/completed", done + 1, 60));
    return last_tool_output();
  }
  std::string last_tool_output() {
    // Each model request carries the conversation so far, so the newest tool output is the last
    // tool message of the last request; the loop keeps overwriting until it gets there.
    Json body = t.models.calls().back().json();
    std::string out;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") out = m["content"];
    return out;
  }
  // Looks in the raw body of the model request with that index, counted from 0 over the whole
  // test.
  bool offered(const std::string& tool, std::size_t call) {
    std::string body = t.models.calls().at(call).request.body;
    return body.find("\"name\":\"" + tool + "\"") != std::string::npos;
  }
  // Every text the system put out: page replies, notifications and the model requests.
  std::string everything() {
    std::string all;
    for (const auto& r : replies) all += r;
    for (const auto& e : t.events()) all += json::dump(e);
    for (const auto& c : t.models.calls()) all += c.request.body;
    return all;
  }
};

TEST_F(WebSearch, EachKindIsCreatedTestedAndSearchedInATurn) {
  ::testing::internal::CaptureStderr();
  // Without an engine the tool is not offered, and a call is answered without a request.
  EXPECT_NE(turn_with("web_search", R"({"query":"rust"})", "r0").find(tovira_app_server::turn::texts::kNoWebSearch),
            std::string::npos);
  // Request 0 is the first call of the turn just run, the one in which the tool would have been
  // offered.
  EXPECT_FALSE(offered("web_search", 0));

  struct Kind {
    const char* provider;
    std::string base;
    const char* key;
    const char* path;
  };
  // The first two kinds add their path to the bare address, while aliyun-iqs uses the address as
  // it stands and has to be given the full path.
  const Kind kinds[] = {{"tavily", engines.base_url(), kTavilyKey, "/search"},
                        {"serpapi", engines.base_url(), kSerpKey, "/search.json"},
                        {"aliyun-iqs", engines.url("/search/unified"), kIqsKey, "/search/unified"}};
  int n = 0;
  for (const auto& k : kinds) {
    ++n;
    Json created = page("search/create", {{"provider", k.provider}, {"baseUrl", k.base}, {"apiKey", k.key}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    EXPECT_EQ(created["result"]["apiKeySet"], true);
    EXPECT_EQ(created["result"]["enabled"], false);
    int64_t id = created["result"]["id"];
    // The engine is still disabled here; testing does not depend on that. The reply has three
    // results and leaves out the query that was sent.
    Json tested = page("search/test", {{"id", id}, {"query", "Tovira"}});
    ASSERT_TRUE(tested.contains("result")) << tested.dump();
    EXPECT_EQ(tested["result"]["provider"], k.provider);
    EXPECT_EQ(tested["result"]["results"].size(), 3u);
    EXPECT_FALSE(tested["result"].contains("query"));
    EXPECT_EQ(engines.requests().back().path, k.path);
    // Only this one enabled: the tool uses the lowest enabled engine.
    for (int other = 1; other < id; ++other) page("search/update", {{"id", other}, {"enabled", false}});
    ASSERT_TRUE(page("search/update", {{"id", id}, {"enabled", true}}).contains("result"));

    // The model's own arguments are cleaned as well: the query arrives trimmed, and the limit of 2
    // decides the number of results.
    std::string out = turn_with("web_search", R"({"query":" rust async ","limit":2})", "r" + std::to_string(n));
    // The turn has just added two model requests, so the second from the end is the one that made
    // the tool call.
    EXPECT_TRUE(offered("web_search", t.models.calls().size() - 2));
    auto parsed = json::parse(out);
    ASSERT_TRUE(parsed) << out;
    EXPECT_EQ((*parsed)["provider"], k.provider);
    EXPECT_EQ((*parsed)["query"], "rust async");
    ASSERT_EQ((*parsed)["results"].size(), 2u) << out;
    EXPECT_EQ((*parsed)["results"][0]["title"], "Result 1 for rust async");
    EXPECT_EQ(engines.requests().back().path, k.path);
  }
  // The transcript shows the search's result item.
  bool shown = false;
  for (const auto& e : t.events()) shown = shown || json::dump(e).find("Result 1 for rust async") != std::string::npos;
  EXPECT_TRUE(shown);
  Json listed = page("search/list", Json::object());
  EXPECT_EQ(listed["result"]["engines"].size(), 3u);
  // Captured from the start of the test, so the log lines of all three engines are included.
  std::string logs = ::testing::internal::GetCapturedStderr();
  for (const char* key : {kTavilyKey, kSerpKey, kIqsKey}) {
    // No key may show up in page replies, events, model requests or logs, although each was
    // entered, stored and sent to its service.
    EXPECT_EQ(everything().find(key), std::string::npos) << key;
    EXPECT_EQ(logs.find(key), std::string::npos) << key;
  }
}

TEST_F(WebSearch, RefusalsOfThePageRequests) {
  // Creating the engine does not contact the service, so an address that redirects is stored
  // without complaint and fails when it is tested.
  Json moved =
      page("search/create", {{"provider", "tavily"}, {"baseUrl", engines.url("/moved")}, {"apiKey", kTavilyKey}});
  int64_t id = moved["result"]["id"];
  // A redirect is not followed: the key never goes where the user did not send it.
  EXPECT_EQ(page("search/test", {{"id", id}, {"query", "x"}})["error"]["message"],
            tovira::platform::text::fill(stexts::kHttpStatus, "301"));
  EXPECT_EQ(engines.requests().size(), 1u);
  EXPECT_EQ(page("search/test", {{"id", 0}, {"query", "x"}})["error"]["message"], stexts::kBadId);
  // An id given as text is a malformed request, whereas 0 is a number that cannot be an id and 9
  // an id without an engine.
  EXPECT_EQ(page("search/test", {{"id", "1"}, {"query", "x"}})["error"]["message"], stexts::kBadProbe);
  EXPECT_EQ(page("search/test", {{"id", 9}, {"query", "x"}})["error"]["message"], stexts::kNoEngine);
  Json bad = page("search/create", {{"provider", "tavily"}, {"baseUrl", "http://search.example/"}});
  // -32602 is the JSON-RPC code for invalid parameters.
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_EQ(bad["error"]["message"], stexts::kNeedsHttps);
  // A disabled engine is tested like an enabled one; wrong key: the service's status.
  page("search/update", {{"id", id}, {"baseUrl", engines.base_url()}, {"apiKey", "wrong"}});
  EXPECT_EQ(page("search/test", {{"id", id}, {"query", "x"}})["error"]["message"],
            tovira::platform::text::fill(stexts::kHttpStatus, "401"));
}

// Adds the card to the fixture: the model proposes a change, the page shows it as a form, and the
// turn waits until the form is answered.
class SearchCard : public WebSearch {
 protected:
  // Waits for the card and not for the end of the turn, as the turn cannot finish before the
  // answer. The second scripted reply stays queued until then.
  Json propose(const std::string& args, const std::string& request) {
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("app_configure", args)));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    std::size_t before = t.count("appConfig/request");
    auto r = t.turn_start(session, request, "set up web search");
    EXPECT_TRUE(r.contains("result")) << r.dump();
    EXPECT_TRUE(t.wait_for("appConfig/request", before + 1));
    Json last;
    // The last request wins, so a second proposal in the same test gives its own card and not the
    // first one.
    for (const auto& e : t.events())
      if (e.value("method", "") == "appConfig/request") last = e;
    return last;
  }
  // Sends back every field with the value the card showed, as a page does when the user types
  // nothing but the key.
  static Json form(const Json& card, const std::string& key) {
    Json values = Json::object();
    for (const auto& f : card["fields"]) values[f["key"].get<std::string>()] = f["value"];
    values["apiKey"] = key;
    return values;
  }
  Json respond(const Json& params) { return page("configuration/respond", params); }
  // The argument is the number of turns completed in the whole test, so it is 1 for the first card
  // and 2 for the second.
  std::string finished_tool_output(std::size_t completed) {
    EXPECT_TRUE(t.wait_for("turn/completed", completed, 60));
    return last_tool_output();
  }
};

TEST_F(SearchCard, AProposedEngineIsTestedThenSavedEnabledAndReusedOnlyForItsOrigin) {
  Json frame =
      propose(json::dump(Json{{"category", "search"},
                              {"operation", "default"},
                              {"values", {{"provider", "tavily"}, {"baseUrl", engines.base_url()}, {"name", "Mine"}}}}),
              "c1");
  const Json& card = frame["params"];
  EXPECT_EQ(card["category"], "search");
  EXPECT_EQ(card["categoryLabel"], ctexts::kSearchLabel);
  EXPECT_EQ(card["operationLabel"], ctexts::kDefaultLabel);
  // No target means that the card creates an engine and does not change an existing one.
  EXPECT_TRUE(card["targetId"].is_null());
  // Field 1 is the provider and field 3 the key, for which the card tells whether one is stored.
  ASSERT_EQ(card["fields"].size(), 4u);
  EXPECT_EQ(card["fields"][1]["value"], "tavily");
  EXPECT_EQ(card["fields"][3]["isSet"], false);
  // A key the service refuses fails the test: nothing is saved and the card stays open.
  EXPECT_EQ(respond({{"id", frame["id"]}, {"values", form(card, "wrong")}})["error"]["message"],
            ctexts::kSearchTestFailed);
  // The test comes before the save, so a failed one leaves no half-configured engine behind.
  EXPECT_EQ(page("search/list", Json::object())["result"]["engines"].size(), 0u);
  // The same card id is answered a second time, which works because the failed answer did not
  // close the card.
  Json ok = respond({{"id", frame["id"]}, {"values", form(card, kTavilyKey)}});
  EXPECT_EQ(ok["result"]["text"], ctexts::kSearchUpdated) << ok.dump();
  // The model receives a short receipt as the tool's output, not the values that were entered.
  EXPECT_EQ(finished_tool_output(1), ctexts::kReceiptApplied);
  auto views = page("search/list", Json::object())["result"]["engines"];
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["name"], "Mine");
  EXPECT_EQ(views[0]["enabled"], true);
  EXPECT_EQ(views[0]["apiKeySet"], true);
  // The card's test searched with the typed key; the stored one is sealed.
  EXPECT_EQ(json::parse(engines.requests().back().body)->value("query", ""), "Tovira");
  // Read with the sqlite3 command, past the store, to see the key as it lies in the table.
  std::string stored = tovira::testing::run_command("sqlite3 " + t.runtime().database()->string() +
                                                    " 'SELECT api_key FROM search_engine_configs'");
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;

  // Another host without a new key: the stored key is not offered to it.
  Json moved = propose(json::dump(Json{{"category", "search"},
                                       {"operation", "save"},
                                       {"targetId", "1"},
                                       {"values", {{"baseUrl", "https://localhost:1/"}}}}),
                       "c2");
  // The card knows of the stored key but does not show it.
  EXPECT_EQ(moved["params"]["fields"][3]["isSet"], true);
  // Counted first to prove that the refusal comes before anything is sent: the stored key must not
  // reach the new host even for a test.
  std::size_t sent = engines.requests().size();
  EXPECT_EQ(respond({{"id", moved["id"]}, {"values", form(moved["params"], "  ")}})["error"]["message"],
            stexts::kKeyAgain);
  EXPECT_EQ(engines.requests().size(), sent);
  // The same origin, another path: the stored key is kept, tested, and the engine stays enabled.
  Json same = form(moved["params"], "");
  // Replaces the foreign address that the card proposed with one at the engine's own origin. The
  // user may correct a proposal before accepting it.
  same["baseUrl"] = engines.url("/search/");
  Json kept = respond({{"id", moved["id"]}, {"values", same}});
  EXPECT_EQ(kept["result"]["text"], ctexts::kSearchUpdated) << kept.dump();
  // The form carried an empty key, so the one in this request can only be the stored key, opened
  // for the test.
  EXPECT_EQ(json::parse(engines.requests().back().body)->value("api_key", ""), kTavilyKey);
  EXPECT_EQ(finished_tool_output(2), ctexts::kReceiptApplied);
  EXPECT_EQ(page("search/list", Json::object())["result"]["engines"][0]["enabled"], true);
  // The typed key passed through the card, the test and two turns without turning up in a reply,
  // an event or a model request.
  EXPECT_EQ(everything().find(kTavilyKey), std::string::npos);
}

TEST_F(SearchCard, ProposalChecks) {
  // The model may not propose a key at all, nor values for a test. The target has to be a whole
  // number: "1 " is refused for its blank, while "+7" is read as 7 and fails because there is no
  // such engine.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"category", "search"}, {"operation", "test"}, {"targetId", "1"}, {"values", {{"name", "x"}}}},
       ctexts::kSearchUnknownField},
      {Json{{"category", "search"}, {"operation", "save"}, {"values", {{"apiKey", "x"}}}}, ctexts::kSearchUnknownField},
      {Json{{"category", "search"}, {"operation", "enable"}}, ctexts::kMissingEngine},
      {Json{{"category", "search"}, {"operation", "enable"}, {"targetId", "1 "}}, stexts::kBadId},
      {Json{{"category", "search"}, {"operation", "enable"}, {"targetId", "+7"}}, stexts::kNoEngine},
      {Json{{"category", "search"}, {"operation", "install"}}, ctexts::kBadOperation},
  };
  // prepare() is called directly, without a turn, so each message is compared before any card
  // exists.
  for (const auto& [args, message] : cases)
    EXPECT_EQ(
        tovira_app_server::app_config::prepare(nullptr, t.runtime().database(), json::dump(args), "s", "t", 0).error(),
        message)
        << args.dump();
  // The list is empty, so none of the refused proposals has left an engine behind.
  EXPECT_EQ(tovira_app_server::app_config::list(nullptr, t.runtime().database(), R"({"category":"search"})").value(),
            "[]");
}

}  // namespace
