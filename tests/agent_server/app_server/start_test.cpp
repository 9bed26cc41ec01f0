// Starting the stdio host (the executable's --stdio flag) over a database it cannot read: the
// application database or the sessions database replaced by text or with garbage over one of
// its pages, and an application database that reads well but whose chat-channel tables the
// channels cannot take. The server starts and answers, a database it cannot read is kept
// aside byte for byte (never deleted, never written over) with a fresh one in its place, the
// log says where it is, and the other database keeps everything it held.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent_server/channels/texts.hpp"
#include "platform/json/json.hpp"
#include "tests/support/damaged_store.hpp"
#include "tests/support/sqlite_shell.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace json = tovira::platform::json;
using json::Json;
using tovira::testing::Damage;
using tovira::testing::file_bytes;
using tovira::testing::kept_copies;

struct Started {
  int status = -1;
  std::vector<Json> replies;  // in the order of their ids
  std::string log;

  const Json& reply(int id) const {
    static const Json none;
    for (const auto& r : replies)
      if (r.value("id", -1) == id) return r;
    return none;
  }
};

// One start of the server over `home`, fed `frames` and then the end of its input, which
// ends it the orderly way once every frame is answered.
Started start(const std::filesystem::path& home, const std::vector<std::string>& frames) {
  const auto in = home / "frames.jsonl", out = home / "out.jsonl", err = home / "err.log";
  {
    std::ofstream f(in);
    for (const auto& frame : frames) f << frame << "\n";
  }
  std::string exe = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";
  Started run;
  tovira::testing::run_command("env -u TOVIRA_MASTER_KEY -u TOVIRA_LLM_KEY HOME='" + home.string() + "' '" + exe +
                                   "' --stdio < '" + in.string() + "' > '" + out.string() + "' 2> '" + err.string() +
                                   "'",
                               &run.status);
  std::istringstream lines(file_bytes(out));
  for (std::string line; std::getline(lines, line);)
    if (auto parsed = json::parse(line); parsed && parsed->contains("id")) run.replies.push_back(std::move(*parsed));
  run.log = file_bytes(err);
  return run;
}

std::string frame(int id, const std::string& method, const Json& params) {
  return json::dump(Json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
}

const Json kSessionParams = {{"model", {{"model", "m"}, {"providerId", 1}}}, {"title", "kept conversation"}};
const Json kProviderParams = {{"name", "Kept service"},
                              {"type", "openai-compatible"},
                              {"baseUrl", "http://127.0.0.1:9/v1"},
                              {"apiKey", "sk-kept"},
                              {"models", {"a"}}};

// What every start is asked: the listings of both databases, then a write to each.
std::vector<std::string> asked() {
  return {frame(1, "initialize", Json::object()), frame(2, "session/list", Json::object()),
          frame(3, "provider/list", Json::object()), frame(4, "session/start", kSessionParams),
          frame(5, "provider/create", kProviderParams)};
}

std::vector<std::string> titles(const Json& list) {
  std::vector<std::string> out;
  for (const auto& s : list["result"]["sessions"]) out.push_back(s.value("title", ""));
  return out;
}
std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& p : list["result"]["providers"]) out.push_back(p.value("name", ""));
  return out;
}

struct Case {
  const char* name;
  bool sessions;                 // the sessions database (else the application database)
  std::optional<Damage> damage;  // none: readable, with channel tables the channels cannot take
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class UnreadableStart : public ::testing::TestWithParam<Case> {};

TEST_P(UnreadableStart, StartsAnswersAndKeepsTheOldFile) {
  const Case& c = GetParam();
  tovira::testing::TempHome home;
  const auto app_db = home.path() / ".tovira" / "tovira.db";
  const auto sessions_db = home.path() / ".config" / "tovira" / "agent-home" / "sessions.db";
  // A real home first: a conversation in the one, a model service in the other.
  Started first =
      start(home.path(), {frame(1, "session/start", kSessionParams), frame(2, "provider/create", kProviderParams)});
  ASSERT_EQ(first.status, 0) << first.log;
  ASSERT_TRUE(first.reply(1).contains("result")) << first.reply(1).dump();
  ASSERT_TRUE(first.reply(2).contains("result")) << first.reply(2).dump();

  const auto target = c.sessions ? sessions_db : app_db;
  if (c.damage) {
    tovira::testing::damage(target, *c.damage);
    // A log left beside it belongs to it and goes where it goes.
    std::ofstream(target.string() + "-wal", std::ios::binary) << "the log of a damaged store";
  } else {
    ASSERT_EQ(tovira::testing::sqlite_shell(target,
                                            "CREATE TABLE plugins(x); CREATE TABLE plugin_configs(x); "
                                            "CREATE TABLE channel_bindings(x); CREATE TABLE channel_connections(x);"),
              "");
  }
  const std::string damaged = file_bytes(target);
  const std::string damaged_log = file_bytes(target.string() + "-wal");

  Started second = start(home.path(), asked());
  ASSERT_EQ(second.status, 0) << c.name << "\n" << second.log;
  for (int id = 1; id <= 5; ++id)
    EXPECT_TRUE(second.reply(id).contains("result")) << id << " " << second.reply(id).dump();

  auto kept = kept_copies(target);
  if (!c.damage) {
    // Readable: left where it is and still in use; the log says what is missing.
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(names(second.reply(3)), std::vector<std::string>({"Kept service"}));
    EXPECT_NE(second.log.find(tovira_app_server::channels::texts::kStoreError), std::string::npos) << second.log;
  } else {
    ASSERT_EQ(kept.size(), 1u) << second.log;
    // Compared whole but not printed: a database's bytes say nothing on a screen.
    EXPECT_TRUE(file_bytes(kept[0]) == damaged);
    EXPECT_TRUE(file_bytes(kept[0].string() + "-wal") == damaged_log);
    EXPECT_NE(second.log.find(kept[0].string()), std::string::npos) << second.log;
    EXPECT_NE(second.log.find(target.string()), std::string::npos) << second.log;
  }
  // Nothing else was lost: the database that was not damaged still holds what it held.
  if (c.sessions) {
    EXPECT_EQ(names(second.reply(3)), std::vector<std::string>({"Kept service"}));
    if (c.damage) {
      EXPECT_EQ(titles(second.reply(2)), std::vector<std::string>());
    }
  } else {
    EXPECT_EQ(titles(second.reply(2)), std::vector<std::string>({"kept conversation"}));
    if (c.damage) {
      EXPECT_EQ(names(second.reply(3)), std::vector<std::string>());
    }
  }

  // The fresh database serves the next start as any other; the kept one stays as it was.
  Started third =
      start(home.path(), {frame(1, "session/list", Json::object()), frame(2, "provider/list", Json::object())});
  ASSERT_EQ(third.status, 0) << third.log;
  EXPECT_EQ(kept_copies(target), kept);
  if (c.damage) {
    EXPECT_TRUE(file_bytes(kept[0]) == damaged);
    EXPECT_EQ(titles(third.reply(1)).size(), c.sessions ? 1u : 2u);
    EXPECT_EQ(names(third.reply(2)).size(), c.sessions ? 2u : 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, UnreadableStart,
                         ::testing::Values(Case{"ApplicationText", false, Damage::NotADatabase},
                                           Case{"ApplicationSchemaPage", false, Damage::SchemaPage},
                                           Case{"ApplicationDataPage", false, Damage::DataPage},
                                           Case{"ApplicationChannelTables", false, std::nullopt},
                                           Case{"SessionsText", true, Damage::NotADatabase},
                                           Case{"SessionsSchemaPage", true, Damage::SchemaPage},
                                           Case{"SessionsDataPage", true, Damage::DataPage}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
