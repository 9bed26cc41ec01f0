// What the process knows about each database file it has opened: the connection that keeps
// the file's write-ahead log open between operations, the schema batches already applied to
// this very file, the queue that lines up this process's writers, and the checkpoints that copy
// the log into the file away from the commits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace tovira::platform::sqlite::detail {

// This process's writers to one file, one at a time and in the order they asked: a writer
// waits until those ahead of it are done and is handed the file as the previous one ends. A
// writer that asks while others wait joins the end of the line, so writers that begin again
// the moment they end cannot keep one waiting until its timeout. Built on condition
// variables (not a timed mutex) so that the thread sanitizer, which does not see timed mutex
// locks, understands it.
class WriterQueue {
 public:
  // False when the turn did not come within `timeout`.
  bool acquire(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!busy_ && waiting_.empty()) {
      busy_ = true;
      return true;
    }
    Waiter me;
    waiting_.push_back(&me);
    if (me.cv.wait_for(lock, timeout, [&me] { return me.granted; })) return true;
    // Not handed the file in time: leave the line (release hands it only to those in it).
    std::erase(waiting_, &me);
    return false;
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    // The file passes straight to the first in line; it stays busy. Woken under the lock, as
    // the waiter's state lives in its own frame and ends once it has the lock again.
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;
    next->cv.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::mutex mutex_;
  std::deque<Waiter*> waiting_;
  bool busy_ = false;
};

// A byte of every database file that SQLite never locks (its own locks lie from 0x40000000 to
// 0x400001ff): each process that uses the file holds a shared lock on it, through an open file
// description of its own, for as long as it knows the file. Another process tells so whatever
// the file's journal mode (a file in rollback mode is held by nothing between operations), and
// a store is set aside only by a process that gets this byte exclusively (unreadable.cpp).
constexpr off_t kPresenceByte = 0x40000400;

// Whether another open file description than those of this process's own entry holds a lock
// on the presence byte of the file open as `fd`.
bool presence_elsewhere(int fd);

struct DatabaseFile : std::enable_shared_from_this<DatabaseFile> {
  DatabaseFile() = default;
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;
  // Closes `presence`: by then no connection of this process on the entry is open, so the close
  // drops no lock SQLite holds on the file.
  ~DatabaseFile();
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  // The file opened read-only with the shared lock on kPresenceByte; -1 when it could not be.
  int presence = -1;
  // Whether the store opener has checked this very file (store.cpp); guarded by the registry lock.
  bool checked = false;
  // The marks of running work held on `presence` (RunningMark, store.hpp), by byte, with how
  // many holders of this process share each; guarded by the registry lock.
  std::map<off_t, int> marks;
  // Held for the life of the process (or until the file is replaced): while it is open no other
  // connection's close is the last one, so closing never checkpoints and deletes the log.
  sqlite3* keeper = nullptr;
  // Guarded by the registry lock.
  std::set<std::size_t> schemas;
  // The log inode whose directory entry a sync of this process made durable (see vfs.cpp);
  // meaningful only while the keeper pins that inode.
  bool log_synced = false;
  dev_t log_dev = 0;
  ino_t log_ino = 0;
  // Write transactions of this process wait here for each other instead of polling SQLite's lock.
  WriterQueue writer;
  // Connections a finished operation left in a clean state (no transaction, no statement), with
  // the flags they were opened with; guarded by the registry lock and closed with the keeper.
  std::vector<std::pair<int, sqlite3*>> idle;
  // Its background checkpoint (files.cpp); guarded by the checkpoints' own lock.
  enum class Checkpoint { Idle, Queued, Running, RunningAskedAgain } checkpoint = Checkpoint::Idle;
  pid_t checkpoint_pid = 0;  // the process `checkpoint` is about (a forked child starts afresh)
};

// A log of this many frames (32 MiB of 4 KiB pages) is copied into the database file: a
// checkpoint only once it holds that much copies each page once for many commits.
constexpr int kCheckpointFrames = 8192;
// Past this many the background has not kept up, and the committing connection checkpoints
// itself, so the log cannot grow without bound.
constexpr int kInlineCheckpointFrames = 4 * kCheckpointFrames;

// After a commit on `db` (a connection on `file`) left `frames` frames in the log: a log past
// the threshold is checkpointed by a thread of its own instead of by the commit that crossed it.
void log_grew(DatabaseFile& file, sqlite3* db, int frames);

// The entry for the file now at `path` when this process has one, never making one.
std::shared_ptr<DatabaseFile> find(const std::filesystem::path& path);
// Marks the entry as checked by the store opener.
void mark_checked(DatabaseFile& file);

// The bytes of named work marks: far from SQLite's locks and the presence byte.
constexpr off_t kMarkBase = off_t{1} << 40;
constexpr off_t kMarkSpan = off_t{1} << 40;
// A shared lock on `byte` of the file's presence description, shared by this process's holders.
bool hold_mark(DatabaseFile& file, off_t byte);
void release_mark(DatabaseFile& file, off_t byte);
// Whether another process holds a mark on `byte` of the file.
bool marked_elsewhere(DatabaseFile& file, off_t byte);

// The orderly stop of the process: every kept connection is closed, and the log of every file
// copied into the file first, so the database file alone holds everything committed. Later
// operations still work, but no connection is kept for the next one.
void close_all();

// The entry for the file now at `path`, or null when nothing exists there yet. An entry whose
// file was deleted or replaced is dropped first (its keeper closed), so a new file starts clean.
std::shared_ptr<DatabaseFile> lookup(const std::filesystem::path& path);
// Called as a connection on `file` closes: opens the keeper if the file is in WAL mode and has none.
void keep_log_open(DatabaseFile& file);
// An idle connection opened with `flags` on this very file, or null.
sqlite3* take_idle(DatabaseFile& file, int flags);
// Keeps `db` for the next operation; false (the caller closes it) when the file is no longer the
// one registered at its path or enough are kept already.
bool give_back(DatabaseFile& file, int flags, sqlite3* db);

// Finalizes the statements `db` keeps for reuse; called before it is closed.
void drop_statements(sqlite3* db);

// Whether `schema` was applied to this file by this process; mark after it succeeded.
bool schema_applied(DatabaseFile& file, std::size_t schema);
void mark_schema(DatabaseFile& file, std::size_t schema);

// For the file layer: whether the log `log_path` (dev/ino as now on disk) already had its
// directory entry flushed by this process, and recording that it has.
bool log_entry_durable(const std::string& log_path, dev_t dev, ino_t ino);
void mark_log_entry_durable(const std::string& log_path, dev_t dev, ino_t ino);

// The name of the file layer every connection opens through (registered on first use).
const char* vfs_name();

}  // namespace tovira::platform::sqlite::detail
