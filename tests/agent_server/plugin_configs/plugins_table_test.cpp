// Every part of the program that writes to the plugin store (the e-mail plugin, computer use,
// installed bundles, the chat channels) makes the plugins table, its indexes and the
// settings table with one text, whichever writes first, and stamps its rows in the one time
// form of the store, the offset written "+00:00".
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "agent_server/channels/channels.hpp"
#include "agent_server/computer/desktop.hpp"
#include "agent_server/computer/texts.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mail/desktop.hpp"
#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace pc = tovira_app_server::plugin_configs;
namespace sqlite = tovira::platform::sqlite;
using Path = std::filesystem::path;
using Json = tovira::platform::json::Json;

// The definitions of the plugin store's tables with their indexes, by table, as the
// database keeps them.
std::map<std::string, std::string> store_schema(const Path& db) {
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
  auto st = conn->prepare(
      "SELECT tbl_name, type||' '||name||' '||COALESCE(sql,'') FROM sqlite_schema "
      "WHERE tbl_name IN ('plugins','plugin_configs') ORDER BY name");
  std::map<std::string, std::string> out;
  while (*st->step()) out[st->text(0)] += st->text(1) + "\n";
  return out;
}

std::vector<std::string> row_times(const Path& db) {
  auto conn = sqlite::Connection::open(db, sqlite::Open::ReadOnly);
  std::vector<std::string> out;
  for (const char* sql :
       {"SELECT created_at, updated_at FROM plugins", "SELECT updated_at, updated_at FROM plugin_configs"}) {
    auto st = conn->prepare(sql);
    if (!st) continue;  // a writer that made no settings table
    while (*st->step()) {
      out.push_back(st->text(0));
      out.push_back(st->text(1));
    }
  }
  return out;
}

TEST(PluginStore, EveryWriterMakesTheSameTablesAndTimes) {
  tovira::testing::TempHome temp;
  Path reference = temp / "reference" / "tovira.db";
  std::filesystem::create_directories(reference.parent_path());
  {
    auto conn = sqlite::Connection::open(reference, sqlite::Open::ReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(pc::kPluginsSchema));
    ASSERT_TRUE(pc::ensure_schema(*conn));
  }
  const auto expected = store_schema(reference);
  ASSERT_EQ(expected.size(), 2u);

  Path bundle = temp / "bundle";
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle / "SKILL.md") << "---\nname: greet\ndescription: Says hello\n---\nSay hello.\n";

  struct Writer {
    std::string name;
    std::function<void(const Path&)> write;
  } writers[] = {
      {"e-mail plugin",
       [](const Path& db) {
         namespace desktop = tovira_app_server::mail::desktop;
         auto done = desktop::Desktop(db).request_checked(
             tovira_app_server::mail::desktop::Desktop::Operation::SaveEmail,
             Json{{"uuid", desktop::kPluginUuid}, {"changes", {{"address", "a@example.org"}, {"password", "pw"}}}},
             std::nullopt, false);
         ASSERT_TRUE(done) << done.error().message;
       }},
      {"computer use",
       [](const Path& db) {
         namespace computer = tovira_app_server::computer;
         auto done = computer::Desktop(db, nullptr).toggle(computer::texts::kPluginUuid, false);
         ASSERT_TRUE(done) << done.error();
       }},
      {"installed bundle",
       [&](const Path& db) {
         auto done = tovira_app_server::desktop_plugins::bundle::install(db, bundle);
         ASSERT_TRUE(done) << done.error();
       }},
      {"chat channels",
       [](const Path& db) {
         namespace ch = tovira_app_server::channels;
         auto done = ch::Store(db).write([](ch::Connection&) -> tovira::platform::Result<bool> { return true; });
         ASSERT_TRUE(done) << done.error();
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    Path db = temp / w.name / "tovira.db";
    std::filesystem::create_directories(db.parent_path());
    w.write(db);
    // Each table the writer made, with its indexes, as every other writer makes it.
    auto made = store_schema(db);
    EXPECT_TRUE(made.contains("plugins"));
    for (const auto& [table, definition] : made) EXPECT_EQ(definition, expected.at(table)) << table;
    for (const auto& at : row_times(db)) EXPECT_TRUE(at.ends_with("+00:00")) << at;
  }
}

}  // namespace
