#include "platform/sqlite/files.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <vector>

namespace tovira::platform::sqlite::detail {
namespace {

// Entries of files that are gone are dropped when a new one is made; past this many the oldest
// go as well, so a process that touches many short-lived homes (tests) keeps few descriptors.
constexpr std::size_t kMaxEntries = 32;

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DatabaseFile>> entries;
  std::vector<std::string> order;  // creation order, oldest first
};

// Never destroyed: connections may close on other threads while the process exits, and a keeper
// left open at exit only leaves a log the next opener replays.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

bool same_file(const DatabaseFile& f, const struct stat& st) { return f.dev == st.st_dev && f.ino == st.st_ino; }

// A few per file: as many as operations of this process commonly run on it at once.
constexpr std::size_t kMaxIdle = 4;

void close_keeper(DatabaseFile& f) {
  // Idle connections exist only while the keeper is open, so none of these closes is the last
  // one on the file: none checkpoints or syncs (our file layer takes the registry lock as it
  // syncs, and that lock is held here). The keeper, of SQLite's own file layer, closes last.
  for (auto& [flags, db] : f.idle) {
    drop_statements(db);
    sqlite3_close_v2(db);
  }
  f.idle.clear();
  if (f.keeper) sqlite3_close_v2(f.keeper);
  f.keeper = nullptr;
  f.log_synced = false;
}

void erase(Registry& r, const std::string& path) {
  auto it = r.entries.find(path);
  if (it != r.entries.end()) {
    close_keeper(*it->second);
    r.entries.erase(it);
  }
  std::erase(r.order, path);
}

void sweep(Registry& r) {
  std::vector<std::string> gone;
  for (auto& [path, f] : r.entries) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !same_file(*f, st)) gone.push_back(path);
  }
  for (auto& p : gone) erase(r, p);
  while (r.entries.size() >= kMaxEntries && !r.order.empty()) erase(r, r.order.front());
}

}  // namespace

std::shared_ptr<DatabaseFile> lookup(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().string();
  struct stat st {};
  bool present = ::stat(key.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(key);
  if (it != r.entries.end()) {
    if (present && same_file(*it->second, st)) return it->second;
    // Deleted or replaced underneath: the old file's keeper goes before anything opens the new
    // one, so the new file never meets a log left over from the old.
    erase(r, key);
  }
  if (!present) return nullptr;
  sweep(r);
  auto f = std::make_shared<DatabaseFile>();
  f->path = key;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  r.entries.emplace(key, f);
  r.order.push_back(key);
  return f;
}

sqlite3* take_idle(DatabaseFile& file, int flags) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The connection given back last is taken first: when no other connection wrote since, its
  // page cache is still valid, where one left idle longer has to read every page again.
  for (auto it = file.idle.rbegin(); it != file.idle.rend(); ++it)
    if (it->first == flags) {
      sqlite3* db = it->second;
      file.idle.erase(std::next(it).base());
      return db;
    }
  return nullptr;
}

bool give_back(DatabaseFile& file, int flags, sqlite3* db) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(file.path);
  if (it == r.entries.end() || it->second.get() != &file || !file.keeper || file.idle.size() >= kMaxIdle) return false;
  file.idle.emplace_back(flags, db);
  return true;
}

void keep_log_open(DatabaseFile& file) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (file.keeper) return;
  auto it = r.entries.find(file.path);
  if (it == r.entries.end() || it->second.get() != &file) return;
  struct stat st {};
  std::string log = file.path + "-wal";
  if (::stat(log.c_str(), &st) != 0) return;
  if (::stat(file.path.c_str(), &st) != 0 || !same_file(file, st)) return;
  sqlite3* db = nullptr;
  // Opened through SQLite's own file layer: ours takes the registry lock, which is held here.
  int rc = sqlite3_open_v2(file.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    db = nullptr;
    rc = sqlite3_open_v2(file.path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      return;
    }
  }
  sqlite3_busy_timeout(db, 100);
  // A read opens the log (and its shared-memory index), which stays open after the read ends.
  bool wal = false;
  sqlite3_stmt* st_mode = nullptr;
  if (sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st_mode, nullptr) == SQLITE_OK &&
      sqlite3_step(st_mode) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(st_mode, 0);
    wal = mode && std::string_view(reinterpret_cast<const char*>(mode)) == "wal";
  }
  sqlite3_finalize(st_mode);
  if (!wal) {
    sqlite3_close_v2(db);
    return;
  }
  file.keeper = db;
}

namespace {
DatabaseFile* entry_of_log(Registry& r, const std::string& log_path) {
  constexpr std::string_view kSuffix = "-wal";
  if (log_path.size() <= kSuffix.size() || !log_path.ends_with(kSuffix)) return nullptr;
  auto it = r.entries.find(log_path.substr(0, log_path.size() - kSuffix.size()));
  return it == r.entries.end() ? nullptr : it->second.get();
}
}  // namespace

bool log_entry_durable(const std::string& log_path, dev_t dev, ino_t ino) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  DatabaseFile* f = entry_of_log(r, log_path);
  return f && f->keeper && f->log_synced && f->log_dev == dev && f->log_ino == ino;
}

void mark_log_entry_durable(const std::string& log_path, dev_t dev, ino_t ino) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  DatabaseFile* f = entry_of_log(r, log_path);
  // Without a keeper nothing pins the inode, and a reused inode number would be taken as synced.
  if (!f || !f->keeper) return;
  f->log_synced = true;
  f->log_dev = dev;
  f->log_ino = ino;
}

bool schema_applied(DatabaseFile& file, std::size_t schema) {
  std::lock_guard lock(registry().mutex);
  // Only a kept file is pinned: without an open descriptor a deleted file's inode can be reused
  // by the next one at the same path, and the identity check would be fooled.
  return file.keeper && file.schemas.contains(schema);
}

void mark_schema(DatabaseFile& file, std::size_t schema) {
  std::lock_guard lock(registry().mutex);
  if (file.keeper) file.schemas.insert(schema);
}

}  // namespace tovira::platform::sqlite::detail
