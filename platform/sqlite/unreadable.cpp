#include "platform/sqlite/unreadable.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <cstring>
#include <string_view>

namespace tovira::platform::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

// The files SQLite keeps beside a database while it holds part of its content.
constexpr std::array<std::string_view, 3> kCompanions = {"-wal", "-shm", "-journal"};
// Names tried for the kept file before giving up: far more than starts in one second.
constexpr int kMaxNames = 100;

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// What SQLite says of a file that is no database, or one whose pages do not hold together.
bool unreadable_code(int rc) {
  rc &= 0xff;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

Examined verdict(sqlite3* db, int rc) {
  return {unreadable_code(rc) ? Health::Unreadable : Health::Unknown, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

// Whether another process has the database open in WAL mode: each of its connections holds
// a read lock on the dead-man byte of the shared index ("-shm", offset 128) for as long as it
// is open. A file in use is never judged: it may be written right now, and moving it would
// split what its users write between two files.
bool open_elsewhere(const std::filesystem::path& path) {
  int fd = ::open((path.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 128;
  lock.l_len = 1;
  bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

struct Deadline {
  Clock::time_point at;
};

int past_deadline(void* data) { return Clock::now() >= static_cast<Deadline*>(data)->at ? 1 : 0; }

// Moves `from` to `to` unless something is there already: a rename that replaces nothing,
// or a link and an unlink where the file system cannot rename that way.
Result<void> move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EINVAL || errno == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return {};
      int err = errno;
      ::unlink(to.c_str());
      errno = err;
    }
  }
  return fail(from + " -> " + to + ": " + std::strerror(errno));
}

std::string stamp(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text, n);
}

// The verdict of a step that failed; none for one that gave a row or finished.
std::optional<Examined> step_error(sqlite3* db, int rc) {
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return std::nullopt;
  return verdict(db, rc);
}

// Every page and every index entry's place (PRAGMA quick_check), one problem being enough to
// know; indexes are not compared with their tables, which a start cannot afford.
Examined whole_check(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
  Examined out;
  if (rc != SQLITE_OK) {
    out = verdict(db, rc);
  } else if (rc = sqlite3_step(st); rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    std::string found = text ? reinterpret_cast<const char*>(text) : "";
    out = found == "ok" ? Examined{Health::Sound, {}} : Examined{Health::Unreadable, found};
  } else {
    out = verdict(db, rc);
  }
  sqlite3_finalize(st);
  return out;
}

// What a start reads of a store too large to be read whole at every start: the schema and
// the first row of every table, so a file that is no database, a broken schema or a broken
// table root is found; damage deeper inside shows where it is read.
Examined start_check(sqlite3* db) {
  sqlite3_stmt* tables = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type='table'", -1, &tables, nullptr);
  if (rc != SQLITE_OK) {
    Examined out = verdict(db, rc);
    sqlite3_finalize(tables);
    return out;
  }
  std::optional<Examined> failed;
  while (!failed && (rc = sqlite3_step(tables)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(tables, 0);
    std::string quoted = "\"";
    for (const char* c = name ? reinterpret_cast<const char*>(name) : ""; *c; ++c)
      quoted += *c == '"' ? "\"\"" : std::string(1, *c);
    quoted += "\"";
    sqlite3_stmt* first = nullptr;
    std::string sql = "SELECT * FROM " + quoted + " LIMIT 1";
    int frc = sqlite3_prepare_v2(db, sql.c_str(), -1, &first, nullptr);
    failed = frc != SQLITE_OK ? std::optional<Examined>(verdict(db, frc)) : step_error(db, sqlite3_step(first));
    sqlite3_finalize(first);
  }
  if (!failed) failed = step_error(db, rc);
  sqlite3_finalize(tables);
  return failed.value_or(Examined{Health::Sound, {}});
}

}  // namespace

Examined examine(const std::filesystem::path& path, std::chrono::milliseconds limit, std::uintmax_t whole_up_to) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? Examined{Health::Missing, {}} : Examined{Health::Unknown, std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return {Health::Unknown, "not a regular file"};
  if (open_elsewhere(path)) return {Health::Unknown, "open in another process"};
  // SQLite's own file layer, read-only: the check neither checkpoints a log into the file
  // nor rolls a journal back, so a file set aside afterwards is exactly as it was found.
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    Examined out = verdict(db, rc);
    sqlite3_close_v2(db);
    return out;
  }
  Deadline deadline{Clock::now() + limit};
  sqlite3_busy_timeout(db, static_cast<int>(limit.count()));
  sqlite3_progress_handler(db, 1000, past_deadline, &deadline);
  Examined out = static_cast<std::uintmax_t>(st.st_size) <= whole_up_to ? whole_check(db) : start_check(db);
  sqlite3_close_v2(db);
  return out;
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::time_t now) {
  const std::string original = path.string();
  const std::string base = original + ".unreadable-" + stamp(now);
  for (int n = 1; n <= kMaxNames; ++n) {
    std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
    bool taken = present(kept);
    for (auto suffix : kCompanions) taken = taken || present(kept + std::string(suffix));
    if (taken) continue;
    // The companions first: a database never stays behind without the log that completes
    // it while a new file takes its name (SQLite would then delete that log as stale).
    for (auto suffix : kCompanions) {
      std::string companion = original + std::string(suffix);
      if (!present(companion)) continue;
      if (auto moved = move_no_replace(companion, kept + std::string(suffix)); !moved)
        return std::unexpected(moved.error());
    }
    if (auto moved = move_no_replace(original, kept); !moved) return std::unexpected(moved.error());
    // The new names survive a power cut as well.
    int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return std::filesystem::path(kept);
  }
  return fail(original + ": no free name to keep it under");
}

}  // namespace tovira::platform::sqlite
