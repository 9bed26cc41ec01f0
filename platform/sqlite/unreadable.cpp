#include "platform/sqlite/unreadable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/sqlite/files.hpp"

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

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<Identity> identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// Whether a lock another process holds (or one of an open file description, which may be any
// process's) covers `byte` of the file `id`, as the kernel's table of locks lists them; true
// when the table cannot be read, as nothing is then known.
bool locked_elsewhere(const Identity& id, off_t byte) {
  std::ifstream table("/proc/locks");
  if (!table) return true;
  const long self = ::getpid();
  for (std::string line; std::getline(table, line);) {
    // "1: POSIX  ADVISORY  READ 1234 fe:00:5678 128 128"; waiters ("1: -> POSIX ...") hold nothing.
    char kind[16], mode[16], access[16], end_text[32];
    long pid = 0;
    unsigned major_no = 0, minor_no = 0;
    unsigned long inode = 0;
    long long start = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%lu %lld %31s", kind, mode, access, &pid, &major_no,
                    &minor_no, &inode, &start, end_text) != 9)
      continue;
    if (makedev(major_no, minor_no) != id.dev || inode != id.ino) continue;
    long long end = std::string_view(end_text) == "EOF" ? INT64_MAX : std::atoll(end_text);
    if (byte < start || byte > end) continue;
    if (std::string_view(kind) == "POSIX" && pid == self) continue;
    return true;
  }
  return false;
}

// Whether another process uses the database: a process of this application holds the presence
// byte of the file for as long as it knows it (files.hpp), whatever the journal mode, and any
// SQLite connection in WAL mode holds a read lock on the dead-man byte of the shared index
// ("-shm", offset 128) while it is open. A file in use is never judged: it may be written right
// now, and moving it would split what its users write between two files. Read from the
// kernel's table of locks, so that no descriptor of the file is opened here and closed again
// (which would drop the locks SQLite holds on it in this process).
bool log_open_elsewhere(const std::filesystem::path& path) {
  auto shm = identity(path.string() + "-shm");
  return shm && locked_elsewhere(*shm, 128);
}

bool open_elsewhere(const std::filesystem::path& path) {
  if (auto db = identity(path.string()); db && locked_elsewhere(*db, detail::kPresenceByte)) return true;
  return log_open_elsewhere(path);
}

// Whether a process has one of `files` open, by the descriptors every process lists under /proc:
// what a program holding a file in rollback mode between two operations shows of it, and no
// lock does. This process counts as well (a connection of its own on a database moved away
// still has the log that stayed behind), but for its descriptor `own`. True when the list could
// not be read through within its time: nothing is then known.
bool open_in_a_process(const std::vector<Identity>& files, int own) {
  if (files.empty()) return false;
  auto until = Clock::now() + std::chrono::seconds(1);
  const std::string self = std::to_string(::getpid());
  const std::string own_name = std::to_string(own);
  DIR* procs = ::opendir("/proc");
  if (!procs) return true;
  bool found = false;
  while (!found) {
    const dirent* p = ::readdir(procs);
    if (!p) break;
    std::string pid = p->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (Clock::now() >= until) {
      found = true;
      break;
    }
    std::string dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) continue;  // gone, or another user's
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.' || (pid == self && own_name == f->d_name)) continue;
      struct stat st {};
      if (::stat((dir + "/" + f->d_name).c_str(), &st) != 0) continue;
      for (const auto& id : files) found = found || (st.st_dev == id.dev && st.st_ino == id.ino);
      if (found) break;
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
}

// The size of a page the log `log` says it holds frames of; 0 when it holds none (no more than
// its header) or is no log.
std::uint32_t log_page_size(const std::string& log) {
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 32) return 0;
  std::ifstream in(log, std::ios::binary);
  unsigned char header[32] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  std::uint32_t size = (std::uint32_t{header[8]} << 24) | (header[9] << 16) | (header[10] << 8) | header[11];
  // A header that names no page size SQLite writes: a log all the same, of some page.
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0 ? size : 512;
}

// Whether the rollback journal `journal` holds pages of the database: its header's mark and a
// count of pages other than none.
bool journal_holds_pages(const std::string& journal) {
  static constexpr unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  std::ifstream in(journal, std::ios::binary);
  unsigned char header[12] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  return header[8] != 0 || header[9] != 0 || header[10] != 0 || header[11] != 0;
}

// What SQLite would delete of a database of `size` bytes at `path` (-1: no file there) as it
// opens it: a log beside a file shorter than the log's first page (a database in WAL mode always
// has its first page in the file, so SQLite takes such a log for a leftover), or a journal that
// holds pages beside an empty file or none. Those hold the database's content: the file is
// damaged, and the log or journal is kept with it. The reason, or none.
std::optional<std::string> lost_beside(const std::filesystem::path& path, std::intmax_t size) {
  const std::string original = path.string();
  if (std::uint32_t page = log_page_size(original + "-wal"); page != 0 && size < static_cast<std::intmax_t>(page))
    return size < 0    ? "a write-ahead log without its database file"
           : size == 0 ? "an empty database file beside its write-ahead log"
                       : "a database file shorter than one page beside its write-ahead log";
  if (size <= 0 && journal_holds_pages(original + "-journal"))
    return size < 0 ? "a rollback journal without its database file" : "an empty database file beside its journal";
  return std::nullopt;
}

struct Deadline {
  Clock::time_point at;
};

int past_deadline(void* data) { return Clock::now() >= static_cast<Deadline*>(data)->at ? 1 : 0; }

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

namespace {

// The check itself, whether or not another process uses the file.
Examined read_through(const std::filesystem::path& path, std::chrono::milliseconds limit, std::uintmax_t whole_up_to) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return {Health::Unknown, std::strerror(errno)};
    auto lost = lost_beside(path, -1);
    if (!lost) return {Health::Missing, {}};
    return {Health::Unreadable, std::move(*lost)};
  }
  if (!S_ISREG(st.st_mode)) return {Health::Unknown, "not a regular file"};
  if (auto lost = lost_beside(path, st.st_size)) return {Health::Unreadable, std::move(*lost)};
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

}  // namespace

Examined examine(const std::filesystem::path& path, std::chrono::milliseconds limit, std::uintmax_t whole_up_to) {
  Examined out = read_through(path, limit, whole_up_to);
  // Asked only of a file found unreadable: the kernel's table of locks can take tens of
  // milliseconds to read, and a sound file's start should not wait for it.
  if (out.health == Health::Unreadable && open_elsewhere(path)) return {Health::Unknown, "open in another process"};
  return out;
}

namespace {

// One file of the store on its way to its kept name.
struct Move {
  std::string from, to;
  bool linked = false;   // a second name made; `from` still there
  bool renamed = false;  // moved with a rename (no links on this file system)
  bool dropped = false;  // `from` removed after its link
};

void put_back(std::vector<Move>& moves) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (it->dropped && ::link(it->to.c_str(), it->from.c_str()) == 0) it->dropped = false;
    if (it->linked && !it->dropped) ::unlink(it->to.c_str());
    if (it->renamed) ::renameat2(AT_FDCWD, it->to.c_str(), AT_FDCWD, it->from.c_str(), RENAME_NOREPLACE);
  }
}

// The files to their kept names as one: every kept name is made first, a second name for the
// same file (or, where links are not supported, a rename that replaces nothing), and only then
// are the old names removed, the database's first, so at every moment each file is under its
// old name or its kept one and never a database stands without the log that completes it.
// Whatever fails puts back what had moved.
Result<void> move_as_one(std::vector<Move>& moves) {
  for (auto& m : moves) {
    if (::link(m.from.c_str(), m.to.c_str()) == 0) {
      m.linked = true;
      continue;
    }
    int err = errno;
    bool no_links = err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS || err == EINVAL;
    if (no_links && ::renameat2(AT_FDCWD, m.from.c_str(), AT_FDCWD, m.to.c_str(), RENAME_NOREPLACE) == 0) {
      m.renamed = true;
      continue;
    }
    if (no_links) err = errno;
    put_back(moves);
    return fail(m.from + " -> " + m.to + ": " + std::strerror(err));
  }
  for (auto& m : moves) {
    if (!m.linked) continue;
    if (::unlink(m.from.c_str()) == 0) {
      m.dropped = true;
      continue;
    }
    int err = errno;
    put_back(moves);
    return fail(m.from + ": " + std::strerror(err));
  }
  return {};
}

std::vector<Identity> identities(const std::string& original) {
  std::vector<Identity> out;
  for (std::string_view suffix : {std::string_view(), kCompanions[0], kCompanions[1], kCompanions[2]})
    if (auto id = identity(original + std::string(suffix))) out.push_back(*id);
  return out;
}

}  // namespace

std::optional<std::string> lost_on_open(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? lost_beside(path, -1) : std::nullopt;
  return S_ISREG(st.st_mode) ? lost_beside(path, st.st_size) : std::nullopt;
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::time_t now) {
  const std::string original = path.string();
  // The presence byte, taken exclusively for as long as the files move: a process of this
  // application that has the file open holds it already, and one about to open it waits.
  int guard = ::open(original.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{guard};
  bool guarded = false;
  if (guard >= 0) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = detail::kPresenceByte;
    lock.l_len = 1;
    guarded = ::fcntl(guard, F_OFD_SETLK, &lock) == 0;
    if (!guarded && (errno == EAGAIN || errno == EACCES)) return fail(original + ": open in another process");
  }
  // Once the byte is this process's own, the shared index and the descriptors tell the rest.
  if ((!guarded && open_elsewhere(path)) || log_open_elsewhere(path) || open_in_a_process(identities(original), guard))
    return fail(original + ": open in a process");
  const std::string base = original + ".unreadable-" + stamp(now);
  for (int n = 1; n <= kMaxNames; ++n) {
    std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
    bool taken = present(kept);
    for (auto suffix : kCompanions) taken = taken || present(kept + std::string(suffix));
    if (taken) continue;
    std::vector<Move> moves;
    if (present(original)) moves.push_back({original, kept});
    for (auto suffix : kCompanions)
      if (present(original + std::string(suffix)))
        moves.push_back({original + std::string(suffix), kept + std::string(suffix)});
    if (auto moved = move_as_one(moves); !moved) return std::unexpected(moved.error());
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
