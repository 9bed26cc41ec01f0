#include "platform/sqlite/files.hpp"
#include "platform/sqlite/idle_memory.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <deque>
#include <map>
#include <system_error>
#include <thread>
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
  // Held while an entry is made (outside `mutex`, as taking the presence lock may wait for
  // another process's set aside): two threads never make an entry for one file, whose loser
  // would close a descriptor of the file and with it the locks SQLite holds on it.
  std::mutex making;
  bool stopped = false;  // close_all ran: nothing is kept any more
};

// Never destroyed: connections may close on other threads while the process exits, and a keeper
// left open at exit only leaves a log the next opener replays.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

bool same_file(const DatabaseFile& f, const struct stat& st) { return f.dev == st.st_dev && f.ino == st.st_ino; }

struct flock presence_lock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kPresenceByte;
  lock.l_len = 1;
  return lock;
}

// A set aside holds the byte for as long as its renames take: a few milliseconds.
constexpr auto kPresenceWait = std::chrono::seconds(2);

// The file at `path`, which `st` describes, opened with the shared presence lock; -1 when it
// cannot be opened or is no longer the file `st` describes. A file whose file system has no
// such locks is kept open all the same.
int open_presence(const std::string& path, const struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat opened {};
  // Another file now: this process has no entry and so no connection on it, and closing the
  // descriptor takes no lock of SQLite's away.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return -1;
  }
  auto until = std::chrono::steady_clock::now() + kPresenceWait;
  for (;;) {
    struct flock lock = presence_lock(F_RDLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) break;
    if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= until) break;
    ::usleep(2000);
  }
  return fd;
}

}  // namespace

DatabaseFile::~DatabaseFile() {
  if (presence >= 0) ::close(presence);
}

bool presence_elsewhere(int fd) {
  struct flock lock = presence_lock(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

namespace {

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

namespace {

// The registered entry for `key` when it still describes the file `st` (present: a regular
// file is there); an entry of a file deleted or replaced underneath is dropped.
std::shared_ptr<DatabaseFile> current(Registry& r, const std::string& key, bool present, const struct stat& st) {
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return nullptr;
  if (present && same_file(*it->second, st)) return it->second;
  // Deleted or replaced underneath: the old file's keeper goes before anything opens the new
  // one, so the new file never meets a log left over from the old.
  erase(r, key);
  return nullptr;
}

}  // namespace

std::shared_ptr<DatabaseFile> find(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().string();
  struct stat st {};
  bool present = ::stat(key.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return current(r, key, present, st);
}

bool hold_mark(DatabaseFile& file, off_t byte) {
  std::lock_guard lock(registry().mutex);
  if (file.presence < 0) return false;
  int& holders = file.marks[byte];
  if (holders == 0) {
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = byte;
    mark.l_len = 1;
    if (::fcntl(file.presence, F_OFD_SETLK, &mark) != 0) {
      file.marks.erase(byte);
      return false;
    }
  }
  ++holders;
  return true;
}

void release_mark(DatabaseFile& file, off_t byte) {
  std::lock_guard lock(registry().mutex);
  auto it = file.marks.find(byte);
  if (it == file.marks.end() || --it->second > 0) return;
  file.marks.erase(it);
  struct flock mark {};
  mark.l_type = F_UNLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = byte;
  mark.l_len = 1;
  ::fcntl(file.presence, F_OFD_SETLK, &mark);
}

bool marked_elsewhere(DatabaseFile& file, off_t byte) {
  std::lock_guard lock(registry().mutex);
  if (file.presence < 0) return false;
  // Asked through this process's own description, whose marks never conflict with themselves.
  struct flock mark {};
  mark.l_type = F_WRLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = byte;
  mark.l_len = 1;
  return ::fcntl(file.presence, F_OFD_GETLK, &mark) == 0 && mark.l_type != F_UNLCK;
}

void mark_checked(DatabaseFile& file) {
  std::lock_guard lock(registry().mutex);
  file.checked = true;
}

std::shared_ptr<DatabaseFile> lookup(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().string();
  Registry& r = registry();
  // A file moved away while its presence lock was waited for is looked up again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    bool present = ::stat(key.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    {
      std::lock_guard lock(r.mutex);
      if (auto f = current(r, key, present, st)) return f;
    }
    if (!present) return nullptr;
    std::lock_guard making(r.making);
    {
      std::lock_guard lock(r.mutex);
      if (auto f = current(r, key, present, st)) return f;
    }
    int presence = open_presence(key, st);
    struct stat now {};
    if (presence >= 0 && (::stat(key.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
      ::close(presence);
      continue;
    }
    auto f = std::make_shared<DatabaseFile>();
    f->path = key;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->presence = presence;
    std::lock_guard lock(r.mutex);
    sweep(r);
    r.entries.emplace(key, f);
    r.order.push_back(key);
    return f;
  }
  return nullptr;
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
  if (r.stopped || it == r.entries.end() || it->second.get() != &file || !file.keeper || file.idle.size() >= kMaxIdle)
    return false;
  file.idle.emplace_back(flags, db);
  return true;
}

void keep_log_open(DatabaseFile& file) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (file.keeper || r.stopped) return;
  auto it = r.entries.find(file.path);
  if (it == r.entries.end() || it->second.get() != &file) return;
  struct stat st {};
  std::string log = file.path + "-wal";
  if (::stat(log.c_str(), &st) != 0) return;
  if (::stat(file.path.c_str(), &st) != 0 || !same_file(file, st)) return;
  // An empty file beside a log is damaged, and SQLite's own layer would delete the log.
  if (st.st_size == 0) return;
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

namespace {

// The checkpoints of every file run one after another on one thread, started on first need and
// idle on its condition variable between them. Never destroyed: the thread may still be
// checkpointing as the process exits, which leaves the file as any interrupted checkpoint does.
struct Checkpoints {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::weak_ptr<DatabaseFile>> queue;
  bool started = false;
  // The process that started the thread: a child forked from it has none, nor anything queued.
  pid_t pid = 0;
};

Checkpoints& checkpoints() {
  static Checkpoints* c = new Checkpoints();
  return *c;
}

// A passive checkpoint on a connection of its own: it copies what no reader still needs, waits
// for no one, and leaves the log in place for the next writer to start over.
void checkpoint(const DatabaseFile& file) {
  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0 || !same_file(file, st)) return;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           vfs_name());
  if (rc == SQLITE_OK) {
    // Should this close be the file's last, it must not delete the log (nor checkpoint the rest
    // of it) where the keeper's rules would not.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK)
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

void run_checkpoints() {
  using enum DatabaseFile::Checkpoint;
  Checkpoints& c = checkpoints();
  std::unique_lock lock(c.mutex);
  for (;;) {
    c.wake.wait(lock, [&] { return !c.queue.empty(); });
    std::shared_ptr<DatabaseFile> file = c.queue.front().lock();
    c.queue.pop_front();
    if (!file) continue;
    file->checkpoint = Running;
    lock.unlock();
    checkpoint(*file);
    lock.lock();
    // A commit past the threshold while it ran added frames this one may not have copied.
    if (file->checkpoint == RunningAskedAgain) {
      file->checkpoint = Queued;
      c.queue.push_back(file);
    } else {
      file->checkpoint = Idle;
    }
    // Dropped under the lock: a last reference ends the entry here, its keeper long closed.
    file.reset();
  }
}

}  // namespace

void log_grew(DatabaseFile& file, sqlite3* db, int frames) {
  using enum DatabaseFile::Checkpoint;
  if (frames < kCheckpointFrames) return;
  if (frames >= kInlineCheckpointFrames) {
    // The background has not kept up (a writer that never pauses long enough for the log to
    // start over, a reader on an old snapshot): checkpoint here, as SQLite itself would.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return;
  }
  Checkpoints& c = checkpoints();
  bool queued = false;
  {
    std::lock_guard lock(c.mutex);
    pid_t self = ::getpid();
    if (c.pid != self) {
      c.pid = self;
      c.started = false;
      c.queue.clear();
    }
    if (file.checkpoint_pid != self) {
      file.checkpoint_pid = self;
      file.checkpoint = Idle;
    }
    switch (file.checkpoint) {
      case Queued:
      case RunningAskedAgain: return;
      case Running: file.checkpoint = RunningAskedAgain; return;
      case Idle: break;
    }
    bool started = c.started;
    if (!started) {
      try {
        std::thread(run_checkpoints).detach();
        c.started = started = true;
      } catch (const std::system_error&) {
      }
    }
    if (started) {
      file.checkpoint = Queued;
      c.queue.push_back(file.weak_from_this());
      queued = true;
    }
  }
  if (queued) {
    c.wake.notify_one();
    return;
  }
  // No thread to be had: checkpoint here, as SQLite itself would.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void close_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.stopped = true;
  for (auto& [path, f] : r.entries) {
    if (f->keeper) {
      // Everything the log holds goes into the file, and the log starts over empty; readers of
      // other processes are waited for as a writer would be. Should another process still hold
      // the file open, its own stop copies what it commits after this.
      sqlite3_busy_timeout(f->keeper, 2000);
      sqlite3_wal_checkpoint_v2(f->keeper, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    // The keeper closes last: when no other connection has the file open, SQLite's own last
    // close then removes the emptied log.
    close_keeper(*f);
  }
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

namespace tovira::platform::sqlite {

std::size_t release_idle_memory() {
  detail::Registry& r = detail::registry();
  auto release = [](sqlite3* db) -> std::size_t {
    int before = 0, after = 0, high = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &before, &high, 0);
    sqlite3_db_release_memory(db);
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &after, &high, 0);
    return before > after ? static_cast<std::size_t>(before - after) : 0;
  };
  std::size_t freed = 0;
  // Under the registry lock nobody can take an idle connection, so each is touched by this
  // thread alone; the keeper runs no statement after it opened.
  std::lock_guard lock(r.mutex);
  for (auto& [path, file] : r.entries) {
    for (auto& [flags, db] : file->idle) freed += release(db);
    if (file->keeper) freed += release(file->keeper);
  }
  return freed;
}

}  // namespace tovira::platform::sqlite
