// Older databases and a database held by another process.
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "tests/support/server_harness.hpp"

namespace {

using tovira::testing::run_command;
using tovira::testing::ServerHarness;
using tovira::testing::shell_quote;

// The sessions table as the first version wrote it: no archived_at, no manual_title, and
// no turn tables at all.
void make_legacy(ServerHarness& h) {
  std::filesystem::create_directories(h.agent_home());
  h.sql(
      "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,"
      " updated_at INTEGER NOT NULL, workdir TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',"
      " turn_count INTEGER NOT NULL DEFAULT 0, config TEXT NOT NULL DEFAULT '{}', messages TEXT NOT NULL DEFAULT '[]');"
      "INSERT INTO sessions (id,title,created_at,updated_at,model,turn_count,config) VALUES"
      " ('s_root','Root',1700000000000,1700000003000,'m',2,'{\"model\":{\"model\":\"m\"}}'),"
      " ('s_kid','Kid',1700000001000,1700000002000,'m',1,'{\"parentId\":\"s_root\"}'),"
      " ('s_grand','Grand',1700000001500,1700000001500,'m',0,'{\"parentId\":\"s_kid\"}'),"
      " ('s_other','Other',1700000000500,1700000000500,'',0,'{\"parentId\":\"\"}');");
}

TEST(LegacyDatabase, ListTreeRenameAndArchiveWork) {
  setenv("TZ", "UTC", 1);
  ServerHarness h;
  make_legacy(h);
  EXPECT_EQ(
      h.send(R"({"id":1,"method":"session/list"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"sessions":[)"
      R"({"id":"s_root","title":"Root","createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:23Z","workdir":"","model":"m","turnCount":2},)"
      R"({"id":"s_kid","title":"Kid","createdAt":"2023-11-14T22:13:21Z","updatedAt":"2023-11-14T22:13:22Z","workdir":"","model":"m","turnCount":1,"parentId":"s_root"},)"
      R"({"id":"s_grand","title":"Grand","createdAt":"2023-11-14T22:13:21.5Z","updatedAt":"2023-11-14T22:13:21.5Z","workdir":"","model":"m","turnCount":0,"parentId":"s_kid"},)"
      R"({"id":"s_other","title":"Other","createdAt":"2023-11-14T22:13:20.5Z","updatedAt":"2023-11-14T22:13:20.5Z","workdir":"","model":"","turnCount":0}]}})");
  EXPECT_EQ(h.send(R"({"id":2,"method":"session/listArchived"})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"sessions":[]}})");

  // A rename of a missing session leaves the old layout alone.
  EXPECT_EQ(h.send(R"({"id":3,"method":"session/rename","params":{"sessionId":"s_none","title":"x"}})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"会话不存在"}})");
  EXPECT_EQ(h.sql("SELECT count(*) FROM pragma_table_info('sessions') WHERE name='manual_title'"), "0\n");
  EXPECT_EQ(h.send(R"({"id":4,"method":"session/rename","params":{"sessionId":"s_kid","title":" Kid 2 "}})"),
            R"({"jsonrpc":"2.0","id":4,"result":{"sessionId":"s_kid","title":"Kid 2"}})");
  EXPECT_EQ(h.sql("SELECT title, manual_title FROM sessions WHERE id='s_kid'"), "Kid 2|Kid 2\n");

  // A new session goes into the old table too.
  std::string started = h.send(R"({"id":5,"method":"session/start","params":{"model":{"model":"n"}}})");
  EXPECT_NE(started.find("\"result\""), std::string::npos) << started;

  EXPECT_EQ(h.send(R"({"id":6,"method":"session/archive","params":{"sessionId":"s_kid","archived":true}})"),
            R"({"jsonrpc":"2.0","id":6,"result":{"sessions":["s_grand","s_kid"]}})");
  EXPECT_EQ(h.sql("SELECT id FROM sessions WHERE archived_at > 0 ORDER BY id"), "s_grand\ns_kid\n");
  // Restoring works downwards only and never touches the parent.
  EXPECT_EQ(h.send(R"({"id":7,"method":"session/archive","params":{"sessionId":"s_grand"}})"),
            R"({"jsonrpc":"2.0","id":7,"result":{"sessions":["s_grand"]}})");
  EXPECT_EQ(h.sql("SELECT id FROM sessions WHERE archived_at > 0"), "s_kid\n");
}

TEST(LockedDatabase, WriterWaitsForTheBusyTimeoutThenFailsCleanly) {
  ServerHarness h;
  std::string started = h.send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"},"title":"Old"}})");
  std::string id = tovira::platform::json::parse(started).value()["result"]["sessionId"];

  // A second process holds the write lock for longer than the busy timeout.
  std::string lock_file = (h.temp().path() / "locked").string();
  std::string done_file = (h.temp().path() / "released").string();
  std::string holder = "(printf 'BEGIN IMMEDIATE;\\n.shell touch " + lock_file +
                       "\\n.shell sleep 8\\nCOMMIT;\\n.shell touch " + done_file + "\\n' | sqlite3 " +
                       shell_quote(h.database().string()) + ") >/dev/null 2>&1 &";
  run_command(holder);
  for (int i = 0; i < 200 && !std::filesystem::exists(lock_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(lock_file));

  auto begin = std::chrono::steady_clock::now();
  std::string reply =
      h.send(R"({"id":2,"method":"session/rename","params":{"sessionId":")" + id + R"(","title":"New"}})");
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"database is locked"}})");
  EXPECT_GE(waited, std::chrono::milliseconds(4500));

  // Waiting on a marker file rather than the holder's pid: an orphaned shell may linger as a
  // zombie where nothing reaps it.
  for (int i = 0; i < 1000 && !std::filesystem::exists(done_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(done_file));
  EXPECT_EQ(h.sql("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(h.sql("SELECT title FROM sessions"), "Old\n");
  EXPECT_EQ(h.send(R"({"id":3,"method":"session/rename","params":{"sessionId":")" + id + R"(","title":"New"}})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"sessionId":")" + id + R"(","title":"New"}})");
}

}  // namespace
