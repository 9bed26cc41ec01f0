#include "platform/sqlite/sqlite.hpp"

#include "platform/result/discard.hpp"
#include "platform/sqlite/files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovira::platform::sqlite {

bool is_busy(const Error& error) {
  int primary = error.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_full(const Error& error) { return (error.code & 0xff) == SQLITE_FULL; }

bool may_pass(const Error& error) {
  int primary = error.code & 0xff;
  return is_busy(error) || primary == SQLITE_FULL || primary == SQLITE_IOERR;
}
namespace {

Error db_error(sqlite3* db, int rc) {
  Error e;
  e.code = rc & 0xff;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (e.message.empty() || e.message == "not an error") e.message = sqlite3_errstr(rc);
  // The shared-memory index that could not grow for want of room is a full disk as well.
  if (e.code == SQLITE_IOERR && db && sqlite3_system_errno(db) == ENOSPC) {
    e.code = SQLITE_FULL;
    e.message = sqlite3_errstr(SQLITE_FULL);
  }
  // A full disk is told with the file that could not grow.
  if (e.code == SQLITE_FULL && db)
    if (const char* file = sqlite3_db_filename(db, "main")) e.path = file;
  return e;
}

const char* type_word(Type t) {
  switch (t) {
    case Type::Integer: return "Integer";
    case Type::Float: return "Real";
    case Type::Text: return "Text";
    case Type::Blob: return "Blob";
    case Type::Null: return "Null";
  }
  return "Null";
}

// SQLite creates database files 0644; the data files of this application are private.
Expected<void> create_private_file(const std::filesystem::path& path) {
  // SQLite refuses a path through a link (SQLITE_OPEN_NOFOLLOW); the file made here first must
  // not land at a link's target either.
  std::filesystem::path walked;
  for (const auto& part : std::filesystem::absolute(path)) {
    walked /= part;
    struct stat st;
    if (::lstat(walked.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(Error{SQLITE_CANTOPEN, "unable to open database file: a symbolic link in the path"});
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(
        Error{SQLITE_CANTOPEN, std::string("unable to open database file: ") + std::strerror(errno)});
  }
  ::close(fd);
  return {};
}

// SQLite's own timeout sleeps in steps of up to 100 ms; a lock held for a commit is usually gone
// within a millisecond, so wait in short steps that grow to 2 ms, up to the same 5 s in all.
// The 5 s are measured on the clock, not summed from the requested sleeps: on a loaded machine
// each sleep overruns, and a sum would let a writer wait far past the timeout. One wait runs on
// one thread from its first call (count 0) to its last, so the start is kept per thread.
int busy_wait(void*, int count) {
  constexpr int kFirstSteps[] = {20, 50, 100, 200, 500, 1000};
  constexpr int kStep = 2000;
  thread_local std::chrono::steady_clock::time_point started;
  auto now = std::chrono::steady_clock::now();
  if (count == 0) started = now;
  if (now - started >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  ::usleep(count < 6 ? kFirstSteps[count] : kStep);
  return 1;
}

// Preparing a statement costs more than running most of the short ones an operation runs, and
// a connection is kept between operations (files.hpp): each kept connection keeps the
// statements it prepared for the next operation that asks for the same text. The cache of a
// connection has an id of its own, so a statement that outlives its connection's close (and a
// new connection at the same address) is finalized rather than handed to the wrong one.
constexpr std::size_t kMaxKeptStatements = 48;

struct StatementCache {
  uint64_t id = 0;
  std::vector<sqlite3_stmt*> idle;  // reset, bindings cleared; oldest first
};

struct StatementCaches {
  std::mutex mutex;
  std::unordered_map<sqlite3*, StatementCache> by_db;
  uint64_t next_id = 1;
};

// Never destroyed, like the file registry: connections may close while the process exits.
StatementCaches& statement_caches() {
  static StatementCaches* c = new StatementCaches();
  return *c;
}

// Replaces SQLite's own checkpoint at commit (files.cpp moves it off the committing thread).
int on_commit(void* file, sqlite3* db, const char*, int frames) {
  if (frames >= detail::kCheckpointFrames) detail::log_grew(*static_cast<detail::DatabaseFile*>(file), db, frames);
  return SQLITE_OK;
}

// Every connection's page cache, and the one a scan uses meanwhile (SmallPageCache): a few
// hundred pages, enough for the indexes' inner pages and the pages a scan is in.
constexpr const char* kPageCache = "PRAGMA cache_size=-8192";
constexpr const char* kScanPageCache = "PRAGMA cache_size=-512";

// SQLite compares the type names of every pointer it hands back.
constexpr const char* kTextTestType = "TextTest";

// The test reads the stored bytes where they lie: asking for the value as text would copy it
// to end it with a zero byte. Only UTF-8 text is bound a test (bind_test), so the bytes are the
// text's.
void keep_function(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* test = static_cast<const TextTest*>(sqlite3_value_pointer(args[1], kTextTestType));
  if (!test || sqlite3_value_type(args[0]) != SQLITE_TEXT) {
    sqlite3_result_int(context, 1);
    return;
  }
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(args[0]));
  auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  // Out of memory: the row is kept, and its reader meets the failure itself.
  bool keep = (!bytes && size > 0) || (*test)(std::string_view(bytes ? bytes : "", size));
  sqlite3_result_int(context, keep ? 1 : 0);
}

}  // namespace

namespace detail {

void drop_statements(sqlite3* db) {
  std::vector<sqlite3_stmt*> idle;
  {
    StatementCaches& c = statement_caches();
    std::lock_guard lock(c.mutex);
    auto it = c.by_db.find(db);
    if (it == c.by_db.end()) return;
    idle = std::move(it->second.idle);
    c.by_db.erase(it);
  }
  for (sqlite3_stmt* st : idle) sqlite3_finalize(st);
}

}  // namespace detail

Expected<Connection> Connection::open(const std::filesystem::path& path, Open mode) {
  // A link planted where a database belongs would redirect every write (keys included) to
  // wherever it points; no component of a database path may be a symbolic link.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  switch (mode) {
    case Open::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case Open::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case Open::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      TRY(create_private_file(path));
      break;
  }
  // Before opening: a file replaced underneath loses the old file's keeper first.
  auto file = detail::lookup(path);
  // Opening and reading the schema costs more than many a short operation: a connection an
  // earlier operation on this very file left clean is taken instead, set up as below.
  const bool reusable = file && mode != Open::ReadWriteCreate;
  if (reusable)
    if (sqlite3* kept = detail::take_idle(*file, flags)) {
      Connection conn(kept);
      conn.file_ = std::move(file);
      conn.flags_ = flags;
      return conn;
    }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, detail::vfs_name());
  if (rc != SQLITE_OK) {
    Error e = db_error(db, rc);
    sqlite3_close(db);
    return std::unexpected(e);
  }
  Connection conn(db);
  conn.file_ = std::move(file);
  sqlite3_extended_result_codes(db, 0);
  rc = sqlite3_busy_handler(db, busy_wait, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db, rc));
  // Deleting a session must cascade to its turn rows; SQLite leaves this off by default.
  // Every commit must survive a power cut: one flush of the log per write transaction.
  // A long conversation rewrites megabytes per commit; checkpointing only once the log holds
  // 32 MiB (not 4) copies each page to the database once for many commits instead of once for
  // each. It changes when pages reach the database file, never whether a commit is durable.
  // A page cache of 8 MiB (SQLite's default is 2) holds a long conversation's row twice over,
  // so rewriting it neither spills dirty pages to the log mid-transaction nor reads them back.
  static const std::string setup =
      std::string("PRAGMA foreign_keys=ON;PRAGMA synchronous=FULL;PRAGMA wal_autocheckpoint=8192;") + kPageCache;
  TRY(conn.exec(setup));
  // The commit that crosses that threshold would copy up to 32 MiB into the database file and
  // flush it before returning; a connection on a registered file leaves that to the file's
  // background checkpoint (the hook replaces SQLite's own, at the same threshold).
  if (conn.file_) sqlite3_wal_hook(db, on_commit, conn.file_.get());
  // Only statements of this process call it: never the schema (triggers, views) of a file.
  rc = sqlite3_create_function_v2(db, "tovira_keep", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, keep_function,
                                  nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db, rc));
  if (reusable) conn.flags_ = flags;
  return conn;
}

Expected<std::optional<Connection>> Connection::open_existing(const std::filesystem::path& path, bool writable) {
  auto conn = open(path, writable ? Open::ReadWrite : Open::ReadOnly);
  if (conn) return std::optional<Connection>(std::move(*conn));
  std::error_code ec;
  bool present = std::filesystem::exists(path, ec);
  if (!ec && !present) return std::optional<Connection>();
  return std::unexpected(conn.error());
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      progress_(std::move(other.progress_)),
      file_(std::move(other.file_)),
      flags_(other.flags_),
      pending_schemas_(std::move(other.pending_schemas_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    progress_ = std::move(other.progress_);
    file_ = std::move(other.file_);
    flags_ = other.flags_;
    pending_schemas_ = std::move(other.pending_schemas_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!db_) return;
  // The keeper is opened while this connection still holds the log, so this close is not the last.
  if (file_) detail::keep_log_open(*file_);
  if (file_ && flags_ != 0 && reusable_now()) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    progress_.reset();
    if (detail::give_back(*file_, flags_, db_)) {
      db_ = nullptr;
      file_.reset();
      return;
    }
  }
  detail::drop_statements(db_);
  // A statement that outlives its connection (closed as its last statement ends) must not
  // reach a file entry that may be gone by then.
  sqlite3_wal_hook(db_, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  file_.reset();
}

// Only a connection as a fresh open leaves it goes back: no transaction, no statement in use
// (only those it keeps for reuse, all reset), foreign keys still on.
bool Connection::reusable_now() const {
  if (sqlite3_get_autocommit(db_) == 0) return false;
  if (sqlite3_stmt* first = sqlite3_next_stmt(db_, nullptr)) {
    StatementCaches& c = statement_caches();
    std::lock_guard lock(c.mutex);
    auto it = c.by_db.find(db_);
    if (it == c.by_db.end()) return false;
    const auto& idle = it->second.idle;
    for (sqlite3_stmt* st = first; st; st = sqlite3_next_stmt(db_, st))
      if (std::find(idle.begin(), idle.end(), st) == idle.end()) return false;
  }
  int foreign_keys = 0;
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys) != SQLITE_OK) return false;
  return foreign_keys == 1;
}

Expected<void> Connection::ensure_schema(std::string_view sql) {
  std::size_t key = std::hash<std::string_view>{}(sql);
  if (file_ && detail::schema_applied(*file_, key)) return {};
  bool inside = in_transaction();
  // Until a new file's batch has switched it to the write-ahead log, the file keeps a rollback
  // journal, where two connections making the schema at once can each hold the lock the other
  // waits for; SQLite then fails one at once, without its busy wait. The batch is idempotent,
  // so it runs again once the other is through, within the usual lock timeout. Inside a
  // transaction the locks this connection holds would stay: the caller gets the failure.
  auto started = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    auto ran = exec(sql);
    if (ran) break;
    bool waited_enough = std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kBusyTimeoutMs);
    if (ran.error().code != SQLITE_BUSY || inside || waited_enough) return ran;
    ::usleep(attempt < 6 ? 100u << attempt : 5000u);
  }
  if (!file_) return {};
  if (inside)
    pending_schemas_.push_back(key);
  else
    detail::mark_schema(*file_, key);
  return {};
}

Expected<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e{rc & 0xff, message ? message : sqlite3_errstr(rc)};
    if (e.code == SQLITE_IOERR && sqlite3_system_errno(db_) == ENOSPC) {
      e.code = SQLITE_FULL;
      e.message = sqlite3_errstr(SQLITE_FULL);
    }
    if (e.code == SQLITE_FULL)
      if (const char* file = sqlite3_db_filename(db_, "main")) e.path = file;
    sqlite3_free(message);
    return std::unexpected(e);
  }
  return {};
}

Expected<Statement> Connection::prepare(std::string_view sql) {
  uint64_t cache = 0;
  // Only a connection that may be kept for another operation keeps its statements.
  if (file_ && flags_ != 0) {
    StatementCaches& c = statement_caches();
    std::lock_guard lock(c.mutex);
    StatementCache& kept = c.by_db[db_];
    if (kept.id == 0) kept.id = c.next_id++;
    cache = kept.id;
    for (auto it = kept.idle.rbegin(); it != kept.idle.rend(); ++it)
      if (std::string_view(sqlite3_sql(*it)) == sql) {
        sqlite3_stmt* stmt = *it;
        kept.idle.erase(std::next(it).base());
        return Statement(db_, stmt, cache);
      }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(db_error(db_, rc));
  }
  if (!stmt) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(db_, stmt, cache);
}

std::filesystem::path Connection::file_path() const {
  const char* file = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return file ? std::filesystem::path(file) : std::filesystem::path();
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::has_table(std::string_view name) {
  // A table the schema this connection holds names is there: the only tables ever dropped are
  // looked for inside write transactions, whose schema is current. One it does not name may
  // have been made by another connection since, so the file is read as it is now.
  std::string table(name);
  if (sqlite3_table_column_metadata(db_, "main", table.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
      SQLITE_OK)
    return true;
  auto st = prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?)");
  if (!st) return false;
  if (!st->bind(1, name)) return false;
  auto row = st->step();
  return row && *row && st->i64(0) != 0;
}

Expected<bool> Connection::has_column(std::string_view table, std::string_view column) {
  // A column named in the schema this connection holds is there: columns are added, never
  // taken away, so the answer comes without a query of the table's layout. One not named (or
  // a schema not loaded yet) is looked up in the file as it is now.
  std::string t(table);
  std::string c(column);
  if (sqlite3_table_column_metadata(db_, "main", t.c_str(), c.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr) ==
      SQLITE_OK)
    return true;
  auto st = TRY(prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)"));
  TRY(st.bind_all(table, column));
  if (!TRY(st.step())) return false;
  return st.i64(0) != 0;
}

void Connection::set_progress_handler(int instructions, std::function<bool()> handler) {
  progress_ = std::make_unique<std::function<bool()>>(std::move(handler));
  sqlite3_progress_handler(
      db_, instructions, [](void* data) -> int { return (*static_cast<std::function<bool()>*>(data))() ? 1 : 0; },
      progress_.get());
}

void Connection::clear_progress_handler() {
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  progress_.reset();
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cache_(other.cache_), utf8_(other.utf8_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    drop();
    db_ = other.db_;
    stmt_ = other.stmt_;
    cache_ = other.cache_;
    utf8_ = other.utf8_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { drop(); }

void Statement::drop() {
  if (!stmt_) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (cache_ != 0) {
    // Reset here, on the thread that uses the connection, before it is offered again.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_stmt* evicted = nullptr;
    {
      StatementCaches& c = statement_caches();
      std::lock_guard lock(c.mutex);
      auto it = c.by_db.find(db_);
      if (it != c.by_db.end() && it->second.id == cache_) {
        auto& idle = it->second.idle;
        idle.push_back(stmt);
        stmt = nullptr;
        if (idle.size() > kMaxKeptStatements) {
          evicted = idle.front();
          idle.erase(idle.begin());
        }
      }
    }
    if (evicted) sqlite3_finalize(evicted);
  }
  if (stmt) sqlite3_finalize(stmt);
}

Error Statement::error(int rc) const { return db_error(db_, rc); }

Expected<void> Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Expected<void> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Expected<void> Statement::bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Expected<void> Statement::bind(int index, Unowned value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.text.data(), value.text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Expected<void> Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Expected<void> Statement::bind_blob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Expected<void> Statement::bind_test(int index, const TextTest& test) {
  if (utf8_ < 0) {
    sqlite3_stmt* st = nullptr;
    if (int rc = sqlite3_prepare_v2(db_, "PRAGMA encoding", -1, &st, nullptr); rc != SQLITE_OK)
      return std::unexpected(db_error(db_, rc));
    int rc = sqlite3_step(st);
    const auto* name = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : nullptr;
    utf8_ = name && std::string_view(name) == "UTF-8" ? 1 : 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) return std::unexpected(db_error(db_, rc));
  }
  // Text of another encoding would reach the test as other bytes: every row is kept instead.
  if (!utf8_) return bind(index, nullptr);
  int rc = sqlite3_bind_pointer(stmt_, index, const_cast<TextTest*>(&test), kTextTestType, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Expected<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(e);
}

Expected<int64_t> Statement::run() {
  while (TRY(step())) {
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const { return sqlite3_column_count(stmt_); }

Type Statement::type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Float;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

std::string Statement::name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

namespace {
Error column_type_error(const Statement& st, int col, Type t) {
  return Error{SQLITE_MISMATCH, std::string("Invalid column type ") + type_word(t) +
                                    " at index: " + std::to_string(col) + ", name: " + st.name(col)};
}
}  // namespace

Expected<int64_t> Statement::get_i64(int col) const {
  Type t = type(col);
  if (t != Type::Integer) return std::unexpected(column_type_error(*this, col, t));
  return sqlite3_column_int64(stmt_, col);
}

Expected<std::optional<int64_t>> Statement::get_opt_i64(int col) const {
  if (type(col) == Type::Null) return std::optional<int64_t>();
  return std::optional<int64_t>(TRY(get_i64(col)));
}

Expected<double> Statement::get_f64(int col) const {
  Type t = type(col);
  if (t == Type::Float || t == Type::Integer) return sqlite3_column_double(stmt_, col);
  return std::unexpected(column_type_error(*this, col, t));
}

Expected<std::string> Statement::get_text(int col) const {
  Type t = type(col);
  if (t != Type::Text) return std::unexpected(column_type_error(*this, col, t));
  return text(col);
}

Expected<std::optional<std::string>> Statement::get_opt_text(int col) const {
  if (type(col) == Type::Null) return std::optional<std::string>();
  return std::optional<std::string>(TRY(get_text(col)));
}

Expected<bool> Statement::get_bool(int col) const { return TRY(get_i64(col)) != 0; }

int64_t Statement::i64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string_view Statement::text_view(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

std::string Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

Expected<Transaction> Transaction::begin(Connection& conn, Begin kind) {
  detail::WriterQueue* turn = nullptr;
  // Writers of this process queue for the file and are woken as the previous one ends; only
  // writers of other processes are left to SQLite's busy wait. A writer that cannot get its turn
  // within the lock timeout fails the way SQLite would.
  if (kind == Begin::Immediate && conn.file_ && !conn.in_transaction()) {
    if (!conn.file_->writer.acquire(std::chrono::milliseconds(kBusyTimeoutMs)))
      return std::unexpected(Error{SQLITE_BUSY, "database is locked"});
    turn = &conn.file_->writer;
  }
  // Run as a prepared statement, which a pooled connection keeps, so a transaction's own
  // statements are not parsed each time.
  if (auto begun = conn.execute(kind == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !begun) {
    if (turn) turn->release();
    return std::unexpected(begun.error());
  }
  Transaction t(&conn);
  t.turn_ = turn;
  return t;
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(other.open_), turn_(other.turn_) {
  other.open_ = false;
  other.turn_ = nullptr;
}

Transaction::~Transaction() { rollback(); }

Expected<void> Transaction::commit() {
  if (!open_) return {};
  // The statement is reset once execute returns, so a failed COMMIT can be rolled back at once.
  if (auto r = conn_->execute("COMMIT"); !r) {
    // A failed COMMIT can leave the transaction open; never keep it past this point.
    rollback();
    return std::unexpected(r.error());
  }
  open_ = false;
  if (conn_->file_)
    for (auto key : conn_->pending_schemas_) detail::mark_schema(*conn_->file_, key);
  conn_->pending_schemas_.clear();
  release_turn();
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // A rollback SQLite refuses still ends the transaction when the connection closes.
  if (conn_->in_transaction()) discard(conn_->exec("ROLLBACK"));
  conn_->pending_schemas_.clear();
  release_turn();
}

void Transaction::release_turn() {
  if (!turn_) return;
  turn_->release();
  turn_ = nullptr;
}

// Savepoints run as statements the connection keeps, like BEGIN and COMMIT: a turn's final save
// opens two, and parsing each of their three statements anew cost more than the work inside.
Expected<Savepoint> Savepoint::begin(Connection& conn, std::string name) {
  std::string sql = "SAVEPOINT \"" + name + "\"";
  TRY(conn.execute(sql));
  return Savepoint(&conn, std::move(name));
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : conn_(other.conn_), name_(std::move(other.name_)), open_(other.open_) {
  other.open_ = false;
}

Savepoint::~Savepoint() { rollback(); }

Expected<void> Savepoint::release() {
  if (!open_) return {};
  TRY(conn_->execute("RELEASE \"" + name_ + "\""));
  open_ = false;
  return {};
}

void Savepoint::rollback() {
  if (!open_) return;
  open_ = false;
  conn_->pending_schemas_.clear();
  // Refused, the savepoint's changes go with the transaction around it, which then fails.
  discard(conn_->execute("ROLLBACK TO \"" + name_ + "\""));
  discard(conn_->execute("RELEASE \"" + name_ + "\""));
}

// Values shorter than this fit on a row's own page with room to spare and free no pages.
constexpr std::size_t kKeepFreedPagesFrom = 2048;

KeepFreedPages::KeepFreedPages(Connection& conn, std::size_t value_bytes) : conn_(&conn) {
  if (value_bytes < kKeepFreedPagesFrom) return;
  // 1 is "on": every freed page is overwritten. 0 (off) and 2 (fast) write nothing extra.
  auto mode = [&]() -> Expected<int64_t> {
    auto st = conn.prepare("PRAGMA secure_delete");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0;
    return st->get_i64(0);
  }();
  if (!mode || *mode != 1) return;
  restore_ = conn.execute("PRAGMA secure_delete=FAST").has_value();
}

KeepFreedPages::~KeepFreedPages() {
  // The setting is the connection's alone, and a connection serves one operation: the next one
  // opens with secure deletion on again.
  if (restore_) discard(conn_->execute("PRAGMA secure_delete=ON"));
}

SmallPageCache::SmallPageCache(Connection& conn) : conn_(&conn) { restore_ = conn.exec(kScanPageCache).has_value(); }

SmallPageCache::~SmallPageCache() {
  if (restore_) discard(conn_->exec(kPageCache));
}

}  // namespace tovira::platform::sqlite
