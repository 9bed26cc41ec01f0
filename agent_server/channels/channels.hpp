// The chat channels' store: the application database's six channel tables (connections,
// chat bindings and the transports' offsets, cursors and receipts) beside the plugin
// store's `plugins` and `plugin_configs`, and the in-memory state the channel runner
// shares (worker status map, the runner's cancellation token, the WeChat login registry).
// Also the five built-in channel plugins (bundles) and the connections of each.
//
// Every operation answers a value or one user-facing sentence; database failures all read
// texts::kStoreError. The database is opened per operation: a write runs inside
// "BEGIN IMMEDIATE" after the idempotent schema steps, a read never creates anything and
// reads a missing file or table as empty.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/async/cancel.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels {

using Json = nlohmann::ordered_json;
using Path = std::filesystem::path;
using Connection = tovira::platform::sqlite::Connection;
using CancellationToken = tovira::platform::async::CancellationToken;

// ---- Bundles ----

// One built-in channel plugin: its fixed uuid and parsed manifest.
class Bundle {
 public:
  Bundle(std::string_view uuid, std::string_view manifest_text);
  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  std::string_view uuid() const { return uuid_; }
  const Json& manifest() const { return *manifest_; }
  // The manifest's "name" and "id".
  std::string name() const;
  std::string plugin_id() const;
  // "contributes" → "channels" → first → "id": "telegram", "wechat", ...
  std::string channel() const;

 private:
  std::string_view uuid_;
  std::unique_ptr<Json> manifest_;
};

// The five bundles in their fixed order (dingtalk, feishu, telegram, wechat, wecom), built
// once on first use.
const std::vector<const Bundle*>& BUNDLES();

// What a bundle is in the database now.
struct ResolvedPlugin {
  std::string uuid;  // the `plugins` row's uuid, or the bundle uuid when not installed
  const Bundle* bundle = nullptr;
  bool enabled = false;
  bool installed = false;
};

// One connection (bot account) of a channel plugin.
struct Account {
  std::string uuid;  // "k" + 32 lower-case hex digits
  std::string name;
  std::string plugin_uuid;
  friend bool operator==(const Account&, const Account&) = default;
};

// The current UTC time as every channel write stores it: RFC 3339, "+00:00", fractional
// seconds only when not zero.
std::string now();

tovira::platform::Result<ResolvedPlugin> resolve(Connection* conn, const Bundle& bundle);
// The built-in bundle the plugin uuid resolves to now; none for any other uuid.
tovira::platform::Result<std::optional<ResolvedPlugin>> lookup(Connection* conn, std::string_view plugin_uuid);
tovira::platform::Result<std::optional<Account>> account(Connection& conn, std::string_view connection_uuid);
tovira::platform::Result<std::vector<Account>> accounts(Connection& conn, std::string_view plugin_uuid);
// The connection, which must belong to the plugin; texts::kNotFound otherwise.
tovira::platform::Result<Account> account_for(Connection& conn, const ResolvedPlugin& plugin,
                                              std::string_view connection_uuid);
tovira::platform::Result<Account> read_account(const tovira::platform::sqlite::Statement& row);
// 1 to 200 characters, no control character; not trimmed here.
tovira::platform::Result<void> validate_name(std::string_view name);
tovira::platform::Result<Account> create_account(Connection& conn, std::string_view plugin_uuid, std::string_view name);
// Installs the bundle's `plugins` row (disabled) when it has none.
tovira::platform::Result<void> persist_plugin(const Path& database, Connection& conn, const ResolvedPlugin& plugin);
// The name of a new connection when none is given: the bundle's name without a trailing
// "连接器", a blank and the connection count plus one.
std::string default_name(const Bundle& bundle, std::size_t existing);
// The bundle's name without a trailing "连接器", trimmed.
std::string base_name(const Bundle& bundle);

// ---- The store ----

namespace bindings {
struct Route;
struct Seen;
}  // namespace bindings

// A write transaction over a freshly opened connection; rolls back when dropped uncommitted.
class WriteTx {
 public:
  WriteTx(WriteTx&&) noexcept;
  ~WriteTx();
  Connection& conn() { return *conn_; }
  tovira::platform::Result<void> commit();

 private:
  friend class Store;
  WriteTx();
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<tovira::platform::sqlite::Transaction> tx_;
  std::function<void()> committed_;  // run once the commit succeeded
};

// A read snapshot: one deferred transaction, rolled back when dropped.
class ReadTx {
 public:
  ReadTx(ReadTx&&) noexcept;
  ~ReadTx();
  Connection& conn() { return *conn_; }

 private:
  friend class Store;
  ReadTx();
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<tovira::platform::sqlite::Transaction> tx_;
};

class Store {
  struct Shared;

 public:
  explicit Store(Path database);

  const Path& path() const { return path_; }
  // The channel runner's token: cancelling it ends every supervisor and, through child
  // tokens, every worker. Shared by copies.
  CancellationToken token;

  // ---- An orderly stop ----
  // Asks the deliveries to stop: from now on they start no turn and send no further piece,
  // and the token is cancelled once no answer is on its way to a chat (at once when none
  // is), so a piece already leaving arrives and is recorded rather than cut off in doubt.
  void stop() const;
  bool stopping() const;
  // Cancelled once a stop is asked for: ends the waits that would otherwise hold it up.
  const CancellationToken& stop_asked() const;
  // Not waiting for an answer on its way: never asked to stop, or its token cancelled.
  bool settled() const;
  // Held by a delivery while it sends an answer's pieces; taken before it looks at
  // `stopping`, so a stop either sees it or is seen by it.
  class Sending {
   public:
    Sending(Sending&&) noexcept;
    Sending& operator=(Sending&&) = delete;
    ~Sending();

   private:
    friend class Store;
    explicit Sending(const Store& store);
    std::shared_ptr<Shared> shared_;
    CancellationToken token_;
  };
  Sending sending() const { return Sending(*this); }

  // Opens for one operation: `create` makes the folder and the file; without it a missing
  // file is none. Busy timeout 5 s.
  tovira::platform::Result<std::optional<Connection>> open(bool create) const;
  // `create`: a missing file is made (with its folder); without it a missing file fails as
  // one that cannot be opened.
  tovira::platform::Result<WriteTx> begin_write(bool create = true) const;
  // None when there is no database file.
  tovira::platform::Result<std::optional<ReadTx>> begin_read() const;
  // The snapshot of a store that has to be there, as it is for whatever a running worker
  // reads: a missing file fails as one that cannot be opened. A file moved away for a moment
  // is no store without chats, so nothing is dropped or stopped for it.
  tovira::platform::Result<ReadTx> begin_read_existing() const;

  // Runs `body(conn)` (answering Msg<T>) inside the write transaction and commits.
  template <typename F>
  auto write(F&& body) const -> std::invoke_result_t<F, Connection&> {
    return write_as(true, std::forward<F>(body));
  }
  // The same on a store that has to be there: a running worker's writes never make an empty
  // database where the real one was moved away for a moment.
  template <typename F>
  auto write_existing(F&& body) const -> std::invoke_result_t<F, Connection&> {
    return write_as(false, std::forward<F>(body));
  }

  // Brings an older database to the current schema at start-up; a fresh one is left absent.
  tovira::platform::Result<void> migrate_existing() const;

  // ---- Worker status map (key: connection uuid) ----
  void set_status(const std::string& connection_id, Json document) const;
  void remove_status(const std::string& connection_id) const;
  // Removes the entries of `channel_id` whose key is not in `keep`.
  void prune_statuses(std::string_view channel_id, const std::vector<std::string>& keep) const;
  // Every document in ascending key order.
  std::vector<Json> statuses() const;

  // The WeChat login registry, made on first use and shared by copies of the store.
  template <typename T>
  std::shared_ptr<T> logins() const {
    return std::static_pointer_cast<T>(login_slot([] { return std::shared_ptr<void>(std::make_shared<T>()); }));
  }

  // What is committed to the store and the key file its sealed values open with, as a text:
  // two equal versions mean nothing was committed to the store in between, by any connection
  // of any process, and the same key file is there. Empty, which equals no version taken,
  // while the file is missing.
  std::string version() const;

  // ---- Bindings (bindings.cpp) ----
  // Binds the chat of `route` to the session while the route read now equals `route`. `seen`:
  // the route as the caller last read it; while the store is at that version, it is the
  // route read now.
  tovira::platform::Result<bool> attach_session(const bindings::Route& route, std::string_view session_id,
                                                const bindings::Seen* seen = nullptr) const;

  // ---- Page requests (requests.cpp) ----
  // Whether the plugin uuid is one of the channel plugins' now (the router asks before it
  // checks a plugin request's other parameters).
  tovira::platform::Result<bool> owns(std::string_view plugin_uuid) const;
  tovira::platform::Result<std::vector<Json>> views() const;
  tovira::platform::Result<Json> view_account(Connection& conn, const ResolvedPlugin& plugin,
                                              const Account& account) const;
  // None: not a channel plugin (declined).
  tovira::platform::Result<std::optional<Json>> fields(std::string_view plugin_uuid,
                                                       std::string_view connection_uuid) const;
  tovira::platform::Result<bool> toggle(std::string_view plugin_uuid, bool enabled) const;
  tovira::platform::Result<bool> set_many(std::string_view plugin_uuid, std::string_view connection_uuid,
                                          const std::vector<std::pair<std::string, std::string>>& entries) const;
  // The "channel/…" requests of the page, each reading its own params.
  tovira::platform::Result<Json> status_view() const;                          // {"channels": [worker statuses]}
  tovira::platform::Result<Json> bindings_view() const;                        // {"bindings": [chats seen]}
  tovira::platform::Result<Json> authorize(const Json& params) const;          // {}
  tovira::platform::Result<Json> revoke(const Json& params) const;             // {}
  tovira::platform::Result<Json> create_connection(const Json& params) const;  // the new connection's view
  tovira::platform::Result<Json> rename_connection(const Json& params) const;  // {}
  tovira::platform::Result<Json> delete_connection(const Json& params) const;  // {}

 private:
  template <typename F>
  auto write_as(bool create, F&& body) const -> std::invoke_result_t<F, Connection&> {
    auto tx = TRY(begin_write(create));
    auto value = std::forward<F>(body)(tx.conn());
    if (!value) return value;
    TRY(tx.commit());
    return value;
  }
  std::shared_ptr<void> login_slot(std::function<std::shared_ptr<void>()> make) const;
  Path path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovira_app_server::channels
