// Installing plugin folders into the store beside a real application database, enabling
// them once their settings are filled, and removing them; oversized or hostile folders
// are refused and leave nothing behind, even when the copy is killed. The limits and the
// links are tried as an ordinary user too.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "agent_server/skills/skills.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace dp = tovira_app_server::desktop_plugins;
namespace skills = tovira_app_server::skills;
namespace texts = dp::texts;
namespace sqlite = tovira::platform::sqlite;
using dp::Json;
using Path = std::filesystem::path;

using tovira::testing::write;

// The `name` in the front matter, not the folder, is what the catalog check in the first test
// compares with, so "greet" here and in the expected list must change together.
constexpr const char* kSkill = "---\nname: greet\ndescription: Says hello\n---\nSay hello.\n";

// A plugin with a required secret setting, a plain skill and an executable one.
Path fixture(const Path& at) {
  // `token` is required and secret while `region` is neither, so a fresh install reports just
  // `token` as missing. The three short permission names are listed later as network.access,
  // process.execute and secrets.read.
  write(at / "plugin.json",
        R"({"id":"demo","name":"Demo","version":"1.0","permissions":["exec","secrets","network"],)"
        R"("config":{"token":{"type":"string","required":true,"secret":true},"region":{"type":"string"}}})");
  write(at / "skills/greet/SKILL.md", kSkill);
  write(at / "skills/echo/SKILL.md", "---\nname: echo\ndescription: Echoes\n---\nEcho.\n");
  // This manifest, with its `main` and `tools`, is what sets echo apart from greet, which has a
  // SKILL.md alone. Its `token` has the same key as the plugin's setting, so a value saved for the
  // plugin can serve the skill.
  write(at / "skills/echo/manifest.json",
        R"({"main":"run.py","permissions":["exec","secrets"],"tools":[{"name":"say"}],)"
        R"("config":{"token":{"type":"string","required":true,"secret":true}}})");
  write(at / "skills/echo/run.py", "print('hi')\n");
  // The spaces around the URL are deliberate: the contributions check expects the address without
  // them, and expects the transport "http" although none is declared here.
  write(at / "mcp.json", R"({"mcpServers":{"docs":{"url":" http://127.0.0.1:9/mcp "}}})");
  return at;
}

// Gives 0 when the database or the table does not exist, so a refusal that came before any
// database was made still counts as nothing recorded. A query that fails gives -1 instead, so an
// expectation of 0 cannot pass because of an SQL error.
int64_t count(const Path& db, const std::string& table) {
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
  if (!conn || !conn->has_table(table)) return 0;
  auto st = conn->prepare("SELECT count(*) FROM " + table);
  if (!st || !st->step()) return -1;
  return st->i64(0);
}

// Returns folder names, not paths. With the error code passed in, a missing `plugins` folder
// yields an empty list instead of an exception, which is what the refusal tests rely on. Entries
// without the "plugin-" prefix are not reported.
std::vector<std::string> store_dirs(const Path& db) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(db.parent_path() / "plugins", ec))
    if (e.path().filename().string().starts_with("plugin-")) out.push_back(e.path().filename().string());
  return out;
}

// The steps depend on each other: the switch is refused until the token is stored, the catalog
// stays empty until the switch is on, and the token cannot be blanked while it is on. The plugin
// is still enabled when it is deleted, so removal is shown to need no switching off first.
TEST(PluginInstall, EnablesOnceSettingsAreFilledAndRemovesEverything) {
  tovira::testing::TempHome temp;
  Path db = temp / "data/tovira.db";
  Path source = fixture(temp / "Demo Plugin");
  auto listing = dp::bundle::install(db, source);
  ASSERT_TRUE(listing) << listing.error();
  std::string uuid = (*listing)["uuid"];
  EXPECT_EQ((*listing)["enabled"], false);
  EXPECT_EQ((*listing)["skills"], 2);
  EXPECT_EQ((*listing)["mcp"], 1);
  EXPECT_EQ((*listing)["missingConfig"], Json::parse(R"(["token"])"));
  EXPECT_EQ((*listing)["permissions"], Json::parse(R"(["network.access","process.execute","secrets.read"])"));
  ASSERT_EQ(store_dirs(db).size(), 1u);

  auto refused = dp::toggle_view(db, uuid, true);
  // The conditional turns an unexpected success into the word "enabled", so the comparison fails
  // with a readable value instead of reading an error that is not there. The refusal checks
  // further down use the same form.
  EXPECT_EQ(refused ? "enabled" : refused.error(), "请填写插件的必填配置：token");

  auto form = dp::config_view(db, uuid, "");
  ASSERT_TRUE(form) << form.error();
  // Index 1 is `token` although the manifest declares it first, because `region` comes before it
  // in the form. The dump is compared whole, so a `value` member on the secret field would fail
  // here too.
  EXPECT_EQ(tovira::platform::json::dump((*form)["fields"][1]),
            R"({"key":"token","type":"string","description":"","required":true,"secret":true,"isSet":false})");

  // Key and value are padded on purpose. The row is then found under 'token' and the value comes
  // back as "s3cret-value", so both are trimmed before they are stored.
  auto set = dp::set_config_view(db, uuid, "", " token ", " s3cret-value ");
  ASSERT_TRUE(set) << set.error();
  {
    // Reads the row past the plugin code to see what is really on disk: a value with the "enc:v1:"
    // prefix instead of the typed text, and the secret flag set to 1. The block closes this
    // connection before the next view opens the database.
    auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
    auto st = conn->prepare("SELECT value, secret FROM plugin_configs WHERE key='token'");
    ASSERT_TRUE(st && *st->step());
    EXPECT_TRUE(st->text(0).starts_with("enc:v1:"));
    EXPECT_EQ(st->i64(1), 1);
  }
  form = dp::config_view(db, uuid, "");
  EXPECT_EQ((*form)["fields"][1]["isSet"], true);
  EXPECT_FALSE((*form)["fields"][1].contains("value"));

  auto store = std::make_shared<const dp::Store>(db);
  // One skill store is kept through the whole test. Its catalog is empty here, holds two skills
  // after the switch and is empty again after the removal, so it has to follow the database
  // without being rebuilt.
  skills::Store skill_store(temp / "home", temp / "data", store, {});
  EXPECT_TRUE(skill_store.catalog(std::nullopt, Json()).empty());
  auto enabled = dp::toggle_view(db, uuid, true);
  ASSERT_TRUE(enabled) << enabled.error();

  std::vector<std::string> names;
  auto catalog = skill_store.catalog(std::nullopt, Json());
  for (const auto& s : catalog.skills()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "greet"}));
  auto installed = store->installed();
  ASSERT_TRUE(installed && installed->size() == 2);
  // Element 0 has to be echo, the skill with a `main`. The result has two layers, an error or an
  // optional record, so the message tells "none" from a failed lookup.
  auto record = store->executable_record(uuid, (*installed)[0].install_dir);
  ASSERT_TRUE(record && *record) << (record ? "none" : record.error());
  EXPECT_EQ((**record)["main"], "run.py");
  EXPECT_EQ((**record)["sha256"].get<std::string>().size(), 64u);
  // The secret comes back in plain text for running the skill, and is also listed in `secrets`, so
  // a caller knows which texts to mask.
  auto values = store->skill_values(uuid, Json::parse(R"({"token":{"required":true,"secret":true}})"));
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(values->secrets, (std::vector<std::string>{"s3cret-value"}));

  auto contributions = dp::contributions_view(db);
  ASSERT_TRUE(contributions);
  EXPECT_EQ((*contributions)["mcpServers"]["docs"]["url"], "http://127.0.0.1:9/mcp");
  EXPECT_EQ((*contributions)["mcpServers"]["docs"]["transport"], "http");

  // A blank value would leave the required token unset under a running plugin, so the change is
  // refused until the plugin is disabled.
  auto clear = dp::set_config_view(db, uuid, "", "token", " ");
  EXPECT_EQ(clear ? "cleared" : clear.error(), texts::kDisableFirst);

  auto removed = dp::delete_view(db, uuid);
  ASSERT_TRUE(removed) << removed.error();
  for (const char* table : {"plugins", "skills", "mcp_servers", "plugin_configs"})
    EXPECT_EQ(count(db, table), 0) << table;
  EXPECT_TRUE(store_dirs(db).empty());
  EXPECT_TRUE(skill_store.catalog(std::nullopt, Json()).empty());
  auto again = dp::delete_view(db, uuid);
  EXPECT_EQ(again ? "removed" : again.error(), texts::kNoRemovablePlugin);
}

// Each case starts from a valid bundle in a fresh home and breaks one limit, so the error can be
// put down to that limit, and the empty store and the zero row count cannot be affected by an
// earlier case.
void oversized_folders_are_refused() {
  struct Case {
    const char* name;
    void (*make)(const Path&);
    std::string error;
  };
  const Case cases[] = {
      {"9000 entries",
       [](const Path& dir) {
         // The files are empty, so the number of entries is what trips the limit and not the total
         // size.
         for (int i = 0; i < 9000; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
       },
       texts::kTooManyEntries},
      {"depth of 30",
       [](const Path& dir) {
         Path deep = dir;
         for (int i = 0; i < 30; ++i) deep /= "d";
         write(deep / "x", "x");
       },
       texts::kTooDeep},
      {"a 300 MiB file",
       [](const Path& dir) {
         std::ofstream(dir / "big.bin");
         // 300 << 20 is 314,572,800 bytes. resize_file sets the length without the test writing
         // that much data, which keeps the case quick.
         std::filesystem::resize_file(dir / "big.bin", 300ull << 20);
       },
       texts::kTooLarge},
  };
  for (const Case& c : cases) {
    tovira::testing::TempHome temp;
    Path db = temp / "data/tovira.db";
    Path source = fixture(temp / "bundle");
    c.make(source);
    auto listing = dp::bundle::install(db, source);
    EXPECT_EQ(listing ? "installed" : listing.error(), c.error) << c.name;
    EXPECT_TRUE(store_dirs(db).empty()) << c.name;
    EXPECT_EQ(count(db, "plugins"), 0) << c.name;
  }
}
TEST(PluginInstall, OversizedFoldersAreRefusedWithNothingLeft) {
  // The body is a plain function because as_each_user takes it as an argument and runs it for each
  // user in turn.
  tovira::testing::as_each_user(oversized_folders_are_refused);
}

void limits_at_their_edge_and_links_left_out() {
  tovira::testing::TempHome temp;
  Path db = temp / "data/tovira.db";
  Path source = fixture(temp / "bundle");
  write(temp / "outside/secret.txt", "outside");
  std::filesystem::create_directory_symlink(temp / "outside", source / "linked");
  std::filesystem::create_symlink(temp / "outside/secret.txt", source / "linked.txt");
  // 24 nested folders must be accepted, while the 30 of the refusal case must not, so the two
  // tests hold the depth limit between them.
  Path deep = source;
  for (int i = 0; i < 24; ++i) deep /= "d";
  write(deep / "x", "x");
  auto listing = dp::bundle::install(db, source);
  ASSERT_TRUE(listing) << listing.error();
  Path copy = db.parent_path() / "plugins" / store_dirs(db).at(0);
  // symlink_status looks at the entry itself and not at its target, so a link copied into the
  // store would be noticed even if it pointed nowhere. A missing entry is reported as not found,
  // without an exception.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(copy / "linked")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(copy / "linked.txt")));
  EXPECT_TRUE(std::filesystem::exists(copy / std::filesystem::relative(deep, source) / "x"));
}
TEST(PluginInstall, LimitsAtTheirEdgeAndLinksLeftOut) {
  tovira::testing::as_each_user(limits_at_their_edge_and_links_left_out);
}

// The last two sources contain the folder that holds the database and the plugin store, so copying
// them would put the copy inside its own source. "/" is refused because it offers no folder name.
TEST(PluginInstall, PathsRefusedBeforeAnythingIsCreated) {
  tovira::testing::TempHome temp;
  Path db = temp / "data/tovira.db";
  const std::pair<Path, std::string> cases[] = {
      {"relative/dir", texts::kChooseDir},       {"/", texts::kBadDirName},
      {temp / "missing", texts::kCannotReadDir}, {temp.path(), texts::kContainsRoot},
      {temp / "data", texts::kContainsRoot},
  };
  // `data` has to exist, or the last case would name a missing folder instead of one that contains
  // the store. The database file is not created here, so the check after the loop shows that no
  // refused path brought it into being.
  std::filesystem::create_directories(temp / "data");
  for (const auto& [path, error] : cases) {
    auto listing = dp::bundle::install(db, path);
    EXPECT_EQ(listing ? "installed" : listing.error(), error) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(db));
}

// Finds the running copy process by reading /proc: a process named "plugin-copy" whose parent is
// this test. Returns 0 when there is none at the moment, which the caller takes as a reason to
// look again.
pid_t copy_child() {
  std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // Entries that are not processes, such as /proc/meminfo, have no readable stat file below
    // them, and a process may end between the listing and the open. Both are skipped here.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may itself contain spaces or parentheses, so it is cut
    // from the first '(' to the last ')'. In "4242 (plugin-copy) R 4100 ..." the name is
    // "plugin-copy", and the text from close + 2 begins with the state "R" and the parent 4100.
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // A zombie still accepts a signal, so without the state check the killer could report success
    // for a copy that had already ended.
    if (comm == "plugin-copy" && ppid == self && state != "Z") found = std::atoi(e->d_name);
  }
  ::closedir(proc);
  return found;
}

TEST(PluginInstall, KilledCopyLeavesNothingBehind) {
  tovira::testing::TempHome temp;
  Path db = temp / "data/tovira.db";
  Path source = fixture(temp / "bundle");
  // Eight files of 30 MiB make 240 MiB: enough work for the killer thread to catch the copy, yet
  // not so much that the install is refused for its size, which would give a different error from
  // the one expected below.
  for (int i = 0; i < 8; ++i) {
    std::ofstream(source / ("part" + std::to_string(i)));
    std::filesystem::resize_file(source / ("part" + std::to_string(i)), 30ull << 20);
  }
  std::atomic<bool> killed = false;
  std::atomic<bool> done = false;
  std::thread killer([&] {
    while (!done && !killed) {
      // `killed` becomes true only if the signal was delivered. If the process ended between the
      // search and the kill, the loop goes on until it finds another or `done` is set.
      if (pid_t pid = copy_child(); pid > 0) killed = ::kill(pid, SIGKILL) == 0;
    }
  });
  auto listing = dp::bundle::install(db, source);
  // `done` releases the killer if the copy ended first. The join has to come before the ASSERT
  // below, because that returns from the test on failure, and destroying a thread that is still
  // joinable ends the program.
  done = true;
  killer.join();
  ASSERT_TRUE(killed) << "the copy finished before it could be killed";
  EXPECT_EQ(listing ? "installed" : listing.error(), texts::kCannotCopy);
  EXPECT_TRUE(store_dirs(db).empty());
  EXPECT_EQ(count(db, "plugins"), 0);
}

TEST(PluginInstall, LeftoversOfACrashAreSweptAndRecordedCopiesKept) {
  tovira::testing::TempHome temp;
  Path db = temp / "data/tovira.db";
  auto first = dp::bundle::install(db, fixture(temp / "one"));
  ASSERT_TRUE(first) << first.error();
  // A store folder with the right prefix but no row in the database, as an interrupted install
  // would leave it. The second install has to remove it and still keep the first plugin's folder,
  // which does have a row.
  write(db.parent_path() / "plugins/plugin-abc123/half.txt", "x");
  auto second = dp::bundle::install(db, fixture(temp / "two"));
  ASSERT_TRUE(second) << second.error();
  auto dirs = store_dirs(db);
  EXPECT_EQ(dirs.size(), 2u);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), "plugin-abc123"), 0);
  EXPECT_EQ(count(db, "plugins"), 2);
  // Both bundles declare the id "demo", so the plugin id does not identify an installation: two
  // rows and two copies stand side by side, told apart by uuid.
  EXPECT_EQ((*first)["pluginId"], (*second)["pluginId"]);
}

void link_in_place_of_the_copy_is_refused() {
  tovira::testing::TempHome temp;
  Path db = temp / "data/tovira.db";
  auto listing = dp::bundle::install(db, fixture(temp / "one"));
  ASSERT_TRUE(listing) << listing.error();
  Path copy = db.parent_path() / "plugins" / store_dirs(db).at(0);
  // The real copy is moved out of the store and a link put in its place, so the recorded path
  // still leads to a complete plugin. A removal that followed the link would delete files outside
  // the store.
  std::filesystem::rename(copy, temp / "moved");
  std::filesystem::create_directory_symlink(temp / "moved", copy);
  auto removed = dp::bundle::remove(db, (*listing)["uuid"].get<std::string>());
  EXPECT_EQ(removed ? "removed" : removed.error(), texts::kInstallNotDir);
  EXPECT_EQ(count(db, "plugins"), 1);
  EXPECT_TRUE(std::filesystem::exists(temp / "moved/plugin.json"));
  // This removes the link and not the folder behind it. The recorded folder is now simply absent,
  // and removal then succeeds and clears the row, so a lost copy does not leave a plugin that
  // cannot be removed.
  std::filesystem::remove(copy);
  removed = dp::bundle::remove(db, (*listing)["uuid"].get<std::string>());
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_EQ(count(db, "plugins"), 0);
}
TEST(PluginRemove, LinkInPlaceOfTheCopyIsRefusedAndRowsStay) {
  tovira::testing::as_each_user(link_in_place_of_the_copy_is_refused);
}

// A manifest that cannot be used is refused when the folder is installed, in the sentence the
// page shows, with nothing recorded and nothing left in the plugin store; the plugins already
// installed list as before. A manifest that is a link is never followed out of the folder:
// the copy leaves it out, so the permissions the folder's skills and server need are not
// declared.
void damaged_manifests_are_refused() {
  struct Case {
    const char* name;
    void (*damage)(const Path& bundle, const Path& outside);
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", [](const Path& b, const Path&) { write(b / "plugin.json", R"({"name":)"); },
       texts::kCannotReadManifest},
      {"permissions of the wrong type",
       [](const Path& b, const Path&) { write(b / "plugin.json", R"({"permissions":"network.access"})"); },
       texts::kBadPermissions},
      {"settings of the wrong type", [](const Path& b, const Path&) { write(b / "plugin.json", R"({"config":5})"); },
       texts::kBadConfig},
      {"contributions of the wrong type",
       [](const Path& b, const Path&) { write(b / "plugin.json", R"({"contributes":{"skills":"all"}})"); },
       texts::kCannotReadManifest},
      {"a folder where the manifest goes",
       [](const Path& b, const Path&) {
         // The manifest's other place is taken by a folder. The expected error is about reading
         // the manifest and not about missing permissions, so the entry must be noticed there and
         // not treated as if no manifest existed.
         std::filesystem::remove(b / "plugin.json");
         std::filesystem::create_directories(b / ".tovira-plugin/plugin.json");
       },
       texts::kCannotReadManifest},
      {"a manifest of 2 MiB",
       [](const Path& b, const Path&) { write(b / "plugin.json", "{" + std::string(2u << 20, ' ') + "}"); },
       texts::kManifestTooLarge},
      {"a link to a manifest outside the folder",
       [](const Path& b, const Path& outside) {
         // The outside manifest declares exactly the permissions the bundle needs, so following
         // the link would let the install succeed. The missing-permissions error is therefore the
         // sign that it was not followed.
         write(outside / "plugin.json", R"({"name":"Outside","permissions":["exec","secrets","network"]})");
         std::filesystem::remove(b / "plugin.json");
         std::filesystem::create_symlink(outside / "plugin.json", b / "plugin.json");
       },
       tovira::platform::text::fill(texts::kMissingPermissions, "network.access、process.execute、secrets.read")},
  };
  for (const Case& c : cases) {
    tovira::testing::TempHome temp;
    Path db = temp / "data/tovira.db";
    // A good plugin is installed first in each case. The one store folder, one plugin row and two
    // skill rows expected at the end are its own, and the listing must be equal before and after
    // the refused install.
    auto good = dp::bundle::install(db, fixture(temp / "good"));
    ASSERT_TRUE(good) << good.error();
    auto before = dp::list_view(db);
    ASSERT_TRUE(before) << before.error();
    Path bundle = fixture(temp / "damaged");
    c.damage(bundle, temp / "outside");

    auto listing = dp::bundle::install(db, bundle);
    EXPECT_EQ(listing ? "installed" : listing.error(), c.error) << c.name;
    auto after = dp::list_view(db);
    ASSERT_TRUE(after) << c.name << ": " << after.error();
    EXPECT_EQ(*after, *before) << c.name;
    EXPECT_EQ(store_dirs(db).size(), 1u) << c.name;
    EXPECT_EQ(count(db, "plugins"), 1) << c.name;
    EXPECT_EQ(count(db, "skills"), 2) << c.name;
  }
}
TEST(PluginInstall, DamagedManifestsAreRefusedInTheirWordsAndTheOthersStay) {
  tovira::testing::as_each_user(damaged_manifests_are_refused);
}

}  // namespace
