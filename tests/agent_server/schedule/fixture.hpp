// A task file in a private directory, a clock the test moves, and the local zone set by TZ.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent_server/schedule/schedule.hpp"
#include "platform/fs/fs.hpp"
#include "platform/time/time.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira_app_server::schedule::testing {

namespace ptime = tovira::platform::time;

inline Millis at(const char* rfc3339) { return *ptime::parse_rfc3339(rfc3339); }

// Sets TZ for the test and puts the old value back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~LocalZone() {
    if (old_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

struct StoreFixture : ::testing::Test {
  tovira::testing::TempHome home;
  ptime::ManualClock clock{at("2026-01-05T00:00:00Z")};
  std::filesystem::path file() const { return home.path() / "config" / "schedules.json"; }
  Store open() { return Store::open(file(), &clock); }
  std::string bytes() const { return *tovira::platform::fs::read_file(file()); }
  void put(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    ASSERT_TRUE(tovira::platform::fs::write_atomic(file(), text));
  }
  static Json daily(const char* time) { return Json::object({{"kind", "daily"}, {"time", time}}); }
  static Json save_request(Json rule, const char* name = "Daily report") {
    return Json::object({{"name", name}, {"prompt", "Summarize"}, {"rule", std::move(rule)}});
  }
};

}  // namespace tovira_app_server::schedule::testing
