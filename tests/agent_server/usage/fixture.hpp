// A sessions.db in a temporary home with the usage table, New York as the local zone and
// a pinned clock, plus helpers to write events and to name instants by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "agent_server/usage/usage.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time/time.hpp"
#include "tests/support/temp_home.hpp"

namespace usage_test {

namespace sqlite = tovira::platform::sqlite;
namespace ptime = tovira::platform::time;
using Json = tovira_app_server::usage::Json;

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;

// The instant of a wall-clock time at a fixed UTC offset, computed without the zone code.
inline int64_t at(int32_t y, uint32_t mo, uint32_t d, int64_t h, int64_t mi, int64_t offset_hours, int64_t ms = 0) {
  return ptime::days_from_civil({y, mo, d}) * kDay + h * kHour + mi * 60'000 + ms - offset_hours * kHour;
}
// New York: EST is UTC-5, EDT is UTC-4.
constexpr int64_t kEst = -5;
constexpr int64_t kEdt = -4;

struct Event {
  int64_t at = 0;
  std::string kind = "model";
  std::string session_id;
  std::string model;
  int64_t input = 0, output = 0, total = 0;
  std::string tool, source, detail;
  int64_t failed = 0, duration_ms = 0;
};

class UsageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    setenv("TZ", "America/New_York", 1);
  }
  void TearDown() override {
    if (old_tz_)
      setenv("TZ", old_tz_->c_str(), 1);
    else
      unsetenv("TZ");
  }

  std::filesystem::path db_path() const { return home_.path() / "sessions.db"; }

  // The database with both tables, created on first use.
  sqlite::Connection& db() {
    if (!db_) {
      auto conn = sqlite::Connection::open(db_path(), sqlite::Open::ReadWriteCreate);
      if (!conn) ADD_FAILURE() << conn.error().message;
      db_.emplace(std::move(*conn));
      check(tovira_app_server::usage::ensure_table(*db_));
      check(
          db_->exec("CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', "
                    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, workdir TEXT NOT NULL DEFAULT '', "
                    "model TEXT NOT NULL DEFAULT '', turn_count INTEGER NOT NULL DEFAULT 0, config TEXT NOT NULL "
                    "DEFAULT '{}', messages TEXT NOT NULL DEFAULT '[]', archived_at INTEGER NOT NULL DEFAULT 0, "
                    "manual_title TEXT NOT NULL DEFAULT '')"));
    }
    return *db_;
  }

  void add(const Event& e) {
    check(
        db().execute("INSERT INTO usage_events (at,session_id,kind,model,input,output,total,tool,source,detail,failed,"
                     "duration_ms) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                     e.at, e.session_id, e.kind, e.model, e.input, e.output, e.total, e.tool, e.source, e.detail,
                     e.failed, e.duration_ms));
  }

  void add_session(const std::string& id, const std::string& title) {
    check(db().execute("INSERT INTO sessions (id,title,created_at,updated_at) VALUES (?,?,0,0)", id, title));
  }

  Json summary(uint64_t days) {
    auto r = tovira_app_server::usage::query(home_.path(), days, clock_);
    if (!r) {
      ADD_FAILURE() << r.error();
      return Json();
    }
    return *r;
  }

  template <typename R>
  static void check(const R& r) {
    if (!r) ADD_FAILURE() << r.error().message;
  }

  tovira::testing::TempHome home_;
  // 2024-03-12 12:00 EDT unless a test moves it.
  ptime::ManualClock clock_{at(2024, 3, 12, 12, 0, kEdt)};
  std::optional<sqlite::Connection> db_;

 private:
  std::optional<std::string> old_tz_;
};

}  // namespace usage_test
