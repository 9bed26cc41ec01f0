#include "platform/sqlite/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/log/log.hpp"
#include "platform/result/discard.hpp"
#include "platform/sqlite/files.hpp"
#include "platform/sqlite/unreadable.hpp"

namespace tovira::platform::sqlite {

namespace {

namespace fs = std::filesystem;

// A store up to this size is read whole when a process first meets it (some 30 ms on a warm
// disk); a larger one only as far as a start reads it, so a long history never slows every
// start down.
constexpr std::uintmax_t kWholeCheckBytes = 32u << 20;
// And no check holds the start up longer than this; a store not read in time is taken as it
// is (its damage, if any, shows where it is read).
constexpr std::chrono::seconds kCheckLimit{3};

// First meetings run one at a time: a file is checked (and maybe moved) by one thread while
// no other thread of the process has it open.
std::mutex& meeting() {
  static std::mutex* m = new std::mutex();
  return *m;
}

Error fault(Fault kind, const fs::path& path, const std::string& what) {
  return Error{SQLITE_CANTOPEN, path.string() + ": " + what, kind, path.string()};
}

// What stands where the store's file belongs, so that SQLite could not open it or would fail
// at its first read ("disk I/O error" for a directory); none for a regular file or nothing.
std::optional<Error> obstacle(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == EACCES) return fault(Fault::NoPermission, path, "a folder on the way may not be read");
    if (errno == ENOTDIR) return fault(Fault::NotRegular, path, "a folder on the way is a file");
    return fault(Fault::None, path, std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return fault(Fault::Link, path, "a symbolic link stands where the database belongs");
  if (S_ISDIR(st.st_mode)) return fault(Fault::Directory, path, "a directory stands where the database belongs");
  if (!S_ISREG(st.st_mode)) return fault(Fault::NotRegular, path, "this is not a regular file");
  if (::access(path.c_str(), R_OK) != 0 && errno == EACCES)
    return fault(Fault::NoPermission, path, "the file may not be read");
  return std::nullopt;
}

// The whole check of a file met for the first time, and its move when it is unreadable.
std::optional<SetAside> examine_and_keep(const Store& store, const fs::path& path, std::time_t now) {
  auto examined = examine(path, kCheckLimit, kWholeCheckBytes);
  if (examined.health != Health::Unreadable) return std::nullopt;
  SetAside found{std::string(store.name), path, std::nullopt, std::move(examined.detail)};
  auto kept = set_aside(path, now);
  if (kept)
    found.kept_as = std::move(*kept);
  else
    found.detail += "; " + kept.error().message;
  return found;
}

// The store's tables in an existing file that lacks them. A failure (a file that may only be
// read, a full disk) is left for the caller's own statements to meet.
void make_tables(const Store& store, const fs::path& path) {
  if (store.tables.empty()) return;
  auto conn = Connection::open_existing(path, true);
  if (conn && *conn) discard((*conn)->ensure_schema(store.tables));
}

bool checked(const fs::path& path) {
  auto f = detail::find(path);
  return f && f->checked;
}

// Before a connection of this process opens the store's file: the first meeting's check, once
// per file; the error of a file that cannot be opened or kept.
Expected<void> admit(const Store& store, const fs::path& path) {
  if (checked(path)) return {};
  std::lock_guard lock(meeting());
  if (checked(path)) return {};
  if (auto blocked = obstacle(path)) return std::unexpected(*blocked);
  // A log without its database, met while the process runs: the file may be away for a moment
  // (moved, being restored) and come back to the log that completes it, which must still be
  // here then. It is refused, nothing made in its place; a start keeps such a log aside.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    if (auto lost = lost_on_open(path)) return std::unexpected(fault(Fault::LogAlone, path, *lost));
  if (auto found = examine_and_keep(store, path, std::time(nullptr))) {
    if (found->kept_as)
      log::line("The " + found->store + " database " + found->path.string() + " cannot be read (" + found->detail +
                "); it was moved to " + found->kept_as->string() + " and a new one takes its place.");
    else
      log::line("The " + found->store + " database " + found->path.string() + " cannot be read (" + found->detail +
                ").");
  }
  // Left in place because another process has it open: SQLite would delete what the log holds.
  if (auto lost = lost_on_open(path))
    return std::unexpected(fault(Fault::HeldElsewhere, path, *lost + ", and another process has it open"));
  make_tables(store, path);
  if (auto f = detail::lookup(path)) detail::mark_checked(*f);
  return {};
}

// A failed open of a file that became unopenable since its check says what stands there.
Error explained(const fs::path& path, Error e) {
  if ((e.code & 0xff) != SQLITE_CANTOPEN && (e.code & 0xff) != SQLITE_IOERR) return e;
  if (auto blocked = obstacle(path)) return *blocked;
  return e;
}

}  // namespace

Expected<Connection> open_store(const Store& store, const fs::path& path, Open mode) {
  TRY(admit(store, path));
  auto conn = Connection::open(path, mode);
  if (!conn) return std::unexpected(explained(path, std::move(conn.error())));
  // A file this open made is new and sound; its maker gives it its tables.
  if (mode == Open::ReadWriteCreate && !checked(path))
    if (auto f = detail::find(path)) detail::mark_checked(*f);
  return conn;
}

Expected<std::optional<Connection>> open_existing_store(const Store& store, const fs::path& path, bool writable) {
  TRY(admit(store, path));
  auto conn = Connection::open_existing(path, writable);
  if (!conn) return std::unexpected(explained(path, std::move(conn.error())));
  return conn;
}

std::optional<SetAside> check_store(const Store& store, const fs::path& path, std::time_t now) {
  std::lock_guard lock(meeting());
  // Met already: its connections are open, and the check opens nothing under them.
  if (detail::find(path)) return std::nullopt;
  auto found = examine_and_keep(store, path, now);
  // What cannot be opened is told by the operations that open it.
  if (!obstacle(path) && !lost_on_open(path)) {
    make_tables(store, path);
    if (auto f = detail::lookup(path)) detail::mark_checked(*f);
  }
  return found;
}

namespace {

// Where a name's mark lies: one byte of a range far wider than any number of names marked at
// once, so two names share one only by a chance of one in a trillion.
off_t mark_byte(std::string_view name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  return detail::kMarkBase + static_cast<off_t>(hash % static_cast<std::uint64_t>(detail::kMarkSpan));
}

}  // namespace

RunningMark::RunningMark(const fs::path& path, std::string_view name) : byte_(mark_byte(name)) {
  auto file = detail::find(path);
  if (file && detail::hold_mark(*file, byte_)) file_ = std::move(file);
}

RunningMark::~RunningMark() {
  if (file_) detail::release_mark(*file_, byte_);
}

bool running_elsewhere(const fs::path& path, std::string_view name) {
  auto file = detail::find(path);
  return file && detail::marked_elsewhere(*file, mark_byte(name));
}

void close_stores() { detail::close_all(); }

}  // namespace tovira::platform::sqlite
