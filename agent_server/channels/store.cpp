// The store itself: opening the database per operation, the write transaction and the read
// snapshot, the start-up migration, and the shared in-memory state.
#include <map>
#include <mutex>
#include <system_error>

#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/schema.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::channels {

namespace sqlite = tovira::platform::sqlite;

namespace {
std::unexpected<std::string> store_error() { return std::unexpected(std::string(texts::kStoreError)); }
}  // namespace

struct Store::Shared {
  mutable std::mutex statuses_mutex;
  std::map<std::string, Json> statuses;
  std::mutex logins_mutex;
  std::shared_ptr<void> logins;
};

Store::Store(Path database) : path_(std::move(database)), shared_(std::make_shared<Shared>()) {}

Msg<std::optional<Connection>> Store::open(bool create) const {
  if (create) {
    Path parent = path_.parent_path();
    if (parent.empty()) parent = ".";
    // The application's data folders are private to the user.
    if (!tovira::platform::fs::create_dir_all(parent, 0700)) return store_error();
    auto conn = Connection::open(path_, sqlite::Open::ReadWriteCreate);
    if (!conn) return store_error();
    // Every admitted chat message writes a few small transactions; with a write-ahead log
    // each commit is one flush of the log instead of the journal's four. Once set, the mode
    // stays with the file; a switch that has to wait is tried again by the next write.
    (void)conn->ensure_schema("PRAGMA journal_mode=WAL");
    return std::optional<Connection>(std::move(*conn));
  }
  std::error_code ec;
  bool exists = std::filesystem::exists(path_, ec);
  if (ec) return store_error();
  if (!exists) return std::optional<Connection>();
  auto conn = Connection::open(path_, sqlite::Open::ReadOnly);
  if (!conn) return store_error();
  return std::optional<Connection>(std::move(*conn));
}

WriteTx::WriteTx() = default;
WriteTx::WriteTx(WriteTx&&) noexcept = default;
WriteTx::~WriteTx() {
  tx_.reset();  // rolls back unless committed, before the connection closes
}

Msg<void> WriteTx::commit() {
  if (!tx_ || !tx_->commit()) return store_error();
  return {};
}

ReadTx::ReadTx() = default;
ReadTx::ReadTx(ReadTx&&) noexcept = default;
ReadTx::~ReadTx() { tx_.reset(); }

Msg<WriteTx> Store::begin_write() const {
  auto opened = TRY(open(true));
  WriteTx out;
  out.conn_ = std::make_unique<Connection>(std::move(*opened));
  auto tx = sqlite::Transaction::begin(*out.conn_, sqlite::Begin::Immediate);
  if (!tx) return store_error();
  out.tx_ = std::make_unique<sqlite::Transaction>(std::move(*tx));
  // Whichever part of the program makes the plugins table first makes the same table.
  if (!out.conn_->exec(desktop_plugins::kPluginsSchema)) return store_error();
  TRY(plugin_configs::ensure_schema(*out.conn_));
  TRY(schema::ensure(*out.conn_));
  return out;
}

Msg<std::optional<ReadTx>> Store::begin_read() const {
  auto opened = TRY(open(false));
  if (!opened) return std::optional<ReadTx>();
  ReadTx out;
  out.conn_ = std::make_unique<Connection>(std::move(*opened));
  auto tx = sqlite::Transaction::begin(*out.conn_, sqlite::Begin::Deferred);
  if (!tx) return store_error();
  out.tx_ = std::make_unique<sqlite::Transaction>(std::move(*tx));
  return std::optional<ReadTx>(std::move(out));
}

Msg<void> Store::migrate_existing() const {
  std::error_code ec;
  bool exists = std::filesystem::exists(path_, ec);
  if (ec) return store_error();
  if (!exists) return {};
  {
    auto conn = Connection::open(path_, sqlite::Open::ReadWrite);
    if (!conn) return store_error();
    auto query = [&](std::string_view sql) -> Msg<bool> {
      auto st = conn->prepare(sql);
      if (!st) return store_error();
      auto row = st->step();
      if (!row || !*row) return store_error();
      return st->i64(0) != 0;
    };
    if (TRY(query("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='index' AND "
                  "name='idx_channel_binding_conn_key')")))
      return {};
    auto has = [&](std::string_view table) -> Msg<bool> {
      auto found = desktop_plugins::has_table(*conn, table);
      if (!found) return store_error();
      return *found;
    };
    if (!TRY(has("plugins"))) return {};
    if (!TRY(has("plugin_configs")) && !TRY(has("channel_bindings"))) return {};
  }
  TRY(write([](Connection&) -> Msg<bool> { return true; }));
  return {};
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
