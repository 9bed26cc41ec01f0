// Starting the stdio host (the executable's --stdio flag) over a store it cannot keep as it is,
// for each of the application's stores and every way one is found damaged: a file that is no
// database (text, bytes of no pattern), garbage over its schema or a data page, an empty file
// beside the log that holds every page, the log alone, a directory or a link where the file
// belongs, a file that may not be read, and a damaged file another running server has open, in
// rollback-journal and in WAL mode, and a sound database without the store's tables. The server
// starts and answers. A store it cannot read is kept aside byte for byte with its log (never
// deleted, never written over) and a fresh one takes its place, the log says where it is, and
// the other store keeps everything it held; one it cannot open is named with what stands in the
// way and left as it is; one another server has open is left in place until that server has
// stopped; one without its tables gets them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_server/channels/texts.hpp"
#include "agent_server/common/shown.hpp"
#include "agent_server/common/texts.hpp"
#include "platform/json/json.hpp"
#include "tests/support/damaged_store.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/sqlite_shell.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace json = tovira::platform::json;
namespace texts = tovira_app_server::common::texts;
using json::Json;
using tovira::testing::Damage;
using tovira::testing::file_bytes;
using tovira::testing::kept_copies;
using tovira_app_server::common::Shown;
using namespace std::chrono_literals;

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

std::string exe() { return std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira"; }

std::string server_command(const std::filesystem::path& home) {
  return "env -u TOVIRA_MASTER_KEY -u TOVIRA_LLM_KEY HOME='" + home.string() + "' '" + exe() + "' --stdio";
}

std::vector<Json> replies_in(const std::string& output) {
  std::vector<Json> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (auto parsed = json::parse(line); parsed && parsed->contains("id")) out.push_back(std::move(*parsed));
  return out;
}

// One start of the server over `home`, fed `frames` and then the end of its input, which
// ends it the orderly way once every frame is answered.
Started start(const std::filesystem::path& home, const std::vector<std::string>& frames) {
  const auto in = home / "frames.jsonl", out = home / "out.jsonl", err = home / "err.log";
  {
    std::ofstream f(in);
    for (const auto& frame : frames) f << frame << "\n";
  }
  Started run;
  tovira::testing::run_command(
      server_command(home) + " < '" + in.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'",
      &run.status);
  run.replies = replies_in(file_bytes(out));
  run.log = file_bytes(err);
  return run;
}

std::string frame(int id, const std::string& method, const Json& params) {
  return json::dump(Json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
}

// A server that keeps running until it is stopped: its input stays open meanwhile.
class Running {
 public:
  explicit Running(const std::filesystem::path& home) : out_(home / "running.jsonl") {
    pipe_ = ::popen((server_command(home) + " > '" + out_.string() + "' 2>/dev/null").c_str(), "w");
  }
  ~Running() { stop(); }
  // Sends one frame and waits for its answer.
  Json ask(int id, const std::string& method, const Json& params) {
    std::fputs((frame(id, method, params) + "\n").c_str(), pipe_);
    std::fflush(pipe_);
    for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(20ms))
      for (auto& r : replies_in(file_bytes(out_)))
        if (r.value("id", -1) == id) return r;
    return Json();
  }
  void stop() {
    if (pipe_) ::pclose(pipe_);
    pipe_ = nullptr;
  }

 private:
  std::filesystem::path out_;
  FILE* pipe_ = nullptr;
};

const Json kSessionParams = {{"model", {{"model", "m"}, {"providerId", 1}}}, {"title", "kept conversation"}};
const Json kProviderParams = {{"name", "Kept service"},
                              {"type", "openai-compatible"},
                              {"baseUrl", "http://127.0.0.1:9/v1"},
                              {"apiKey", "sk-kept"},
                              {"models", {"a"}}};

// What every start is asked: the listings of both stores, then a write to each.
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

struct StoreCase {
  const char* name;
  bool sessions;  // the sessions store, else the application store
};

// What a start does with the harmed store.
enum class Outcome {
  SetAside,   // kept aside with its companions, a fresh one in its place
  Named,      // left as it is; its requests fail naming the file and what stands in the way
  Held,       // damaged and open in another running server: left in place until that one stops
  Left,       // readable, but not as the chat channels need it: left and still used
  Completed,  // a sound database without the store's tables: left in place, its tables made
};

struct HarmCase {
  const char* name;
  Outcome outcome;
  std::optional<Damage> damage;  // for SetAside and Held
  const char* fault = nullptr;   // for Named: the text of what stands in the way
  const char* mode = nullptr;    // for Held: the journal mode the store is in
};

struct Case {
  StoreCase store;
  HarmCase harm;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.store.name << c.harm.name; }

struct Paths {
  std::filesystem::path application, sessions;
  const std::filesystem::path& of(const StoreCase& s) const { return s.sessions ? sessions : application; }
};

Paths paths(const tovira::testing::TempHome& home) {
  return {home.path() / ".tovira" / "tovira.db", home.path() / ".config" / "tovira" / "agent-home" / "sessions.db"};
}

// A real home first: a conversation in the one store, a model service in the other.
void fill(const tovira::testing::TempHome& home) {
  Started first =
      start(home.path(), {frame(1, "session/start", kSessionParams), frame(2, "provider/create", kProviderParams)});
  ASSERT_EQ(first.status, 0) << first.log;
  ASSERT_TRUE(first.reply(1).contains("result")) << first.reply(1).dump();
  ASSERT_TRUE(first.reply(2).contains("result")) << first.reply(2).dump();
  // An orderly stop leaves every page in the database file, none in a log.
  for (const auto& db : {paths(home).application, paths(home).sessions})
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal")) << db;
}

// The store the harm did not touch still holds what it held.
void other_store_kept(const Case& c, const Started& run, int list_sessions, int list_providers) {
  if (c.store.sessions)
    EXPECT_EQ(names(run.reply(list_providers)), std::vector<std::string>({"Kept service"}));
  else
    EXPECT_EQ(titles(run.reply(list_sessions)), std::vector<std::string>({"kept conversation"}));
}

void set_aside_case(const Case& c, const tovira::testing::TempHome& home) {
  const auto target = paths(home).of(c.store);
  if (c.harm.damage) {
    tovira::testing::damage(target, *c.harm.damage);
    if (*c.harm.damage != Damage::EmptyBesideLog && *c.harm.damage != Damage::LogAlone)
      // A log left beside it belongs to it and goes where it goes.
      std::ofstream(target.string() + "-wal", std::ios::binary) << "the log of a damaged store";
  }
  const std::string damaged = file_bytes(target);
  const std::string damaged_log = file_bytes(target.string() + "-wal");
  ASSERT_FALSE(damaged_log.empty());

  Started second = start(home.path(), asked());
  ASSERT_EQ(second.status, 0) << second.log;
  for (int id = 1; id <= 5; ++id)
    EXPECT_TRUE(second.reply(id).contains("result")) << id << " " << second.reply(id).dump();
  auto kept = kept_copies(target);
  ASSERT_EQ(kept.size(), 1u) << second.log;
  // Compared whole but not printed: a database's bytes say nothing on a screen.
  EXPECT_TRUE(file_bytes(kept[0]) == damaged);
  EXPECT_EQ(std::filesystem::exists(kept[0]), *c.harm.damage != Damage::LogAlone);
  EXPECT_TRUE(file_bytes(kept[0].string() + "-wal") == damaged_log);
  EXPECT_NE(second.log.find(kept[0].string()), std::string::npos) << second.log;
  EXPECT_NE(second.log.find(target.string()), std::string::npos) << second.log;
  // The harmed store starts over, the other keeps what it held.
  if (c.store.sessions)
    EXPECT_EQ(titles(second.reply(2)), std::vector<std::string>());
  else
    EXPECT_EQ(names(second.reply(3)), std::vector<std::string>());
  other_store_kept(c, second, 2, 3);

  // The fresh store serves the next start as any other; the kept one stays as it was.
  Started third =
      start(home.path(), {frame(1, "session/list", Json::object()), frame(2, "provider/list", Json::object())});
  ASSERT_EQ(third.status, 0) << third.log;
  EXPECT_EQ(kept_copies(target), kept);
  EXPECT_TRUE(file_bytes(kept[0]) == damaged);
  EXPECT_TRUE(file_bytes(kept[0].string() + "-wal") == damaged_log);
  EXPECT_EQ(titles(third.reply(1)).size(), c.store.sessions ? 1u : 2u);
  EXPECT_EQ(names(third.reply(2)).size(), c.store.sessions ? 2u : 1u);
}

// A readable application store whose chat-channel tables the channels cannot take.
void left_case(const Case& c, const tovira::testing::TempHome& home) {
  const auto target = paths(home).of(c.store);
  ASSERT_EQ(tovira::testing::sqlite_shell(target,
                                          "CREATE TABLE plugins(x); CREATE TABLE plugin_configs(x); "
                                          "CREATE TABLE channel_bindings(x); CREATE TABLE channel_connections(x);"),
            "");
  Started second = start(home.path(), asked());
  ASSERT_EQ(second.status, 0) << second.log;
  for (int id = 1; id <= 5; ++id)
    EXPECT_TRUE(second.reply(id).contains("result")) << id << " " << second.reply(id).dump();
  EXPECT_TRUE(kept_copies(target).empty());
  EXPECT_EQ(names(second.reply(3)), std::vector<std::string>({"Kept service"}));
  EXPECT_NE(second.log.find(tovira_app_server::channels::texts::kStoreError), std::string::npos) << second.log;
}

// A sound database that lacks the store's tables (emptied, or made by another program): the
// start uses it as it is and every request of the store finds its tables.
void completed_case(const Case& c, const tovira::testing::TempHome& home) {
  const auto target = paths(home).of(c.store);
  std::filesystem::remove(target);
  ASSERT_EQ(tovira::testing::sqlite_shell(target, "CREATE TABLE unrelated(x); INSERT INTO unrelated VALUES(1);"), "");
  Started second = start(home.path(), asked());
  ASSERT_EQ(second.status, 0) << second.log;
  for (int id = 1; id <= 5; ++id)
    EXPECT_TRUE(second.reply(id).contains("result")) << id << " " << second.reply(id).dump();
  EXPECT_TRUE(kept_copies(target).empty()) << second.log;
  EXPECT_EQ(c.store.sessions ? titles(second.reply(2)).size() : names(second.reply(3)).size(), 0u);
  other_store_kept(c, second, 2, 3);
  EXPECT_EQ(tovira::testing::sqlite_shell(target, "SELECT x FROM unrelated;"), "1\n");

  Started third =
      start(home.path(), {frame(1, "session/list", Json::object()), frame(2, "provider/list", Json::object())});
  ASSERT_EQ(third.status, 0) << third.log;
  EXPECT_EQ(titles(third.reply(1)).size(), c.store.sessions ? 1u : 2u);
  EXPECT_EQ(names(third.reply(2)).size(), c.store.sessions ? 2u : 1u);
}

// Something stands where the store's file belongs: every request of that store says so,
// naming the file, and the thing is left exactly as it was.
void named_case(const Case& c, const tovira::testing::TempHome& home) {
  const auto target = paths(home).of(c.store);
  const bool ordinary = ::geteuid() != 0;
  std::string what = c.harm.name;
  if (what == "Directory") {
    std::filesystem::remove(target);
    std::filesystem::create_directory(target);
  } else if (what == "Link") {
    std::filesystem::rename(target, target.parent_path() / "elsewhere.db");
    std::filesystem::create_symlink(target.parent_path() / "elsewhere.db", target);
  } else {
    std::filesystem::permissions(target, std::filesystem::perms::none);
  }
  const std::string before = file_bytes(target.parent_path() / "elsewhere.db") + file_bytes(target);
  Started second = start(home.path(), asked());
  ASSERT_EQ(second.status, 0) << second.log;
  // Root reads a file whatever its permissions: there it is read as any other.
  const bool refused = what != "NoReadPermission" || ordinary;
  const std::string expected = Shown(texts::kStoreCannotOpen).with(target.string()).with(Shown(c.harm.fault)).text();
  for (int id : c.store.sessions ? std::vector<int>{2, 4} : std::vector<int>{3, 5}) {
    const Json& r = second.reply(id);
    if (!refused) {
      EXPECT_TRUE(r.contains("result")) << id << " " << r.dump();
      continue;
    }
    // The parameters are fine: the failure is the store's.
    EXPECT_EQ(r["error"].value("code", 0), -32603) << id << " " << r.dump();
    EXPECT_EQ(r["error"].value("message", ""), expected) << id;
  }
  other_store_kept(c, second, 2, 3);
  EXPECT_TRUE(kept_copies(target).empty());
  if (refused) {
    EXPECT_TRUE(file_bytes(target.parent_path() / "elsewhere.db") + file_bytes(target) == before);
  }
  EXPECT_EQ(std::filesystem::is_directory(std::filesystem::symlink_status(target)), what == "Directory");
  EXPECT_EQ(std::filesystem::is_symlink(target), what == "Link");
}

ino_t inode(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Damaged while another server has it open: a second start leaves it where that server uses
// it, whatever the journal mode; once that server has stopped, the next start keeps it aside.
void held_case(const Case& c, const tovira::testing::TempHome& home) {
  const auto target = paths(home).of(c.store);
  ASSERT_EQ(tovira::testing::sqlite_shell(target, std::string("PRAGMA journal_mode=") + c.harm.mode + ";"),
            std::string(c.harm.mode) + "\n");
  Running running(home.path());
  // Reads both stores, so it has met them (and in rollback mode holds no connection after).
  ASSERT_TRUE(running.ask(1, "session/list", Json::object()).contains("result"));
  ASSERT_TRUE(running.ask(2, "provider/list", Json::object()).contains("result"));
  tovira::testing::damage(target, *c.harm.damage);
  const auto file = inode(target);

  // The second start may write into the file it found (it serves the requests with it), but
  // it leaves the file where it is.
  Started second = start(home.path(), asked());
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_TRUE(kept_copies(target).empty()) << second.log;
  EXPECT_EQ(inode(target), file);
  other_store_kept(c, second, 2, 3);
  // The running server still reads the file it has.
  EXPECT_FALSE(running.ask(3, c.store.sessions ? "session/list" : "provider/list", Json::object()).is_null());
  running.stop();

  Started third = start(home.path(), {frame(1, "session/list", Json::object())});
  ASSERT_EQ(third.status, 0) << third.log;
  auto kept = kept_copies(target);
  ASSERT_EQ(kept.size(), 1u) << third.log;
  EXPECT_EQ(inode(kept[0]), file);
}

class UnreadableStart : public ::testing::TestWithParam<Case> {};

TEST_P(UnreadableStart, StartsAnswersAndKeepsWhatTheStoreHeld) {
  const Case c = GetParam();
  auto body = [&c] {
    tovira::testing::TempHome home;
    fill(home);
    if (::testing::Test::HasFatalFailure()) return;
    switch (c.harm.outcome) {
      case Outcome::SetAside: set_aside_case(c, home); break;
      case Outcome::Named: named_case(c, home); break;
      case Outcome::Held: held_case(c, home); break;
      case Outcome::Left: left_case(c, home); break;
      case Outcome::Completed: completed_case(c, home); break;
    }
  };
  // A permission only confines an ordinary user: that case runs as one as well.
  if (std::string_view(c.harm.name) == "NoReadPermission")
    tovira::testing::as_each_user(body);
  else
    body();
}

const StoreCase kStores[] = {{"Application", false}, {"Sessions", true}};

const HarmCase kHarms[] = {
    {"Text", Outcome::SetAside, Damage::NotADatabase},
    {"RandomBytes", Outcome::SetAside, Damage::RandomBytes},
    {"SchemaPage", Outcome::SetAside, Damage::SchemaPage},
    {"DataPage", Outcome::SetAside, Damage::DataPage},
    {"EmptyBesideLog", Outcome::SetAside, Damage::EmptyBesideLog},
    {"LogAlone", Outcome::SetAside, Damage::LogAlone},
    {"Directory", Outcome::Named, std::nullopt, texts::kStoreIsDirectory},
    {"Link", Outcome::Named, std::nullopt, texts::kStoreIsLink},
    {"NoReadPermission", Outcome::Named, std::nullopt, texts::kStoreNoPermission},
    {"HeldInRollbackMode", Outcome::Held, Damage::DataPage, nullptr, "delete"},
    {"HeldInWalMode", Outcome::Held, Damage::DataPage, nullptr, "wal"},
    {"TablesMissing", Outcome::Completed},
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto& store : kStores)
    for (const auto& harm : kHarms) out.push_back({store, harm});
  out.push_back({kStores[0], {"ChannelTables", Outcome::Left}});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Stores, UnreadableStart, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.store.name) + info.param.harm.name; });

}  // namespace
