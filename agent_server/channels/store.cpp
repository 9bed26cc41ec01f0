// The store itself: opening the database per operation, the write transaction and the read
// snapshot, the start-up migration, and the shared in-memory state.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/schema.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/credentials/credentials.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/result/discard.hpp"
#include "platform/sqlite/stamp.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::channels {

namespace sqlite = tovira::platform::sqlite;
using tovira::platform::Result;

namespace {
std::unexpected<std::string> store_error() { return std::unexpected(std::string(texts::kStoreError)); }

// The schema of one database file as SQLite counts its changes: the file's identity and its
// schema cookie, which every change of a table or index moves on.
struct SchemaMark {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t version = 0;
  bool operator==(const SchemaMark&) const = default;
};

std::optional<SchemaMark> schema_mark(Connection& conn, const Path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto st = conn.prepare("PRAGMA schema_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return SchemaMark{info.st_dev, info.st_ino, st->i64(0)};
}

}  // namespace

struct Store::Shared {
  // The orderly stop: asked for, and the deliveries whose pieces are on their way.
  std::mutex stop_mutex;
  bool stopping = false;
  int sending = 0;
  CancellationToken stop_asked;
  // The schema as the last committed write that ran the schema steps left it.
  std::mutex schema_mutex;
  std::optional<SchemaMark> ensured;
  mutable std::mutex statuses_mutex;
  std::map<std::string, Json> statuses;
  std::mutex logins_mutex;
  std::shared_ptr<void> logins;
};

Store::Store(Path database) : path_(std::move(database)), shared_(std::make_shared<Shared>()) {}

Result<std::optional<Connection>> Store::open(bool create) const {
  if (create) {
    // A file that exists is opened for writing as it is: a connection an earlier operation on
    // it left clean is then taken again instead of opening the file and reading its schema
    // anew, which cost more than the few rows a chat message writes. Only a missing file (or
    // one that cannot be opened so) takes the way that makes the folder and the file.
    if (auto existing = sqlite::open_store(common::stores::kApplication, path_, sqlite::Open::ReadWrite)) {
      (void)existing->ensure_schema("PRAGMA journal_mode=WAL");
      return std::optional<Connection>(std::move(*existing));
    }
    Path parent = path_.parent_path();
    if (parent.empty()) parent = ".";
    // The application's data folders are private to the user.
    if (!tovira::platform::fs::create_dir_all(parent, 0700)) return store_error();
    auto conn = sqlite::open_store(common::stores::kApplication, path_, sqlite::Open::ReadWriteCreate);
    if (!conn) return store_error();
    // Every admitted chat message writes a few small transactions; with a write-ahead log
    // each commit is one flush of the log instead of the journal's four. Once set, the mode
    // stays with the file; a switch that has to wait is tried again by the next write.
    tovira::platform::discard(conn->ensure_schema("PRAGMA journal_mode=WAL"));
    return std::optional<Connection>(std::move(*conn));
  }
  std::error_code ec;
  bool exists = std::filesystem::exists(path_, ec);
  if (ec) return store_error();
  if (!exists) return std::optional<Connection>();
  auto conn = sqlite::open_store(common::stores::kApplication, path_, sqlite::Open::ReadOnly);
  if (!conn) return store_error();
  return std::optional<Connection>(std::move(*conn));
}

WriteTx::WriteTx() = default;
WriteTx::WriteTx(WriteTx&&) noexcept = default;
WriteTx::~WriteTx() {
  tx_.reset();  // rolls back unless committed, before the connection closes
}

Result<void> WriteTx::commit() {
  if (!tx_ || !tx_->commit()) return store_error();
  if (committed_) std::exchange(committed_, nullptr)();
  return {};
}

ReadTx::ReadTx() = default;
ReadTx::ReadTx(ReadTx&&) noexcept = default;
ReadTx::~ReadTx() { tx_.reset(); }

Result<WriteTx> Store::begin_write(bool create) const {
  WriteTx out;
  if (create) {
    auto opened = TRY(open(true));
    out.conn_ = std::make_unique<Connection>(std::move(*opened));
  } else {
    // Opened for writing without SQLite's create flag: a missing file stays missing.
    auto existing = sqlite::open_store(common::stores::kApplication, path_, sqlite::Open::ReadWrite);
    if (!existing) return store_error();
    (void)existing->ensure_schema("PRAGMA journal_mode=WAL");
    out.conn_ = std::make_unique<Connection>(std::move(*existing));
  }
  auto tx = sqlite::Transaction::begin(*out.conn_, sqlite::Begin::Immediate);
  if (!tx) return store_error();
  out.tx_ = std::make_unique<sqlite::Transaction>(std::move(*tx));
  // The schema steps change nothing on a file whose schema is as a committed write of this
  // process left it after running them; read inside this transaction, no other writer can
  // change it before the body runs. Every chat message writes a few transactions, and the
  // steps cost more than the writes themselves.
  // Legacy rows are data, and another writer may add them at any time: their adoption runs
  // every time.
  auto before = schema_mark(*out.conn_, path_);
  bool current = false;
  {
    std::lock_guard lock(shared_->schema_mutex);
    current = before && shared_->ensured == before;
  }
  if (!current) {
    // Whichever part of the program makes the plugins table first makes the same table.
    if (!out.conn_->exec(desktop_plugins::kPluginsSchema)) return store_error();
    TRY(plugin_configs::ensure_schema(*out.conn_));
    TRY(schema::ensure_tables(*out.conn_));
    if (auto after = schema_mark(*out.conn_, path_)) {
      out.committed_ = [shared = shared_, mark = *after] {
        std::lock_guard lock(shared->schema_mutex);
        shared->ensured = mark;
      };
    }
  }
  TRY(schema::adopt(*out.conn_));
  return out;
}

Result<std::optional<ReadTx>> Store::begin_read() const {
  auto opened = TRY(open(false));
  if (!opened) return std::optional<ReadTx>();
  ReadTx out;
  out.conn_ = std::make_unique<Connection>(std::move(*opened));
  auto tx = sqlite::Transaction::begin(*out.conn_, sqlite::Begin::Deferred);
  if (!tx) return store_error();
  out.tx_ = std::make_unique<sqlite::Transaction>(std::move(*tx));
  return std::optional<ReadTx>(std::move(out));
}

Result<ReadTx> Store::begin_read_existing() const {
  // Read-only, which never creates: a missing file is an open that failed.
  auto read = TRY(begin_read());
  if (!read) return store_error();
  return std::move(*read);
}

Result<void> Store::migrate_existing() const {
  std::error_code ec;
  bool exists = std::filesystem::exists(path_, ec);
  if (ec) return store_error();
  if (!exists) return {};
  {
    auto conn = sqlite::open_store(common::stores::kApplication, path_, sqlite::Open::ReadWrite);
    if (!conn) return store_error();
    auto query = [&](std::string_view sql) -> Result<bool> {
      auto st = conn->prepare(sql);
      if (!st) return store_error();
      auto row = st->step();
      if (!row || !*row) return store_error();
      return st->i64(0) != 0;
    };
    if (TRY(query("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='index' AND "
                  "name='idx_channel_binding_conn_key')")))
      return {};
    auto has = [&](std::string_view table) -> Result<bool> {
      auto found = desktop_plugins::has_table(*conn, table);
      if (!found) return store_error();
      return *found;
    };
    if (!TRY(has("plugins"))) return {};
    if (!TRY(has("plugin_configs")) && !TRY(has("channel_bindings"))) return {};
  }
  TRY(write([](Connection&) -> Result<bool> { return true; }));
  return {};
}

std::string Store::version() const {
  // A missing file has stamp 0 every time it is missing: no version then, so a route read
  // while the file came and went is never taken for the one there now.
  uint64_t stamp = sqlite::committed_stamp(path_);
  if (stamp == 0) return {};
  return std::to_string(stamp) + '\n' + credentials::key_version(path_);
}

void Store::stop() const {
  bool sending = false;
  {
    std::lock_guard lock(shared_->stop_mutex);
    shared_->stopping = true;
    sending = shared_->sending > 0;
  }
  shared_->stop_asked.cancel();
  if (!sending) token.cancel();
}

bool Store::stopping() const {
  std::lock_guard lock(shared_->stop_mutex);
  return shared_->stopping;
}

const CancellationToken& Store::stop_asked() const { return shared_->stop_asked; }

bool Store::settled() const { return !stopping() || token.is_cancelled(); }

Store::Sending::Sending(const Store& store) : shared_(store.shared_), token_(store.token) {
  std::lock_guard lock(shared_->stop_mutex);
  ++shared_->sending;
}

Store::Sending::Sending(Sending&&) noexcept = default;

Store::Sending::~Sending() {
  if (!shared_) return;
  bool last = false;
  {
    std::lock_guard lock(shared_->stop_mutex);
    last = --shared_->sending == 0 && shared_->stopping;
  }
  // The last answer on its way after a stop was asked for ends the runner.
  if (last) token_.cancel();
}

void Store::set_status(const std::string& connection_id, Json document) const {
  std::lock_guard lock(shared_->statuses_mutex);
  shared_->statuses.insert_or_assign(connection_id, std::move(document));
}

void Store::remove_status(const std::string& connection_id) const {
  std::lock_guard lock(shared_->statuses_mutex);
  shared_->statuses.erase(connection_id);
}

void Store::prune_statuses(std::string_view channel_id, const std::vector<std::string>& keep) const {
  std::lock_guard lock(shared_->statuses_mutex);
  for (auto it = shared_->statuses.begin(); it != shared_->statuses.end();) {
    auto kind = tovira::platform::json::get_str(it->second, "channelId");
    bool ours = kind && *kind == channel_id;
    bool kept = std::find(keep.begin(), keep.end(), it->first) != keep.end();
    if (ours && !kept)
      it = shared_->statuses.erase(it);
    else
      ++it;
  }
}

std::vector<Json> Store::statuses() const {
  std::lock_guard lock(shared_->statuses_mutex);
  std::vector<Json> out;
  out.reserve(shared_->statuses.size());
  for (const auto& [key, doc] : shared_->statuses) out.push_back(doc);
  return out;
}

std::shared_ptr<void> Store::login_slot(std::function<std::shared_ptr<void>()> make) const {
  std::lock_guard lock(shared_->logins_mutex);
  if (!shared_->logins) shared_->logins = make();
  return shared_->logins;
}

}  // namespace tovira_app_server::channels
