// A pass-through file layer over SQLite's default one, with three changes of its own.
//
// The log's directory entry: SQLite opens a connection's log with "create" and then flushes the
// log's directory on the first sync, so every per-operation connection paid a directory flush
// besides its commit flush. Once this process has flushed the directory after the log was
// created, and the keeper pins that log, the entry is durable: later connections open the
// existing log without "create", which leaves the directory alone.
//
// The log's writes: SQLite writes each frame of the log as two calls (its 24-byte header, then
// the page), so a commit of n pages cost 2n write system calls before its flush. Writes that
// continue one another are gathered in a bounded buffer and go out as one write, always before
// anything could see the file: a sync, a read, a size or truncation, a close, a file control,
// the end of a commit's frames, and the shared-memory barrier and locks through which SQLite
// makes frames visible to other connections.
//
// The log's growth: on ext4 a flush after a write that grows the file also commits the file
// system's journal (the file's size and blocks changed), some 0.15 ms more than a flush over
// blocks already written. A log grows until its first restart, one commit at a time; a commit
// that reaches past the log file's end therefore also writes zero bytes up to the next chunk
// boundary (before its flush, so that one flush makes them durable), and the commits after it
// land on written blocks. SQLite reads a log's frames only up to the first one whose page number,
// salt or checksum is wrong, and a zero frame has page number 0, so zeros after the last frame
// read as the end of the log, like the stale frames a restarted log leaves behind. The zeros are
// real bytes: blocks reserved but unwritten (fallocate) still cost a journal commit when first
// written.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/sqlite/files.hpp"
#include "platform/result/discard.hpp"

namespace tovira::platform::sqlite::detail {
namespace {

constexpr const char* kName = "tovira-unix";

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods1{};
sqlite3_io_methods g_methods2{};
sqlite3_io_methods g_methods3{};

// A run of log writes not yet written out: `len` bytes from file offset `start`.
struct LogRun {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t len = 0;
  sqlite3_int64 start = 0;
  bool ends_commit = false;  // the frame header of a commit came last: its page ends the commit
};

// A run is written out once it would pass this: SQLite's unix layer takes at most 128 KiB less one
// byte per write (it masks larger counts). A commit of a short turn (some 15 pages) fits whole; a
// long conversation's 3 MB rewrite goes out in some 26 writes instead of 1,600.
constexpr std::size_t kMaxRun = (std::size_t{1} << 17) - 1;
// SQLite's log layout: a frame is a 24-byte header, then the page; bytes 4..7 of the header hold
// the database size after the commit, non-zero only in a commit's last frame.
constexpr int kFrameHeader = 24;
constexpr int kLogHeader = 32;

// The log's extension past its end: none while the log is smaller than the first chunk (a new
// database's first commits write no more than before), then chunks of a quarter of the log's
// size, from 64 KiB to 256 KiB. Measured on ext4 with a flush per commit, commits of 12 KiB:
// growing 0.43 ms per commit, over written blocks 0.27 ms, with 256 KiB chunks 0.22-0.26 ms; of
// 36 KiB: 0.35-0.47, 0.17-0.24 and 0.27-0.32 ms. The zeros are written to disk once (some 3.5 ms
// per MiB on an idle disk), paid by the commit that crosses a chunk: larger chunks gain nothing
// on average and stall that commit longer (1 MiB: 3.5-20 ms, 4 MiB: 13-25 ms).
// Only commits of up to 12 pages (of 4 KiB) extend the log: the zeros cost about as much disk
// time as the commit's own bytes, which outweighs the journal commit saved from some 60 KiB on
// (measured the same way: 48 KiB 0.36-0.66 ms growing, 0.30-0.46 with zeros; 60 KiB no better).
// A turn's commits are 3 to 11 pages.
constexpr std::size_t kMaxExtendingCommit = 12 * (kFrameHeader + 4096) + kLogHeader;
constexpr sqlite3_int64 kMinChunk = 64 << 10;
constexpr sqlite3_int64 kMaxChunk = 256 << 10;
constexpr sqlite3_int64 kZeroPiece = 64 << 10;
const char kZeros[kZeroPiece] = {};

struct File {
  sqlite3_file base;  // first: SQLite sees this struct as its sqlite3_file
  sqlite3_file* real;
  bool log_created;   // opened with "create": its first sync flushes the directory
  std::string* path;  // log files only
  LogRun* run;        // log files linked to their database file: writes gathered here
  File* log;          // database files: the same connection's open log, if linked
  File* db;           // log files: the same connection's database file, if linked
  const char* key;    // database files: the name SQLite opened it by (see `g_databases`)
  bool extend;        // log files: the log is extended with zeros past its end (see above)
  bool split;         // log files: the open transaction's frames went out in more than one write
};

// Open database files by the name pointer SQLite passed to xOpen. The pager passes its log's
// name from the same allocation, and sqlite3_filename_database() leads from one to the other,
// so each log is linked to the database file of its own connection.
std::mutex g_databases_mutex;
std::unordered_map<const char*, File*>* g_databases = nullptr;  // never destroyed

// SQLite places a file object at an 8-byte boundary only (the pager's one allocation holds it
// after other structures), and the base layer's own object follows this one directly.
static_assert(alignof(File) <= 8 && sizeof(File) % 8 == 0);

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real; }
const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

bool stat_of(const char* path, struct stat& st) { return ::stat(path, &st) == 0 && S_ISREG(st.st_mode); }

// Where the zeros after a commit that ends at `end` stop, given the log's size `size` before the
// commit was written; `end` when nothing is to be added. Never past the process's file size
// limit: a write there would fail, or raise SIGXFSZ, where the commit alone fits.
sqlite3_int64 zeros_until(sqlite3_int64 size, sqlite3_int64 end) {
  if (end <= size || size < kMinChunk) return end;
  sqlite3_int64 chunk = std::clamp(std::bit_floor(static_cast<std::uint64_t>(size / 4)), std::uint64_t{kMinChunk},
                                   std::uint64_t{kMaxChunk});
  sqlite3_int64 until = (end + chunk - 1) / chunk * chunk;
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    until = std::min<sqlite3_int64>(until, static_cast<sqlite3_int64>(limit.rlim_cur));
  return std::max(until, end);
}

// After a commit's frames reached `end` in a log that was `size` bytes long: zeros from there to
// the chunk boundary. Best effort: the commit is written whatever happens here, and a failure
// (a full disk) only stops this log's extension.
void extend(File* file, sqlite3_int64 size, sqlite3_int64 end) {
  sqlite3_int64 until = zeros_until(size, end);
  for (sqlite3_int64 at = end; at < until;) {
    // Piece by piece, each ending on a boundary of its size, so later pieces are whole blocks.
    sqlite3_int64 n = std::min(until - at, kZeroPiece - at % kZeroPiece);
    if (file->real->pMethods->xWrite(file->real, kZeros, static_cast<int>(n), at) != SQLITE_OK) {
      file->extend = false;
      return;
    }
    at += n;
  }
}

// Writes the pending run as one write. The run is gone afterwards whatever the outcome: a failed
// write fails the transaction it belongs to, and SQLite writes those frames again if it retries.
// A run that ends a commit and reaches past the file's end extends the log (see above), when the
// commit is small and went out in this one write: a larger commit gains less than its zeros
// cost, and one past a chunk grows the log by itself.
int write_out(File* file, bool ends_commit = false) {
  LogRun* run = file->run;
  if (!run || run->len == 0) return SQLITE_OK;
  run->ends_commit = false;
  std::size_t n = std::exchange(run->len, 0);
  sqlite3_int64 size = -1;
  bool whole = !std::exchange(file->split, !ends_commit);
  if (ends_commit && whole && n <= kMaxExtendingCommit && file->extend &&
      file->real->pMethods->xFileSize(file->real, &size) != SQLITE_OK)
    size = -1;
  int rc = file->real->pMethods->xWrite(file->real, run->data.get(), static_cast<int>(n), run->start);
  if (rc == SQLITE_OK && size >= 0) extend(file, size, run->start + static_cast<sqlite3_int64>(n));
  return rc;
}

bool pending(const File* file) { return file->run && file->run->len != 0; }

// Before a database file's shared memory is locked or its barrier passed: the connection's log
// writes are in the file, so no frame can be made visible (or seen) before its bytes are.
int write_out_log_of(sqlite3_file* db) {
  File* log = of(db)->log;
  return log && pending(log) ? write_out(log) : SQLITE_OK;
}

int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  File* file = of(f);
  LogRun* run = file->run;
  if (!run) return m(f)->xWrite(real(f), b, n, o);
  // The page after a commit's frame header ends the commit's frames: they go out with it, so the
  // write that completes a commit is the call that reports a failure to write it.
  bool commit = run->ends_commit;
  if (run->len != 0 &&
      (o != run->start + static_cast<sqlite3_int64>(run->len) || run->len + static_cast<std::size_t>(n) > kMaxRun)) {
    if (int rc = write_out(file); rc != SQLITE_OK) return rc;
  }
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxRun) return m(f)->xWrite(real(f), b, n, o);
  std::size_t need = run->len + static_cast<std::size_t>(n);
  if (need > run->capacity) {
    std::size_t capacity = std::max<std::size_t>(run->capacity * 2, 16 << 10);
    while (capacity < need) capacity *= 2;
    capacity = std::min(capacity, kMaxRun);
    auto grown = std::unique_ptr<char[]>(new (std::nothrow) char[capacity]);
    if (!grown) {
      // No room to gather: write what is pending and this write as they come.
      if (int rc = write_out(file); rc != SQLITE_OK) return rc;
      return m(f)->xWrite(real(f), b, n, o);
    }
    if (run->len) std::memcpy(grown.get(), run->data.get(), run->len);
    run->data = std::move(grown);
    run->capacity = capacity;
  }
  if (run->len == 0) run->start = o;
  std::memcpy(run->data.get() + run->len, b, static_cast<std::size_t>(n));
  run->len = need;
  if (commit) return write_out(file, true);
  if (n == kFrameHeader && o >= kLogHeader) {
    const auto* h = static_cast<const unsigned char*>(b);
    run->ends_commit = (h[4] | h[5] | h[6] | h[7]) != 0;
  }
  return SQLITE_OK;
}

int x_close(sqlite3_file* f) {
  File* file = of(f);
  int written = write_out(file);
  if (file->db) file->db->log = nullptr;
  if (file->log) file->log->db = nullptr;
  if (file->key) {
    std::lock_guard lock(g_databases_mutex);
    auto it = g_databases->find(file->key);
    if (it != g_databases->end() && it->second == file) g_databases->erase(it);
  }
  int rc = m(f)->xClose(real(f));
  delete file->path;
  delete file->run;
  file->path = nullptr;
  file->run = nullptr;
  file->log = file->db = nullptr;
  file->key = nullptr;
  return written != SQLITE_OK ? written : rc;
}
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  if (int rc = write_out(of(f)); rc != SQLITE_OK) return rc;
  return m(f)->xRead(real(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 s) {
  if (int rc = write_out(of(f)); rc != SQLITE_OK) return rc;
  return m(f)->xTruncate(real(f), s);
}
int x_sync(sqlite3_file* f, int flags) {
  File* file = of(f);
  if (int rc = write_out(file); rc != SQLITE_OK) return rc;
  int rc = m(f)->xSync(real(f), flags);
  if (rc == SQLITE_OK && file->log_created && file->path) {
    file->log_created = false;
    struct stat st {};
    if (stat_of(file->path->c_str(), st)) mark_log_entry_durable(*file->path, st.st_dev, st.st_ino);
  }
  return rc;
}
int x_size(sqlite3_file* f, sqlite3_int64* s) {
  if (int rc = write_out(of(f)); rc != SQLITE_OK) return rc;
  return m(f)->xFileSize(real(f), s);
}
int x_lock(sqlite3_file* f, int l) {
  if (int rc = write_out(of(f)); rc != SQLITE_OK) return rc;
  return m(f)->xLock(real(f), l);
}
int x_unlock(sqlite3_file* f, int l) {
  int written = write_out(of(f));
  int rc = m(f)->xUnlock(real(f), l);
  return written != SQLITE_OK ? written : rc;
}
int x_check(sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(real(f), out); }
int x_fcntl(sqlite3_file* f, int op, void* arg) {
  // Whatever the control does to the log (size hints, chunk sizes, ...) it meets the bytes
  // SQLite believes written.
  if (pending(of(f)))
    if (int rc = write_out(of(f)); rc != SQLITE_OK) return rc;
  return m(f)->xFileControl(real(f), op, arg);
}
int x_sector(sqlite3_file* f) { return m(f)->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  if (int rc = write_out_log_of(f); rc != SQLITE_OK) return rc;
  return m(f)->xShmMap(real(f), i, sz, ext, p);
}
int x_shm_lock(sqlite3_file* f, int o, int n, int fl) {
  int written = write_out_log_of(f);
  // A lock is refused when the log could not be written; an unlock always goes through.
  if (written != SQLITE_OK && (fl & SQLITE_SHM_LOCK)) return written;
  int rc = m(f)->xShmLock(real(f), o, n, fl);
  return written != SQLITE_OK ? written : rc;
}
void x_shm_barrier(sqlite3_file* f) {
  // SQLite publishes a commit by writing the index header around this barrier. A commit's frames
  // were written out with its last page, which reported any failure; this catches anything else.
  discard(write_out_log_of(f));
  m(f)->xShmBarrier(real(f));
}
int x_shm_unmap(sqlite3_file* f, int del) {
  // A commit's frames went out with its last page, which reported a failure; what is left here
  // belongs to no commit, and the mapping goes whatever happens to it.
  discard(write_out_log_of(f));
  return m(f)->xShmUnmap(real(f), del);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return m(f)->xFetch(real(f), o, n, p); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return m(f)->xUnfetch(real(f), o, p); }

void fill(sqlite3_io_methods& out, int version) {
  out.iVersion = version;
  out.xClose = x_close;
  out.xRead = x_read;
  out.xWrite = x_write;
  out.xTruncate = x_truncate;
  out.xSync = x_sync;
  out.xFileSize = x_size;
  out.xLock = x_lock;
  out.xUnlock = x_unlock;
  out.xCheckReservedLock = x_check;
  out.xFileControl = x_fcntl;
  out.xSectorSize = x_sector;
  out.xDeviceCharacteristics = x_device;
  if (version >= 2) {
    out.xShmMap = x_shm_map;
    out.xShmLock = x_shm_lock;
    out.xShmBarrier = x_shm_barrier;
    out.xShmUnmap = x_shm_unmap;
  }
  if (version >= 3) {
    out.xFetch = x_fetch;
    out.xUnfetch = x_unfetch;
  }
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  File* file = of(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
  file->log_created = false;
  file->path = nullptr;
  file->run = nullptr;
  file->log = file->db = nullptr;
  file->key = nullptr;
  file->extend = false;
  file->split = false;
  std::memset(file->real, 0, static_cast<std::size_t>(g_base->szOsFile));
  bool log = (flags & SQLITE_OPEN_WAL) && name;
  int use = flags;
  if (log && (flags & SQLITE_OPEN_CREATE)) {
    struct stat st {};
    if (stat_of(name, st) && log_entry_durable(name, st.st_dev, st.st_ino)) use = flags & ~SQLITE_OPEN_CREATE;
  }
  int rc = g_base->xOpen(g_base, name, file->real, use, out);
  if (rc != SQLITE_OK && use != flags) {
    // Gone since the check: open it the ordinary way.
    if (file->real->pMethods) file->real->pMethods->xClose(file->real);
    std::memset(file->real, 0, static_cast<std::size_t>(g_base->szOsFile));
    use = flags;
    rc = g_base->xOpen(g_base, name, file->real, use, out);
  }
  if (rc != SQLITE_OK) {
    if (file->real->pMethods) file->real->pMethods->xClose(file->real);
    return rc;
  }
  if (log) {
    file->path = new std::string(name);
    file->log_created = (use & SQLITE_OPEN_CREATE) != 0;
    // Gathered only when the database file is known: its barrier and locks write the run out.
    std::lock_guard lock(g_databases_mutex);
    auto it = g_databases->find(sqlite3_filename_database(name));
    if (it != g_databases->end() && !it->second->log) {
      file->run = new (std::nothrow) LogRun();
      if (file->run) {
        file->extend = true;
        file->db = it->second;
        it->second->log = file;
      }
    }
  } else if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
    std::lock_guard lock(g_databases_mutex);
    if (g_databases->emplace(name, file).second) file->key = name;
  }
  int version = file->real->pMethods ? file->real->pMethods->iVersion : 1;
  file->base.pMethods = version >= 3 ? &g_methods3 : version == 2 ? &g_methods2 : &g_methods1;
  return rc;
}

// SQLite deletes a log it finds beside a database file of no pages, taking it for a leftover
// of a database deleted and made again. But a database in this mode always has its first page
// in the file, so an empty file beside a log that holds frames is a damaged store, and the log
// holds all of its content: it is never deleted here (the open fails instead, and the store
// opener sets both aside, store.cpp).
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  constexpr std::string_view kLog = "-wal";
  std::string_view path(name ? name : "");
  if (path.size() > kLog.size() && path.ends_with(kLog)) {
    std::string database(path.substr(0, path.size() - kLog.size()));
    struct stat db {
    }, log{};
    bool empty = ::stat(database.c_str(), &db) != 0 || db.st_size == 0;
    if (empty && ::stat(name, &log) == 0 && log.st_size > kLogHeader) return SQLITE_IOERR_DELETE;
  }
  return g_base->xDelete(g_base, name, sync_dir);
}

void register_vfs() {
  g_base = sqlite3_vfs_find(nullptr);
  g_databases = new std::unordered_map<const char*, File*>();
  fill(g_methods1, 1);
  fill(g_methods2, 2);
  fill(g_methods3, 3);
  g_vfs = *g_base;
  g_vfs.pNext = nullptr;
  g_vfs.zName = kName;
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
  g_vfs.pAppData = nullptr;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = [](sqlite3_vfs*, const char* n, int fl, int* o) { return g_base->xAccess(g_base, n, fl, o); };
  g_vfs.xFullPathname = [](sqlite3_vfs*, const char* n, int k, char* o) {
    return g_base->xFullPathname(g_base, n, k, o);
  };
  g_vfs.xDlOpen = [](sqlite3_vfs*, const char* n) { return g_base->xDlOpen(g_base, n); };
  g_vfs.xDlError = [](sqlite3_vfs*, int n, char* o) { g_base->xDlError(g_base, n, o); };
  g_vfs.xDlSym = [](sqlite3_vfs*, void* h, const char* s) { return g_base->xDlSym(g_base, h, s); };
  g_vfs.xDlClose = [](sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); };
  g_vfs.xRandomness = [](sqlite3_vfs*, int n, char* o) { return g_base->xRandomness(g_base, n, o); };
  g_vfs.xSleep = [](sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); };
  g_vfs.xCurrentTime = [](sqlite3_vfs*, double* t) { return g_base->xCurrentTime(g_base, t); };
  g_vfs.xGetLastError = [](sqlite3_vfs*, int n, char* o) { return g_base->xGetLastError(g_base, n, o); };
  if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64)
    g_vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* t) { return g_base->xCurrentTimeInt64(g_base, t); };
  // System-call overrides are for SQLite's own tests; not offered through this layer.
  g_vfs.iVersion = 2;
  sqlite3_vfs_register(&g_vfs, 0);
}

}  // namespace

const char* vfs_name() {
  static std::once_flag once;
  std::call_once(once, register_vfs);
  return kName;
}

}  // namespace tovira::platform::sqlite::detail
