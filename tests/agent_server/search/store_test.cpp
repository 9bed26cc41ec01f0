// Provider kinds and endpoints, the engine store with its sealed keys, and the card draft.
#include <gtest/gtest.h>

#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace search = tovira_app_server::search;
namespace texts = search::texts;
using search::Json;
using search::client::Provider;

TEST(Endpoint, KindsPathsAndRefusedAddresses) {
  struct Case {
    const char* provider;
    const char* base;
    std::string expected;  // the URL, or the message
  };
  // An empty base gives the service's own address. tavily adds /search unless the path already
  // ends in "search", so /research stays as it is. serpapi adds /search.json in front of any
  // query, and aliyun-iqs takes the address unchanged. A "#" is refused even with nothing behind
  // it.
  const Case cases[] = {
      {"tavily", "", "https://api.tavily.com/search"},
      {"serpapi", "", "https://serpapi.com/search.json"},
      {"aliyun-iqs", "", "https://cloud-iqs.aliyuncs.com/search/unified"},
      {"tavily", "https://h.example", "https://h.example/search"},
      {"tavily", "https://h.example/", "https://h.example/search"},
      {"tavily", "https://h.example/api/", "https://h.example/api/search"},
      {"tavily", "https://h.example/search/", "https://h.example/search"},
      {"tavily", "https://h.example/research", "https://h.example/research"},
      {"serpapi", "https://h.example/search", "https://h.example/search/search.json"},
      {"serpapi", "https://h.example/x?engine=bing", "https://h.example/x/search.json?engine=bing"},
      {"aliyun-iqs", "https://h.example/a/b?x=1", "https://h.example/a/b?x=1"},
      {"tavily", "http://127.0.0.1:8080", "http://127.0.0.1:8080/search"},
      {"tavily", "https://h.example/#", texts::kAddressForm},
      {"tavily", "https://user@h.example/", texts::kAddressForm},
      {"tavily", "https://u:p@h.example/", texts::kAddressForm},
      {"tavily", "ftp://h.example/", texts::kAddressForm},
      {"tavily", "wss://h.example/", texts::kAddressForm},
      // A key travels with every request: never in clear beyond this machine, and the refusal
      // says so instead of naming http as allowed.
      {"tavily", "http://h.example/", texts::kNeedsHttps},
      {"serpapi", "http://192.168.1.2/", texts::kNeedsHttps},
      {"tavily", "http://[::1]:9/", "http://[::1]:9/search"},
      {"tavily", "h.example/search", texts::kBadAddress},
  };
  // The provider has to parse first, so that a message in the comparison can come from the address
  // alone.
  for (const auto& c : cases) {
    auto p = Provider::parse(c.provider);
    ASSERT_TRUE(p);
    auto e = p->endpoint(c.base);
    EXPECT_EQ(e ? *e : e.error(), c.expected) << c.provider << " " << c.base;
  }
  // The kind must match exactly: capitals and blanks are refused here, and save() trims the name
  // before it gets this far.
  for (const char* bad : {"Tavily", " tavily", "", "bing"})
    EXPECT_EQ(Provider::parse(bad).error(), texts::kUnknownProvider) << bad;
}

// Each test has a home directory of its own, so ids start at 1 again. db is built from home and
// has to be declared after it.
class Store : public ::testing::Test {
 protected:
  tovira::testing::TempHome home;
  std::filesystem::path db = home / "data" / "tovira.db";

  // The last argument of save() is false to create and true to update. A failed create marks the
  // test as failed but lets it run on with a null value.
  Json create(const Json& params) {
    auto v = search::save(db, params, false);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : Json();
  }
  // Reads the column straight from the table, because the store's own view just says whether a key
  // is set.
  std::string stored_key(int64_t id) {
    auto conn = tovira::platform::sqlite::Connection::open(db, tovira::platform::sqlite::Open::ReadOnly);
    auto st = conn->prepare("SELECT api_key FROM search_engine_configs WHERE id=?");
    (void)st->bind(1, id);
    (void)st->step();
    return st->text(0);
  }
};

TEST_F(Store, ReadersNeverCreateAndAFailedFirstSaveLeavesNoTable) {
  // Pages ask for the list before anything has been saved. That must work without a database and
  // must not create one as a side effect.
  EXPECT_EQ(search::list(db)->dump(), R"({"engines":[]})");
  EXPECT_FALSE(std::filesystem::exists(db));
  // Having no engine is a success with an empty optional, not an error.
  EXPECT_FALSE(search::active(db)->has_value());
  EXPECT_EQ(search::save(db, Json::object(), false).error(), texts::kUnknownProvider);
  EXPECT_EQ(search::list(db)->dump(), R"({"engines":[]})");
  // After the refused save the database can be opened, but the table is not in it.
  auto conn = tovira::platform::sqlite::Connection::open(db, tovira::platform::sqlite::Open::ReadOnly);
  EXPECT_FALSE(conn->has_table("search_engine_configs"));
}

TEST_F(Store, CreateUpdateDeleteAndTheView) {
  // The provider is trimmed, a missing name becomes the kind's default, and a new engine starts
  // disabled and without a key.
  Json v = create({{"provider", "  tavily "}});
  EXPECT_EQ(v.dump(), R"({"id":1,"provider":"tavily","name":"Tavily","baseUrl":"","apiKeySet":false,"enabled":false})");
  // A blank name counts as a missing one.
  EXPECT_EQ(create({{"provider", "aliyun-iqs"}, {"name", "   "}})["name"], texts::kDefaultIqs);
  Json keyed = create({{"provider", "serpapi"}, {"apiKey", " serp-secret "}, {"enabled", true}});
  EXPECT_EQ(keyed["apiKeySet"], true);
  // Sealed at rest; the view never carries the key.
  EXPECT_TRUE(stored_key(3).starts_with("enc:v1:"));
  EXPECT_EQ(search::list(db)->dump().find("serp-secret"), std::string::npos);
  // active() gives the engine together with its opened key, trimmed of the blanks it was entered
  // with. Engine 3 is chosen because the other two are neither enabled nor keyed.
  auto found = search::active(db);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->first.id, 3);
  EXPECT_EQ((*found)->second, "serp-secret");

  // An update of the name alone keeps the rest and skips the endpoint check.
  auto renamed = search::save(db, {{"id", 3}, {"name", "Mine"}}, true);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["provider"], "serpapi");
  EXPECT_EQ((*renamed)["apiKeySet"], true);
  EXPECT_EQ((*renamed)["enabled"], true);
  // An empty apiKey in an update clears the stored key, whereas leaving the member out keeps it,
  // as the rename above did.
  EXPECT_EQ((*search::save(db, {{"id", 3}, {"apiKey", ""}}, true))["apiKeySet"], false);
  // The engine was enabled a moment ago, but without a key it cannot be used and search counts as
  // off.
  EXPECT_FALSE(search::is_enabled(db));

  // A failing update must name its own reason: id 0 is no valid id, while 9 is valid but has no
  // row. A key may have 16384 characters, so 16385 is one too many.
  const std::pair<Json, std::string> refused[] = {
      {Json{{"id", 0}, {"name", "x"}}, texts::kBadId},
      {Json{{"id", 9}}, texts::kNoEngine},
      {Json{{"id", 1}, {"enabled", "yes"}}, texts::kBadChanges},
      {Json{{"id", 1}, {"baseUrl", "ftp://x/"}}, texts::kAddressForm},
      {Json{{"id", 1}, {"apiKey", std::string(16385, 'k')}}, texts::kKeyTooLong},
      {Json("text"), texts::kBadChanges},
  };
  for (const auto& [params, message] : refused)
    EXPECT_EQ(search::save(db, params, true).error(), message) << params.dump();
  EXPECT_TRUE(search::save(db, {{"id", 1}, {"apiKey", std::string(16384, 'k')}}, true));
  // The positional form.
  EXPECT_EQ((*search::save(db, Json::array({0, "tavily", "Arr"}), false))["name"], "Arr");

  // An id that is not an integer names no engine: the request table passes 0.
  EXPECT_EQ(search::remove(db, 0).error(), texts::kBadId);
  EXPECT_EQ(search::remove(db, 99).error(), texts::kNoEngine);
  EXPECT_EQ(search::remove(db, 2)->dump(), "{}");
  // Four engines were created in this test and one was removed.
  EXPECT_EQ((*search::list(db))["engines"].size(), 3u);
}

TEST_F(Store, TheLowestUsableEnabledEngineIsActive) {
  create({{"provider", "tavily"}, {"apiKey", "a-key"}, {"enabled", true}});
  create({{"provider", "serpapi"}, {"apiKey", "b-key"}, {"enabled", true}});
  // The third engine is enabled but has no key, so it is not a candidate.
  create({{"provider", "aliyun-iqs"}, {"enabled", true}});
  EXPECT_EQ((*search::active(db))->first.id, 1);
  // A key sealed under another master key does not open: that row is skipped and listed unset.
  auto conn = tovira::platform::sqlite::Connection::open(db, tovira::platform::sqlite::Open::ReadWrite);
  ASSERT_TRUE(conn->exec(
      "UPDATE search_engine_configs SET api_key='enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE id=1"));
  // A key that does not open must not stop search altogether; the next usable engine takes over.
  EXPECT_EQ((*search::active(db))->first.id, 2);
  EXPECT_EQ((*search::list(db))["engines"][0]["apiKeySet"], false);
  // A plain legacy key still works.
  ASSERT_TRUE(conn->exec("UPDATE search_engine_configs SET api_key=' plain ' WHERE id=1"));
  // Engine 1 is usable again and has the lowest id, so it comes before engine 2. The blanks around
  // the stored text are trimmed.
  EXPECT_EQ((*search::active(db))->second, "plain");
}

TEST_F(Store, ACardWritesOnlyOverTheRowItShowed) {
  create({{"provider", "tavily"}, {"apiKey", "a-key"}, {"enabled", true}});
  create({{"provider", "serpapi"}, {"apiKey", "b-key"}, {"enabled", true}});
  // A draft without values is a snapshot of the row, with the stored key opened so that it can be
  // tested.
  auto draft = search::CardDraft::prepare(db, 2, Json::object());
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->key, "b-key");
  // Someone edits the row between showing the card and answering it. Writing the draft now would
  // undo that edit without a word.
  ASSERT_TRUE(search::save(db, {{"id", 2}, {"name", "edited elsewhere"}}, true));
  // Saving uses up the draft, hence the move: one draft stands for one write.
  EXPECT_EQ(std::move(*draft).save(db, true, false, true).error(), texts::kChanged);
  // Engine 1 is still enabled, so the refused save touched no other row either.
  EXPECT_EQ((*search::list(db))["engines"][0]["enabled"], true);

  // A draft taken after the edit matches the row and goes through. Enabling engine 2 this way
  // switches engine 1 off in the same save.
  auto fresh = search::CardDraft::prepare(db, 2, Json::object());
  ASSERT_TRUE(std::move(*fresh).save(db, true, false, true));
  auto engines = (*search::list(db))["engines"];
  EXPECT_EQ(engines[0]["enabled"], false);
  EXPECT_EQ(engines[1]["enabled"], true);
  // Unverified: stored disabled, whatever it was.
  auto unverified = search::CardDraft::prepare(db, 2, Json::object());
  ASSERT_TRUE(std::move(*unverified).save(db, false, false, false));
  EXPECT_EQ((*search::list(db))["engines"][1]["enabled"], false);
  EXPECT_EQ(search::CardDraft::prepare(db, 7, Json::object()).error(), texts::kNoEngine);
}

TEST_F(Store, AStoredKeyIsNeverOfferedToAnotherServiceOrHost) {
  // The key belongs to the provider and the origin it was saved for, which is scheme, host and
  // port: here https, search.example and 443.
  create({{"provider", "tavily"}, {"baseUrl", "https://search.example/"}, {"apiKey", "a-key"}});
  struct Case {
    Json values;
    std::string key_or_message;
  };
  // Writing out :443 names the same origin, and the path does not matter, so the key is kept. Port
  // 8443, another host or another provider asks for the key again. A blank key counts as none
  // given, and a new one is trimmed and used.
  const Case cases[] = {
      {Json::object(), "a-key"},
      {Json{{"baseUrl", "https://search.example:443/v2/"}}, "a-key"},
      {Json{{"baseUrl", "https://other.example/"}}, texts::kKeyAgain},
      {Json{{"baseUrl", "https://search.example:8443/"}}, texts::kKeyAgain},
      {Json{{"provider", "serpapi"}}, texts::kKeyAgain},
      {Json{{"baseUrl", "https://other.example/"}, {"apiKey", "   "}}, texts::kKeyAgain},
      {Json{{"baseUrl", "https://other.example/"}, {"apiKey", " new-key "}}, "new-key"},
      {Json{{"apiKey", std::string(16385, 'k')}}, texts::kKeyTooLong},
      {Json{{"provider", "bing"}}, texts::kUnknownProvider},
  };
  for (const auto& c : cases) {
    // Preparing a draft writes nothing, so every case starts from the same stored row.
    auto d = search::CardDraft::prepare(db, 1, c.values);
    EXPECT_EQ(d ? d->key : d.error(), c.key_or_message) << c.values.dump();
  }
  // The page's update keeps a stored key only for the same provider and origin.
  const std::pair<Json, std::string> updates[] = {
      {Json{{"id", 1}, {"baseUrl", "https://other.example/"}}, texts::kKeyAgain},
      {Json{{"id", 1}, {"provider", "serpapi"}}, texts::kKeyAgain},
      {Json{{"id", 1}, {"baseUrl", "http://127.0.0.1:9/"}}, texts::kKeyAgain},
      {Json{{"id", 1}, {"baseUrl", "https://search.example/v2"}}, ""},
      {Json{{"id", 1}, {"name", "renamed"}}, ""},
      {Json{{"id", 1}, {"baseUrl", "https://other.example/"}, {"apiKey", "other-key"}}, ""},
  };
  // These updates do write, so an accepted one changes the row for those after it. The loopback
  // address would be allowed as such, but it is another origin. The last update moves the engine
  // to a new host and is accepted because it brings its own key.
  for (const auto& [params, message] : updates) {
    auto saved = search::save(db, params, true);
    EXPECT_EQ(saved ? std::string() : saved.error(), message) << params.dump();
  }
  // The engine has had a key throughout but was never enabled, so nothing is active.
  EXPECT_EQ((*search::active(db)).has_value(), false);
  auto conn = tovira::platform::sqlite::Connection::open(db, tovira::platform::sqlite::Open::ReadWrite);
  // Enabled directly in the table, so that active() can show which key the updates left behind.
  ASSERT_TRUE(conn->exec("UPDATE search_engine_configs SET enabled=1"));
  EXPECT_EQ((*search::active(db))->second, "other-key");
  // With the key cleared first, the engine may move anywhere.
  EXPECT_TRUE(search::save(db, {{"id", 1}, {"apiKey", ""}}, true));
  // With no key stored there is nothing that could reach the wrong service, so changing the
  // provider alone is accepted.
  EXPECT_TRUE(search::save(db, {{"id", 1}, {"provider", "aliyun-iqs"}}, true));

  // A draft for a new engine has tavily filled in and no key. That is not yet a choice: saving it
  // without a provider among the values is refused.
  auto blank = search::CardDraft::prepare(db, std::nullopt, Json::object());
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->engine.provider, "tavily");
  EXPECT_EQ(blank->key, "");
  EXPECT_EQ(std::move(*blank).save(db, false, false, false).error(), texts::kUnknownProvider);
}

}  // namespace
