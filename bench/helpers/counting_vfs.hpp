// A pass-through SQLite file layer registered under ours, counting what reaches the disk:
// flushes (and those of a write-ahead log after it grew, which also commit the file system's
// journal), writes to and deletions of the log, and the flushes of one database of interest.
// Installed before the first connection opens.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace tovira::bench {

// Sits between SQLite and the default file layer: each call is forwarded to the real one, and a
// few are counted on the way. install_counting_vfs saves the default layer in g_base, fills the
// two method tables and registers the wrapper as the new default. From then on c_open pairs each
// file SQLite opens with a real one, and the other file calls reach that one through real(). The
// counters are process-wide and use relaxed atomics, since they are plain tallies that order no
// other data.
inline std::atomic<int64_t> g_syncs{0};
inline std::atomic<int64_t> g_log_deletes{0};
inline std::atomic<int64_t> g_log_writes{0};
// Flushes of the log after a write that reached past the file's end (the flush then also
// commits the file system's journal).
inline std::atomic<int64_t> g_log_growths{0};
// Flushes of files whose name holds `g_tracked` (one database of interest, its log included).
inline std::atomic<int64_t> g_tracked_syncs{0};
// Nanoseconds spent in flushes, on all files.
inline std::atomic<int64_t> g_sync_ns{0};
// Compared in c_open only, so it has to be set before the files of interest are opened; a later
// change leaves files already open as they were. While empty, it tracks nothing.
inline std::string g_tracked;
// Lets a thread count the flushes of its own work by difference, undisturbed by other threads.
inline thread_local int64_t t_syncs = 0;  // flushes issued by the calling thread

// The forwarding calls pass this rather than the wrapper they receive, because the base layer's
// functions expect their own object.
inline sqlite3_vfs* g_base = nullptr;
inline sqlite3_vfs g_counting{};

struct CountingFile {
  sqlite3_file base;  // must be first: SQLite sees this struct as an sqlite3_file
  // Allocated by c_open and freed by c_close, or by c_open itself when the open fails.
  sqlite3_file* real;
  bool log;
  bool grew;     // a write reached past the file's end since the last flush
  bool tracked;  // its name holds g_tracked
};

inline sqlite3_io_methods g_methods{};

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

inline int c_close(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  // Closing comes before the free, since the real layer still uses that memory; its result is kept
  // for SQLite.
  int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  sqlite3_free(r);
  return rc;
}
inline int c_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return real(f)->pMethods->xRead(real(f), b, n, o);
}
inline int c_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (reinterpret_cast<CountingFile*>(f)->log) {
    g_log_writes.fetch_add(1, std::memory_order_relaxed);
    sqlite3_int64 size = 0;
    // The size has to be asked before the write, which would otherwise already be included in it.
    // With a log of 4096 bytes, writing 4096 at offset 4096 ends at 8192 and marks growth; the
    // same write at offset 0 ends at 4096 and does not. If the size query fails, the mark stays as
    // it was and the write still goes ahead.
    if (real(f)->pMethods->xFileSize(real(f), &size) == SQLITE_OK && o + n > size)
      reinterpret_cast<CountingFile*>(f)->grew = true;
  }
  return real(f)->pMethods->xWrite(real(f), b, n, o);
}
inline int c_truncate(sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); }
inline int c_sync(sqlite3_file* f, int flags) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  if (reinterpret_cast<CountingFile*>(f)->tracked) g_tracked_syncs.fetch_add(1, std::memory_order_relaxed);
  ++t_syncs;
  // Reads and clears the mark in one step, so several growing writes before a flush count as one
  // growth, and a next flush without further growth adds none. Like the counts above, this happens
  // before the real flush, so a failed one is counted too.
  if (std::exchange(reinterpret_cast<CountingFile*>(f)->grew, false))
    g_log_growths.fetch_add(1, std::memory_order_relaxed);
  // The clock starts after the counting, so the time covers the real flush alone.
  auto begin = std::chrono::steady_clock::now();
  int rc = real(f)->pMethods->xSync(real(f), flags);
  g_sync_ns.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count(),
      std::memory_order_relaxed);
  return rc;
}
inline int c_size(sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); }
inline int c_lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
inline int c_unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
inline int c_check(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
inline int c_fcntl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
inline int c_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int c_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
inline int c_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), i, sz, ext, p);
}
inline int c_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); }
inline void c_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int c_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }

inline bool is_log(const char* name) {
  // A null name gets length 0 and is no log. The length must exceed 4, so "a.db-wal" matches while
  // a bare "-wal" does not.
  std::size_t n = name ? std::strlen(name) : 0;
  return n > 4 && std::strcmp(name + n - 4, "-wal") == 0;
}

inline int c_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  auto* cf = reinterpret_cast<CountingFile*>(f);
  // SQLite calls xClose after a failed open if the method table is set, so it stays null until the
  // real open has succeeded.
  cf->base.pMethods = nullptr;
  cf->log = (flags & SQLITE_OPEN_WAL) != 0;
  cf->grew = false;
  // A substring match: with "main.db" tracked, "/tmp/main.db-wal" counts as well. The name is null
  // for some temporary files, hence the check before the search.
  cf->tracked = !g_tracked.empty() && name && std::strstr(name, g_tracked.c_str()) != nullptr;
  cf->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_base->szOsFile));
  if (!cf->real) return SQLITE_NOMEM;
  // Zeroed so that, after a failed open, a non-null method table can only come from the real layer
  // and tells whether its xClose is due.
  std::memset(cf->real, 0, g_base->szOsFile);
  int rc = g_base->xOpen(g_base, name, cf->real, flags, out);
  if (rc != SQLITE_OK) {
    if (cf->real->pMethods) cf->real->pMethods->xClose(cf->real);
    sqlite3_free(cf->real);
    return rc;
  }
  cf->base.pMethods = &g_methods;
  return rc;
}
inline int c_delete(sqlite3_vfs*, const char* name, int sync) {
  // Counts the request, whether or not the deletion succeeds.
  if (is_log(name)) g_log_deletes.fetch_add(1, std::memory_order_relaxed);
  return g_base->xDelete(g_base, name, sync);
}
inline int c_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
inline int c_full(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
inline int c_random(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
inline int c_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
inline int c_time(sqlite3_vfs*, double* t) { return g_base->xCurrentTime(g_base, t); }
inline int c_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
inline int c_time64(sqlite3_vfs*, sqlite3_int64* t) { return g_base->xCurrentTimeInt64(g_base, t); }

inline void install_counting_vfs() {
  // Must run before the registration below, and once only: a second call would find the wrapper as
  // the default, and each forwarded call would then call itself without end.
  g_base = sqlite3_vfs_find(nullptr);
  // Version 2 includes the shared-memory methods that write-ahead logging uses between
  // connections, and stops short of version 3's memory-mapped reads.
  g_methods.iVersion = 2;
  g_methods.xClose = c_close;
  g_methods.xRead = c_read;
  g_methods.xWrite = c_write;
  g_methods.xTruncate = c_truncate;
  g_methods.xSync = c_sync;
  g_methods.xFileSize = c_size;
  g_methods.xLock = c_lock;
  g_methods.xUnlock = c_unlock;
  g_methods.xCheckReservedLock = c_check;
  g_methods.xFileControl = c_fcntl;
  g_methods.xSectorSize = c_sector;
  g_methods.xDeviceCharacteristics = c_device;
  g_methods.xShmMap = c_shm_map;
  g_methods.xShmLock = c_shm_lock;
  g_methods.xShmBarrier = c_shm_barrier;
  g_methods.xShmUnmap = c_shm_unmap;
  g_counting.iVersion = 2;
  // SQLite allocates this many bytes for each file it passes to c_open; the real file's own size
  // is allocated there separately.
  g_counting.szOsFile = sizeof(CountingFile);
  // SQLite sizes path buffers by this, and c_full hands them to the base layer, so both need the
  // same limit.
  g_counting.mxPathname = g_base->mxPathname;
  g_counting.zName = "counting";
  g_counting.xOpen = c_open;
  g_counting.xDelete = c_delete;
  g_counting.xAccess = c_access;
  g_counting.xFullPathname = c_full;
  g_counting.xDlOpen = [](sqlite3_vfs*, const char* n) { return g_base->xDlOpen(g_base, n); };
  g_counting.xDlError = [](sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); };
  g_counting.xDlSym = [](sqlite3_vfs*, void* h, const char* s) { return g_base->xDlSym(g_base, h, s); };
  g_counting.xDlClose = [](sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); };
  g_counting.xRandomness = c_random;
  g_counting.xSleep = c_sleep;
  g_counting.xCurrentTime = c_time;
  g_counting.xGetLastError = c_error;
  g_counting.xCurrentTimeInt64 = c_time64;
  // The 1 makes it the default, so connections that name no layer go through it. SQLite keeps the
  // pointer, which is why the struct is a global.
  sqlite3_vfs_register(&g_counting, 1);
}

}  // namespace tovira::bench
