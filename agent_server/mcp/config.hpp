// The MCP configuration: the server rows in mcp-servers.json (read whole on every use,
// written atomically under the configuration lock, each write followed by retiring the
// pooled connections whose row changed), the reuse pool shared by every turn, and the
// mount of a turn's servers. Lock order: the configuration lock, then the pool lock, then
// a slot's; none is held across a wait.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/mcp/bearer.hpp"
#include "agent_server/mcp/mobile.hpp"
#include "agent_server/mcp/pool.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp {

inline constexpr const char* kFileName = "mcp-servers.json";
inline constexpr std::size_t kMaxFileBytes = 524288;
inline constexpr std::size_t kMaxRows = 64;

// An earlier version kept the server file in the agent home: a regular file found at
// `old_place` moves to `file` once, renamed without replacing, so a file already at `file`
// wins and neither is lost. Anything else at `old_place` (a link, a directory) stays.
void move_old_file(const std::filesystem::path& old_place, const std::filesystem::path& file);

// The rows of a document in the command-line layout: each member of its "mcpServers" object
// (at most 64) a row with `id` and `label` its name, `transport` by whether it has a `url`,
// and `enabled` true unless it says otherwise.
tovira::platform::Result<std::vector<Json>> cli_rows(Json document);

class Config : public turn::McpConfig {
 public:
  Config(std::filesystem::path file, tovira::platform::async::Runtime& rt, std::shared_ptr<BearerSource> oauth = {});

  // The rows of the file in file order; a missing file is an empty list.
  tovira::platform::Result<std::vector<Json>> read() const;
  // Reads the file in the layout of command-line MCP clients ({"mcpServers": {name: server}},
  // each entry made a row named after it) instead of as a list of rows; such a file is
  // never written. Off when the handle is made.
  void set_cli_format(bool on) { cli_format_ = on; }
  bool cli_format() const { return cli_format_; }
  // Replaces the whole list; the result is the list as written.
  tovira::platform::Result<Json> write(const Json& servers);
  tovira::platform::Result<Json> write_locked(const Json& servers);
  // The rows a desktop turn may mount (the file's, then the enabled servers of active
  // plugins), and failures by source.
  std::pair<std::vector<Json>, std::map<std::string, std::string>> desktop_rows() const;
  // The application database whose installed plugins contribute rows.
  void set_desktop_database(std::optional<std::filesystem::path> database) { desktop_database_ = std::move(database); }
  // A paired phone's servers, saved in `database` (none: only those given inline), are
  // what the turns mount, each session's of its own, in place of the file's and the
  // plugins' rows; a write of the file then leaves the pool (all phone sessions') alone.
  void set_mobile(std::optional<std::filesystem::path> database) { mobile_.emplace(std::move(database)); }
  bool has_mobile() const { return mobile_.has_value(); }
  // CA certificates the connections trust besides the system's (tests only).
  void set_extra_ca_file(std::optional<std::filesystem::path> file) { extra_ca_file_ = std::move(file); }
  const std::optional<std::filesystem::path>& desktop_database() const { return desktop_database_; }
  // A change of the installed plugins (a toggle, a removal) under the configuration lock,
  // followed by retiring the pooled connections of the rows it changed or removed, whatever
  // the change answered (none where the turns mount a phone's servers).
  template <typename F>
  auto change_plugins(F&& change) {
    std::lock_guard lock(shared_->config_lock);
    auto answer = change();
    reconcile();
    return answer;
  }
  void reconcile();
  void close(const std::optional<std::string>& owner);

  tovira::platform::async::Task<std::shared_ptr<turn::McpMounted>> mount(std::string_view session_id,
                                                                         const Json& phone_context) override;
  std::optional<std::shared_ptr<turn::McpMounted>> mount_pooled(std::string_view session_id,
                                                                const Json& phone_context) override;
  // A configuration card's write: under the lock re-reads the rows and runs `check`; then the
  // row `id` must still equal `stored` (none: it must not exist yet), an enabled `row` must
  // not share its server name with another enabled row, and `row` replaces it, is appended,
  // or (none) removes it. The row's credentials are sealed before they are stored.
  tovira::platform::Result<void> edit_card_server(const std::string& id, const std::optional<Json>& stored,
                                                  const std::optional<Json>& row,
                                                  const std::function<tovira::platform::Result<void>()>& check);
  // A connection test of one row, outside any turn and the pool: {ok, tools | error, durationMs}.
  tovira::platform::async::Task<Json> probe(Json row);
  // The same test of a phone-side connection's parameters; a tool whose name holds one of
  // its secrets is left out, and every failure to open it reads the same.
  tovira::platform::async::Task<Json> mobile_probe(Json entry);

  const std::filesystem::path& path() const { return file_; }
  // How many times the file's bytes were read and parsed (tests and benches).
  std::size_t file_reads() const { return shared_->file_reads.load(); }
  tovira::platform::async::Runtime& runtime() const { return *rt_; }
  std::mutex& lock() { return shared_->config_lock; }
  // The pool, for tests and the runtime's close of a session.
  template <typename F>
  auto with_pool(F&& f) {
    std::lock_guard lock(shared_->pool_lock);
    return f(shared_->pool);
  }

 private:
  // Appends the enabled plugins' rows, or the failure to read them under "插件 MCP".
  void with_plugin_rows(std::vector<Json>& rows, std::map<std::string, std::string>& errors) const;
  // Reconciles the pool against rows just written to the file, with the plugins' rows.
  void reconcile_with(std::vector<Json> file_rows);
  void retire_all_but(const Enabled& enabled);

  struct Shared {
    std::mutex config_lock;
    std::mutex pool_lock;
    reuse::Pool pool;
    // The rows of the file as last read, with the file's identity and times then.
    std::mutex file_lock;
    struct stat file_stat {};
    bool file_cli = false;
    std::optional<std::vector<Json>> file_rows;
    std::atomic<std::size_t> file_reads{0};
  };
  Reach reach() const {
    Reach r(oauth_.get());
    r.extra_ca_file = extra_ca_file_;
    return r;
  }

  std::filesystem::path file_;
  bool cli_format_ = false;
  std::optional<std::filesystem::path> desktop_database_;
  std::optional<mobile::Mobile> mobile_;
  std::optional<std::filesystem::path> extra_ca_file_;
  tovira::platform::async::Runtime* rt_;
  std::shared_ptr<BearerSource> oauth_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovira_app_server::mcp
