// A pass-through file layer over SQLite's default one. SQLite opens a connection's log with
// "create" and then flushes the log's directory on the first sync, so every per-operation
// connection paid a directory flush besides its commit flush. Once this process has flushed the
// directory after the log was created, and the keeper pins that log, the entry is durable: later
// connections open the existing log without "create", which leaves the directory alone.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/sqlite/files.hpp"

namespace tovira::platform::sqlite::detail {
namespace {

constexpr const char* kName = "tovira-unix";

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods1{};
sqlite3_io_methods g_methods2{};
sqlite3_io_methods g_methods3{};

struct alignas(16) File {
  sqlite3_file base;  // first: SQLite sees this struct as its sqlite3_file
  sqlite3_file* real;
  bool log_created;   // opened with "create": its first sync flushes the directory
  std::string* path;  // log files only
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

bool stat_of(const char* path, struct stat& st) { return ::stat(path, &st) == 0 && S_ISREG(st.st_mode); }

int x_close(sqlite3_file* f) {
  File* file = reinterpret_cast<File*>(f);
  int rc = m(f)->xClose(real(f));
  delete file->path;
  file->path = nullptr;
  return rc;
}
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return m(f)->xRead(real(f), b, n, o); }
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return m(f)->xWrite(real(f), b, n, o); }
int x_truncate(sqlite3_file* f, sqlite3_int64 s) { return m(f)->xTruncate(real(f), s); }
int x_sync(sqlite3_file* f, int flags) {
  File* file = reinterpret_cast<File*>(f);
  int rc = m(f)->xSync(real(f), flags);
  if (rc == SQLITE_OK && file->log_created && file->path) {
    file->log_created = false;
    struct stat st {};
    if (stat_of(file->path->c_str(), st)) mark_log_entry_durable(*file->path, st.st_dev, st.st_ino);
  }
  return rc;
}
int x_size(sqlite3_file* f, sqlite3_int64* s) { return m(f)->xFileSize(real(f), s); }
int x_lock(sqlite3_file* f, int l) { return m(f)->xLock(real(f), l); }
int x_unlock(sqlite3_file* f, int l) { return m(f)->xUnlock(real(f), l); }
int x_check(sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(real(f), out); }
int x_fcntl(sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(real(f), op, arg); }
int x_sector(sqlite3_file* f) { return m(f)->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return m(f)->xShmMap(real(f), i, sz, ext, p);
}
int x_shm_lock(sqlite3_file* f, int o, int n, int fl) { return m(f)->xShmLock(real(f), o, n, fl); }
void x_shm_barrier(sqlite3_file* f) { m(f)->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return m(f)->xShmUnmap(real(f), del); }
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
  File* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
  file->log_created = false;
  file->path = nullptr;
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
  }
  int version = file->real->pMethods ? file->real->pMethods->iVersion : 1;
  file->base.pMethods = version >= 3 ? &g_methods3 : version == 2 ? &g_methods2 : &g_methods1;
  return rc;
}

void register_vfs() {
  g_base = sqlite3_vfs_find(nullptr);
  fill(g_methods1, 1);
  fill(g_methods2, 2);
  fill(g_methods3, 3);
  g_vfs = *g_base;
  g_vfs.pNext = nullptr;
  g_vfs.zName = kName;
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
  g_vfs.pAppData = nullptr;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = [](sqlite3_vfs*, const char* n, int s) { return g_base->xDelete(g_base, n, s); };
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
