// Installed plugins whose stored rows were damaged after installation (a row written by an
// older version, a database edited by hand): every reader of the rows — the listing, the
// switch, the settings read and save, the skills a turn offers and the contributions — still
// serves every other plugin, and answers for the damaged one with a clear message or leaves it
// out, never failing the whole store.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace dp = tovira_app_server::desktop_plugins;
namespace sqlite = tovira::platform::sqlite;
using dp::Json;
using Path = std::filesystem::path;

using tovira::testing::write;

// A plugin with one plain skill and one optional setting.
std::string install(const Path& db, const Path& at, const std::string& name) {
  write(at / "plugin.json", R"({"id":")" + name + R"(","name":")" + name +
                                R"(","version":"1.0","permissions":["network.access"],)"
                                R"("config":{"region":{"type":"string"}}})");
  write(at / "skills/greet/SKILL.md", "---\nname: greet-" + name + "\ndescription: Says hello\n---\nSay hello.\n");
  auto listing = dp::bundle::install(db, at);
  EXPECT_TRUE(listing) << listing.error();
  return listing ? (*listing)["uuid"].get<std::string>() : std::string();
}

struct Damage {
  const char* what;
  const char* sql;  // run with the damaged plugin's uuid as ?1
};

const Damage kDamages[] = {
    {"a manifest without any member", "UPDATE plugins SET manifest='{}' WHERE uuid=?1"},
    {"no manifest", "UPDATE plugins SET manifest=NULL WHERE uuid=?1"},
    {"a manifest that is no JSON", "UPDATE plugins SET manifest='{\"name\":' WHERE uuid=?1"},
    {"a manifest that is a list", "UPDATE plugins SET manifest='[]' WHERE uuid=?1"},
    {"permissions that are a text", "UPDATE plugins SET manifest='{\"permissions\":\"network.access\"}' WHERE uuid=?1"},
    {"permissions holding numbers", "UPDATE plugins SET manifest='{\"permissions\":[1,2]}' WHERE uuid=?1"},
    {"settings that are a number", "UPDATE plugins SET manifest='{\"config\":5}' WHERE uuid=?1"},
    {"a setting of the wrong shape", "UPDATE plugins SET manifest='{\"config\":{\"region\":\"text\"}}' WHERE uuid=?1"},
    {"no plugin id, description or version",
     "UPDATE plugins SET plugin_id=NULL, description=NULL, version=NULL WHERE uuid=?1"},
    {"a switch that is a text", "UPDATE plugins SET enabled='yes' WHERE uuid=?1"},
    {"a name that is not text", "UPDATE plugins SET name=x'ff00fe' WHERE uuid=?1"},
    {"an install folder that is not text", "UPDATE plugins SET install_dir=x'ff' WHERE uuid=?1"},
    {"skill permissions that are no JSON", "UPDATE skills SET permissions='[' WHERE plugin_uuid=?1"},
    {"a skill without its folder", "UPDATE skills SET install_dir=NULL WHERE plugin_uuid=?1"},
    {"a skill folder that is not text", "UPDATE skills SET install_dir=x'ff' WHERE plugin_uuid=?1"},
    {"a skill switch that is a text", "UPDATE skills SET enabled='on' WHERE plugin_uuid=?1"},
};

class DamagedRow : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedRow, EveryReaderServesTheOtherPlugins) {
  tovira::testing::TempHome temp;
  Path db = temp / "data/tovira.db";
  std::string good = install(db, temp / "Alpha", "Alpha");
  std::string bad = install(db, temp / "Beta", "Beta");
  ASSERT_FALSE(good.empty() || bad.empty());
  ASSERT_TRUE(dp::toggle_view(db, bad, true));
  {
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadWrite);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(GetParam().sql, bad));
  }

  auto listed = dp::list_view(db);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> uuids;
  for (const Json& p : (*listed)["plugins"]) uuids.push_back(p["uuid"]);
  EXPECT_NE(std::find(uuids.begin(), uuids.end(), good), uuids.end());
  EXPECT_TRUE(dp::contributions_view(db));

  // The good plugin is switched on, set and read as it was before the other was damaged.
  auto on = dp::toggle_view(db, good, true);
  EXPECT_TRUE(on) << on.error();
  auto set = dp::set_config_view(db, good, "", "region", "north");
  EXPECT_TRUE(set) << set.error();
  auto form = dp::config_view(db, good, "");
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ((*form)["fields"][0]["value"], "north");
  dp::Store store(db);
  auto skills = store.installed();
  ASSERT_TRUE(skills) << skills.error();
  bool good_skill = false;
  for (const auto& s : *skills) good_skill = good_skill || s.plugin_id == good;
  EXPECT_TRUE(good_skill);

  // The damaged one answers each request, with a message where it cannot be served.
  auto answered = [](const auto& r) { return r.has_value() || !r.error().message.empty(); };
  for (bool state : {false, true}) EXPECT_TRUE(answered(dp::toggle_view(db, bad, state))) << state;
  EXPECT_TRUE(answered(dp::config_view(db, bad, "")));
  EXPECT_TRUE(answered(dp::set_config_view(db, bad, "", "region", "south")));
  EXPECT_TRUE(dp::list_view(db));
  EXPECT_TRUE(answered(dp::delete_view(db, bad)));
}

INSTANTIATE_TEST_SUITE_P(StoredPlugins, DamagedRow, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::to_string(info.index); });

}  // namespace
