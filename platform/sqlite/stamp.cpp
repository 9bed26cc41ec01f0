#include "platform/sqlite/stamp.hpp"
#include "platform/sqlite/unreadable.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace tovira::platform::sqlite {

namespace {

// Stamps are unique across the process: a new one is taken whenever a file's committed state
// may have moved on.
uint64_t fresh_stamp() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One connection per watched file, only ever asked for the file's data version: SQLite
// changes it whenever another connection, of this process or another, committed to the file.
// It holds no lock between asks. Opened through SQLite's own file layer, which shares the
// process's locks on the file with every other connection to it.
struct Watch {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt* version = nullptr;
  int64_t last = 0;
  bool known = false;  // `last` was read
  uint64_t stamp = 0;
  ~Watch() {
    if (version) sqlite3_finalize(version);
    if (db) sqlite3_close_v2(db);
  }
};

// Few files are watched: the application database, and in tests one per test home. The
// least recently asked goes first.
constexpr std::size_t kMaxWatched = 8;

struct Watches {
  std::mutex mutex;
  std::list<Watch> files;  // most recently asked first
};

Watches& watches() {
  static Watches* w = new Watches();  // never destroyed: asked until the process ends
  return *w;
}

bool open_watch(Watch& w) {
  // SQLite's own layer would delete the content of a damaged store as it reads it; the store
  // opener keeps it (store.hpp).
  if (lost_on_open(w.path)) return false;
  for (int flags : {SQLITE_OPEN_READWRITE, SQLITE_OPEN_READONLY}) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(w.path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK) {
        w.db = db;
        w.version = st;
        return true;
      }
    }
    sqlite3_close_v2(db);
  }
  return false;
}

// The stamps taken in the innermost scope of this thread.
struct Memo {
  std::vector<std::pair<std::string, uint64_t>> stamps;
};
thread_local Memo* t_memo = nullptr;
thread_local StampScope* t_scope = nullptr;

uint64_t stamp_now(const std::filesystem::path& path);

}  // namespace

StampScope::StampScope() : outer_(t_scope) {
  t_scope = this;
  if (!outer_) t_memo = new Memo();
}

StampScope::~StampScope() {
  t_scope = outer_;
  if (!outer_) {
    delete t_memo;
    t_memo = nullptr;
  }
}

uint64_t committed_stamp(const std::filesystem::path& path) {
  if (!t_memo) return stamp_now(path);
  for (const auto& [p, stamp] : t_memo->stamps)
    if (p == path.native()) return stamp;
  uint64_t stamp = stamp_now(path);
  t_memo->stamps.emplace_back(path.native(), stamp);
  return stamp;
}

namespace {

uint64_t stamp_now(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return fresh_stamp();
    Watches& all = watches();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.files, [&](const Watch& w) { return w.path == path.native(); });
    return 0;
  }
  Watches& all = watches();
  std::lock_guard lock(all.mutex);
  auto it = all.files.begin();
  for (; it != all.files.end(); ++it)
    if (it->path == path.native()) break;
  if (it != all.files.end() && (it->dev != st.st_dev || it->ino != st.st_ino)) {
    all.files.erase(it);
    it = all.files.end();
  }
  if (it == all.files.end()) {
    all.files.emplace_front();
    it = all.files.begin();
    it->path = path.native();
    it->dev = st.st_dev;
    it->ino = st.st_ino;
    it->stamp = fresh_stamp();
    if (!open_watch(*it)) {
      all.files.erase(it);
      return fresh_stamp();
    }
    while (all.files.size() > kMaxWatched) all.files.pop_back();
  } else {
    all.files.splice(all.files.begin(), all.files, it);
  }
  Watch& w = *it;
  int rc = sqlite3_step(w.version);
  if (rc == SQLITE_ROW) {
    int64_t now = sqlite3_column_int64(w.version, 0);
    if (!w.known || now != w.last) {
      if (w.known) w.stamp = fresh_stamp();
      w.last = now;
      w.known = true;
    }
  } else {
    // Busy with another connection's commit, or unreadable: nothing kept is trusted, now or
    // at the next ask.
    w.known = false;
    w.stamp = fresh_stamp();
  }
  sqlite3_reset(w.version);
  // A read that failed gives this stamp once; the next successful read gives another.
  uint64_t out = w.stamp;
  if (!w.known) w.stamp = fresh_stamp();
  return out;
}

}  // namespace

std::string database_version(const std::filesystem::path& path) {
  return path.native() + '\n' + std::to_string(committed_stamp(path));
}

}  // namespace tovira::platform::sqlite
