// Readers of a database from outside our layer: a handle on SQLite's own file layer and the
// sqlite3 shell, so a test sees a file as any other program would.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tovira::testing {

// A handle of SQLite's own file layer: what any other program reading the file sees.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  ~Raw() { sqlite3_close_v2(db); }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* v = sqlite3_column_text(st, 0);
      out = v ? reinterpret_cast<const char*>(v) : "";
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
  }
  int64_t number(const std::string& sql) { return std::stoll(text(sql)); }
};

// The sqlite3 shell's output for `sql` on the file at `path`, its errors included.
inline std::string cli(const std::filesystem::path& path, const std::string& sql) {
  std::string cmd = "sqlite3 '" + path.string() + "' '" + sql + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

}  // namespace tovira::testing
