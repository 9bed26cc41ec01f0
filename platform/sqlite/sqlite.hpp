// RAII SQLite connections and statements. Every connection waits up to 5 s for locks,
// enforces foreign keys and flushes every commit to disk; values are always bound, never
// formatted into SQL text. Connections are opened per operation, but a WAL-mode file's log is
// kept open for the process (see files.hpp), so closing one never checkpoints or deletes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tovira::platform::sqlite {

namespace detail {
struct DatabaseFile;
class WriterQueue;
}  // namespace detail

// What stands in the way of a store's file before SQLite reads it (store.hpp): none for a
// failure of SQLite's own.
enum class Fault {
  None,
  Directory,      // a directory where the database belongs
  Link,           // a symbolic link where the database belongs
  NotRegular,     // a device, a pipe or a socket there
  NoPermission,   // the file or a folder on the way may not be read
  HeldElsewhere,  // not usable as it is, and another process has it open
  LogAlone,       // the database's log or journal without the database file, as while it is moved away
};

struct Error {
  int code = 0;         // primary result code (SQLITE_BUSY, ...)
  std::string message;  // SQLite's own text ("database is locked"), or the opener's naming the file
  Fault fault = Fault::None;
  std::string path;  // the file a fault is about; empty for SQLite's own failures
  const std::string& text() const { return message; }
};

// Whether the failure is a full disk (no page could be added to the database or its log).
bool is_full(const Error& error);

template <typename T>
using Expected = std::expected<T, Error>;

// Whether the failure came from another connection holding the database (busy or locked,
// the lock waited on past its time): one that may pass, where trying again later can work.
bool is_busy(const Error& error);
// Whether the failure may pass on its own, so that trying again later can work: the database
// held by another connection, or no room left on its disk (a write that needed one more page,
// a shared-memory index that could not grow). A file that cannot be opened or reads as
// corrupt stays so.
bool may_pass(const Error& error);

enum class Open {
  ReadOnly,         // never creates
  ReadWrite,        // never creates
  ReadWriteCreate,  // creates a missing file with mode 0600
};

constexpr int kBusyTimeoutMs = 5000;

class Statement;

class Connection {
 public:
  static Expected<Connection> open(const std::filesystem::path& path, Open mode);
  // Opens an existing file; nullopt when it does not exist (the file is never created).
  static Expected<std::optional<Connection>> open_existing(const std::filesystem::path& path, bool writable);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a batch of statements without parameters.
  Expected<void> exec(std::string_view sql);
  // Runs an idempotent schema batch (CREATE ... IF NOT EXISTS) once per process for this
  // database file; a file deleted or replaced underneath gets it again.
  Expected<void> ensure_schema(std::string_view sql);
  Expected<Statement> prepare(std::string_view sql);
  // Prepares, binds every argument in order and runs to completion; returns changed rows.
  template <typename... A>
  Expected<int64_t> execute(std::string_view sql, A&&... args);

  // The database file the connection has open.
  std::filesystem::path file_path() const;
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  bool has_table(std::string_view name);
  // Whether the main database's table has the column; an error when its layout cannot be read.
  Expected<bool> has_column(std::string_view table, std::string_view column);

  // Called every `instructions` VM steps; returning true interrupts the running statement.
  void set_progress_handler(int instructions, std::function<bool()> handler);
  void clear_progress_handler();

  sqlite3* raw() const { return db_; }

 private:
  friend class Transaction;
  friend class Savepoint;
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  bool reusable_now() const;
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::function<bool()>> progress_;
  std::shared_ptr<detail::DatabaseFile> file_;
  int flags_ = 0;  // as opened; 0 when the connection may not be kept for another operation
  // Schema batches run inside the open transaction: recorded only once it commits.
  std::vector<std::size_t> pending_schemas_;
};

enum class Type { Integer, Float, Text, Blob, Null };

// A test of a text value run inside SQLite, so that the rows it refuses never come out of the
// statement: `WHERE tovira_keep(column, ?)` with the test bound to that `?` by bind_test. A
// value that is not text, a database whose text is not UTF-8 and a statement whose test is
// not bound keep the row.
using TextTest = std::function<bool(std::string_view)>;

// Text bound without SQLite's own copy: the caller keeps the bytes alive and unchanged until
// the statement is reset or dropped (Connection::execute's arguments outlive its statement).
// For texts of megabytes, where the copy costs a fresh allocation and its page faults.
struct Unowned {
  std::string_view text;
};

// A statement of a connection kept between operations goes back to that connection when it
// is dropped (reset, bindings cleared) and is taken again by the next prepare of the same text.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are 1-based like SQLite's.
  Expected<void> bind(int index, int64_t value);
  Expected<void> bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Expected<void> bind(int index, double value);
  Expected<void> bind(int index, std::string_view value);
  Expected<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Expected<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Expected<void> bind(int index, std::nullptr_t);
  Expected<void> bind(int index, Unowned value);
  Expected<void> bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  template <typename T>
  Expected<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  Expected<void> bind_blob(int index, std::string_view bytes);
  // `test` must stay alive and unchanged until the statement is reset or dropped.
  Expected<void> bind_test(int index, const TextTest& test);
  template <typename... A>
  Expected<void> bind_all(A&&... args) {
    int index = 0;
    Expected<void> result;
    ((result = result ? bind(++index, std::forward<A>(args)) : result), ...);
    return result;
  }

  // True when a row is available, false when the statement is done.
  Expected<bool> step();
  // Steps to completion; returns the changed rows.
  Expected<int64_t> run();
  void reset();

  int columns() const;
  Type type(int col) const;
  bool is_null(int col) const { return type(col) == Type::Null; }
  std::string name(int col) const;
  // Strict readers: a value of another storage type fails like a typed row reader would.
  Expected<int64_t> get_i64(int col) const;
  Expected<std::optional<int64_t>> get_opt_i64(int col) const;
  Expected<double> get_f64(int col) const;
  Expected<std::string> get_text(int col) const;
  Expected<std::optional<std::string>> get_opt_text(int col) const;
  Expected<bool> get_bool(int col) const;
  // Lenient readers (SQLite's own conversions).
  int64_t i64(int col) const;
  std::string text(int col) const;
  // The column's text in SQLite's own buffer, valid until the next step, reset or read of
  // the same column as another type; empty for NULL.
  std::string_view text_view(int col) const;
  std::string blob(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, uint64_t cache = 0) : db_(db), stmt_(stmt), cache_(cache) {}
  Error error(int rc) const;
  void drop();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  uint64_t cache_ = 0;  // the connection's statement cache it returns to; 0 for none
  int utf8_ = -1;       // whether the database's text is UTF-8; -1 until bind_test asks
};

template <typename... A>
Expected<int64_t> Connection::execute(std::string_view sql, A&&... args) {
  Statement st = TRY(prepare(sql));
  TRY(st.bind_all(std::forward<A>(args)...));
  return st.run();
}

enum class Begin { Deferred, Immediate };

// Rolls back on destruction unless committed.
class Transaction {
 public:
  static Expected<Transaction> begin(Connection& conn, Begin kind);
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Expected<void> commit();
  void rollback();
  Connection& connection() { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
  bool open_ = true;
  // This process's turn to write to the file, held until commit or rollback.
  void release_turn();
  detail::WriterQueue* turn_ = nullptr;
};

// A named savepoint inside an open transaction; released on commit, rolled back otherwise.
class Savepoint {
 public:
  static Expected<Savepoint> begin(Connection& conn, std::string name);
  Savepoint(Savepoint&&) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  Expected<void> release();
  void rollback();

 private:
  Savepoint(Connection* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
  bool open_ = true;
};

// While it lives, the connection's statements leave the pages they free as they are instead of
// zeroing them (SQLite's "fast" secure delete: deleted content is still purged from the b-tree's
// own pages). Only for a rewrite whose new value holds all of the old one, such as an array
// appended to: zeroing the old value's pages would double what the commit writes and hide
// nothing. A connection not zeroing freed pages to begin with is left alone, and so is one
// writing a value too short to free any page (`value_bytes`: the size of the new value).
class KeepFreedPages {
 public:
  KeepFreedPages(Connection& conn, std::size_t value_bytes);
  KeepFreedPages(const KeepFreedPages&) = delete;
  KeepFreedPages& operator=(const KeepFreedPages&) = delete;
  ~KeepFreedPages();

 private:
  Connection* conn_;
  bool restore_ = false;
};

// While it lives, the connection's page cache is small. A scan that reads many pages once each
// (the session search's pass over every stored message) runs faster through a cache that
// stays within the processor's own caches than through the 8 MiB a connection keeps for
// rewriting long conversations; the next operation gets the connection's usual cache again.
class SmallPageCache {
 public:
  explicit SmallPageCache(Connection& conn);
  SmallPageCache(const SmallPageCache&) = delete;
  SmallPageCache& operator=(const SmallPageCache&) = delete;
  ~SmallPageCache();

 private:
  Connection* conn_;
  bool restore_ = false;
};

}  // namespace tovira::platform::sqlite
