/*
 * Keeps the list of MCP servers in a file and turns it into connections for a session's turns.
 * Rows come from the file and the plugin database, or from a phone's selection; the enabled ones
 * are matched with slots of a shared pool, whose connections are then mounted. A write checks the
 * whole list, replaces the file and lets the pool drop what is no longer listed. Copies of a
 * Config share one state block with the locks, the pool and the cached file rows. Where both are
 * needed, the configuration lock is taken before the pool lock; the file lock covers only the
 * cached rows.
 */
#include "agent_server/mcp/config.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/secrets.hpp"
#include "agent_server/mcp/texts.hpp"
#include "agent_server/turn/mcp_mount.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/fs.hpp"

namespace tovira_app_server::mcp {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace pfs = tovira::platform::fs;
using tovira::platform::Result;

namespace {

std::vector<std::pair<std::string, Fingerprint>> ids_of(const Enabled& enabled) {
  std::vector<std::pair<std::string, Fingerprint>> out;
  for (const auto& [server, print] : enabled.servers) out.emplace_back(server.id, print);
  return out;
}

}  // namespace

// Moves the file only if nothing stands at the new place, so a newer file there is never
// overwritten. lstat looks at the name itself: a symbolic link, like a directory or a missing
// file, is left alone. Failures are not reported; the old file then stays where it was.
void move_old_file(const std::filesystem::path& old_place, const std::filesystem::path& file) {
  if (old_place == file) return;
  struct stat st {};
  if (::lstat(old_place.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::renameat2(AT_FDCWD, old_place.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) return;
  // A file system without the no-replace rename: a hard link refuses an existing name too.
  if (errno == EINVAL && ::link(old_place.c_str(), file.c_str()) == 0) ::unlink(old_place.c_str());
}

Config::Config(std::filesystem::path file, async::Runtime& rt, std::shared_ptr<BearerSource> oauth)
    : file_(std::move(file)), rt_(&rt), oauth_(std::move(oauth)), shared_(std::make_shared<Shared>()) {}

namespace {

// Device and inode tell a file renamed into place from the one before it, and size and times tell
// a change made in place. The change time is compared as well because a program can set the
// modification time back, but not the change time in the same way.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A file changed just before it was read may change again within the same tick of the
// file system's clock, unseen by its times: it is read again until its last change lies
// clearly before a read.
bool settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
  // The later of the two times counts. A change at 5.00 s seen at 5.05 s is 50,000,000 ns old and
  // not yet settled; at 5.20 s it is 200,000,000 ns old and is. A time ahead of the clock gives a
  // negative age, which is not settled either.
  long long latest = std::max(ns(st.st_mtim), ns(st.st_ctim));
  return ns(now) - latest > 100'000'000LL;
}

}  // namespace

// A missing file is an empty list, not an error, so a first start needs no file. The result is
// either all rows or one error; the rows themselves are not checked here beyond the outer layout.
Result<std::vector<Json>> Config::read() const {
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<Json>{};
    return std::unexpected(std::string(texts::kFileUnreadable));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxFileBytes)
    return std::unexpected(
        std::string(st.st_size > 0 && S_ISREG(st.st_mode) ? texts::kFileTooLarge : texts::kFileInvalid));
  // Unchanged since it was last read (every write renames a new file in its place): its
  // rows as they were, without reading and parsing it once per turn.
  {
    std::lock_guard lock(shared_->file_lock);
    // The layout is compared too, since the same bytes give different rows in each of the two
    // layouts.
    if (shared_->file_rows && shared_->file_cli == cli_format_ && same_file(shared_->file_stat, st))
      return *shared_->file_rows;
  }
  // O_NOFOLLOW refuses a symbolic link put in place after the lstat above.
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string(texts::kFileUnreadable));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return std::unexpected(std::string(texts::kFileUnreadable));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(std::string(texts::kFileUnreadable));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size seen by lstat may be out of date by now, so the limit is applied again to what is
    // really read.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(std::string(texts::kFileTooLarge));
    }
  }
  struct stat after {};
  // The rows may be cached only if the file was the same before and after the reading and its last
  // change is old enough. Otherwise they are still returned, but the next call reads the file
  // again.
  bool steady = ::fstat(fd, &after) == 0 && same_file(opened, after) && settled(after);
  ::close(fd);
  shared_->file_reads.fetch_add(1);
  // A key given twice in a row leaves its meaning open, so the whole file is refused.
  auto parsed = json::parse_strict(text);
  Result<std::vector<Json>> rows = std::vector<Json>{};
  if (cli_format_) {
    rows = parsed ? cli_rows(std::move(*parsed)) : std::unexpected(std::string(texts::kCliInvalid));
  } else if (!parsed || !parsed->is_array()) {
    rows = std::unexpected(std::string(texts::kRowInvalid));
  } else {
    for (auto& row : *parsed) rows->push_back(std::move(row));
  }
  // A failed parse is not cached, so the file is read again on the next call. The lock is held
  // only for storing: two callers may read at the same time, and the later one's rows stay.
  if (rows && steady) {
    std::lock_guard lock(shared_->file_lock);
    shared_->file_stat = after;
    shared_->file_cli = cli_format_;
    shared_->file_rows = *rows;
  }
  return rows;
}

// Turns the object of servers under "mcpServers" into rows of the file's own layout. A document
// that is no object, or has no such key or a null there, gives no rows; an entry that is no object
// fails the whole list. {"mcpServers":{"a":{"command":"x"}}} gives one row with command "x", id
// and label "a", transport "stdio" and enabled true.
Result<std::vector<Json>> cli_rows(Json document) {
  std::vector<Json> rows;
  if (!document.is_object()) return rows;
  auto servers = document.find("mcpServers");
  if (servers == document.end() || servers->is_null()) return rows;
  if (!servers->is_object()) return std::unexpected(std::string(texts::kRowInvalid));
  if (servers->size() > kMaxRows) return std::unexpected(std::string(texts::kTooManyServers));
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    if (!it.value().is_object()) return std::unexpected(std::string(texts::kRowInvalid));
    Json row = std::move(it.value());
    const std::string& name = it.key();
    const Json* url = json::get(row, "url");
    // A non-empty string in url makes the entry an HTTP server; an empty one or another type
    // leaves it stdio. A transport named in the entry itself is overwritten by this choice.
    bool http = url && url->is_string() && !url->get_ref<const std::string&>().empty();
    // Each replaces a key the entry already has where it stands, or comes after the rest.
    row["id"] = name;
    row["label"] = name;
    row["transport"] = http ? "http" : "stdio";
    if (!row.contains("enabled")) row["enabled"] = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<Json> Config::write(const Json& servers) {
  std::lock_guard lock(shared_->config_lock);
  return write_locked(servers);
}

// The caller must hold the configuration lock. Every check comes before the first change on disk,
// so a refused list leaves the old file as it was. The list is returned as it was given.
Result<Json> Config::write_locked(const Json& servers) {
  // A file in another client's layout is that client's: it is read, never rewritten.
  if (cli_format_) return std::unexpected(std::string(texts::kSaveFailed));
  if (!servers.is_array() || servers.size() > kMaxRows) return std::unexpected(std::string(texts::kListInvalid));
  std::string text = servers.dump(2);
  // The bound is strict because a newline is added below: a text one byte under the limit becomes
  // exactly the limit, which read() still accepts.
  if (text.size() >= kMaxFileBytes) return std::unexpected(std::string(texts::kFileTooLarge));
  std::set<std::string> ids;
  for (const Json& row : servers) {
    // Disabled rows are parsed as well, so one malformed row refuses the whole list, enabled or
    // not.
    auto parsed = Server::parse(row);
    if (!parsed) return std::unexpected(parsed.error());
    if (!ids.insert(parsed->id).second) return std::unexpected(std::string(texts::kIdDuplicate));
  }
  if (!file_.has_parent_path()) return std::unexpected(std::string(texts::kPathInvalid));
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return std::unexpected(std::string(texts::kDirectoryFailed));
  text += '\n';
  // Mode 0600 lets only the file's owner read it. The pool is brought into line only after the
  // write succeeded, so a failed write closes no connection.
  if (!pfs::write_atomic(file_, text, 0600)) return std::unexpected(std::string(texts::kWriteFailed));
  // A phone's turns mount the servers their sessions select, never the file's: every pooled
  // connection is a phone session's, kept or retired by that session's own next mount, so a
  // new file retires none of them (nor cancels a call running on one).
  if (!mobile_) reconcile_with(std::vector<Json>(servers.begin(), servers.end()));
  return servers;
}

// A source that fails leaves its message under its own name in the error map, and the rows of the
// other are still returned. The file's rows come first, the plugins' after them.
std::pair<std::vector<Json>, std::map<std::string, std::string>> Config::desktop_rows() const {
  std::map<std::string, std::string> errors;
  std::vector<Json> rows;
  if (auto file = read())
    rows = std::move(*file);
  else
    errors[texts::kSourceFile] = file.error().message;
  with_plugin_rows(rows, errors);
  return {std::move(rows), errors};
}

void Config::with_plugin_rows(std::vector<Json>& rows, std::map<std::string, std::string>& errors) const {
  // A failure of one source never hides the other's rows.
  if (!desktop_database_) return;
  // The servers alone: the page's listing and the skills' folders are not the mount's.
  if (auto servers = desktop_plugins::installed_servers(*desktop_database_))
    for (Json& row : *servers) rows.push_back(std::move(row));
  else
    errors[texts::kSourcePlugins] = servers.error().message;
}

void Config::reconcile() {
  // The plugins' rows are not a phone's either (see write_locked).
  if (mobile_) return;
  auto [rows, errors] = desktop_rows();
  retire_all_but(enabled_servers(rows));
}

// Takes the rows by value, since the plugins' rows are appended to them and must not reach the
// list that was written.
void Config::reconcile_with(std::vector<Json> file_rows) {
  // The plugins' servers are mounted beside the file's: a new file leaves their pooled
  // connections (and a call running on one) alone.
  std::map<std::string, std::string> errors;
  with_plugin_rows(file_rows, errors);
  retire_all_but(enabled_servers(file_rows));
}

void Config::retire_all_but(const Enabled& enabled) {
  std::lock_guard pool(shared_->pool_lock);
  shared_->pool.reconcile(ids_of(enabled));
}

void Config::close(const std::optional<std::string>& owner) {
  std::lock_guard pool(shared_->pool_lock);
  shared_->pool.close(owner);
}

// Works in two steps: a blocking job reads the rows and takes the pool's slots, then the
// connections are started from the coroutine. A server that fails is noted in the status by name
// while the others are still mounted. The result is null only when there is neither a slot nor an
// error.
async::Task<std::shared_ptr<turn::McpMounted>> Config::mount(std::string_view session_id, const Json& phone_context) {
  struct Gathered {
    std::vector<std::pair<Server, std::shared_ptr<reuse::Slot>>> slots;
    std::map<std::string, std::string> errors;
  };
  // The job owns copies of all it uses: it runs on another thread, and session_id and
  // phone_context only refer to the caller's data.
  auto gather = [shared = shared_, self = *this, owner = std::string(session_id),
                 selection = phone_context]() -> Gathered {
    Gathered g;
    // Held from reading the rows until the slots are taken, so no write can retire a server in
    // between.
    std::lock_guard lock(shared->config_lock);
    auto [rows, errors] = self.mobile_ ? self.mobile_->rows(selection) : self.desktop_rows();
    g.errors = std::move(errors);
    Enabled enabled = enabled_servers(rows);
    for (auto& [name, message] : enabled.errors) g.errors[name] = message;
    std::lock_guard pool(shared->pool_lock);
    // A phone's servers are the session's own: only its entries follow its selection.
    std::optional<std::string> scope;
    if (self.mobile_) scope = owner;
    shared->pool.reconcile_for(scope, ids_of(enabled));
    auto slots = shared->pool.slots(owner, enabled.servers);
    for (auto& [server, slot] : slots) {
      // Only the file keeps sealed values; a phone's arrive opened.
      auto open = self.mobile_ ? Result<Server>(server) : opened(server, self.path());
      if (!open) {
        g.errors[server.name()] = open.error().message;
        continue;
      }
      g.slots.emplace_back(std::move(*open), std::move(slot));
    }
    return g;
  };
  Gathered g = co_await rt_->spawn_blocking(std::move(gather));
  // Errors alone still give a mount, so that its status can show them.
  if (g.slots.empty() && g.errors.empty()) co_return nullptr;  // nothing configured
  auto mounted = std::make_shared<Mounted>(*rt_);
  mounted->status() = g.errors;
  std::vector<turn::ServerStart<std::shared_ptr<Connection>>> starts;
  for (const auto& [server, slot] : g.slots) {
    // Captured by value, as the start runs later and each one needs its own server and slot.
    auto acquire = [rt = rt_, server, slot, oauth = oauth_, reach = reach()]() {
      return slot->acquire(*rt, server, reach);
    };
    starts.push_back({server.name(), std::move(acquire), slot->token()});
  }
  auto slots = g.slots;
  // The index counts the starts, which were added in the order of g.slots; the copy keeps that
  // order, so slots[i] belongs to the i-th start. Leaving a server out of starts would pair
  // connections with the wrong slots.
  std::function<void(std::size_t, std::shared_ptr<Connection>)> keep = [mounted, slots](std::size_t i,
                                                                                        std::shared_ptr<Connection> c) {
    mounted->add(slots[i].first, slots[i].second, std::move(c));
  };
  co_await turn::start_servers<std::shared_ptr<Connection>>(
      *rt_, std::move(starts), async::deadline_after(turn::kMcpMountDeadline), std::move(keep), mounted->status());
  // Comes after the starts, so that the connections they added are part of the refresh.
  co_await mounted->refresh();
  co_return mounted;
}

// The quick way to a mount, without waiting or starting a connection. nullopt means the caller has
// to use mount(); a null pointer inside the optional means nothing is configured. One missing
// connection among several is enough for nullopt, since a mount is never given in part.
std::optional<std::shared_ptr<turn::McpMounted>> Config::mount_pooled(std::string_view session_id,
                                                                      const Json& phone_context) {
  const std::string owner(session_id);
  std::lock_guard lock(shared_->config_lock);
  auto [rows, errors] = mobile_ ? mobile_->rows(phone_context) : desktop_rows();
  Enabled enabled = enabled_servers(rows);
  for (auto& [name, message] : enabled.errors) errors[name] = message;
  std::optional<std::vector<std::shared_ptr<reuse::Slot>>> peeked;
  {
    std::lock_guard pool(shared_->pool_lock);
    peeked = shared_->pool.peek(owner, enabled.servers);
  }
  if (!peeked) return std::nullopt;
  // Every one open and listed recently enough: the mount would start nothing and refresh
  // nothing. Tested outside the pool lock, which a connection's own checks never need.
  std::vector<std::shared_ptr<Connection>> live;
  for (const auto& slot : *peeked) {
    auto connection = slot->live();
    if (!connection || connection->needs_refresh()) return std::nullopt;
    live.push_back(std::move(connection));
  }
  std::vector<std::pair<Server, std::shared_ptr<reuse::Slot>>> slots;
  {
    // Only now, with all connections known to be live, is the pool changed. An early return above
    // leaves it as it was.
    std::lock_guard pool(shared_->pool_lock);
    std::optional<std::string> scope;
    if (mobile_) scope = owner;
    shared_->pool.reconcile_for(scope, ids_of(enabled));
    slots = shared_->pool.slots(owner, enabled.servers);
  }
  // The pool lock was let go after the peek, and close() needs no configuration lock, so a slot
  // may have been replaced meanwhile. live[i] came from the peeked slot and must not be bound to
  // another one.
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].second != (*peeked)[i]) return std::nullopt;
  if (slots.empty() && errors.empty()) return std::shared_ptr<turn::McpMounted>();  // nothing configured
  auto mounted = std::make_shared<Mounted>(*rt_);
  mounted->status() = std::move(errors);
  for (std::size_t i = 0; i < slots.size(); ++i) mounted->add(slots[i].first, slots[i].second, live[i]);
  return mounted;
}

// Tests one row by opening a connection of its own, outside the pool. Failures are part of the
// report and not thrown: {"ok":false,"error":...} or {"ok":true,"tools":[...]}, both with
// durationMs.
async::Task<Json> Config::probe(Json row) {
  auto started = std::chrono::steady_clock::now();
  Json report = Json::object();
  auto finish = [&](Json r) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    r["durationMs"] = static_cast<std::int64_t>(ms.count());
    return r;
  };
  auto server = Server::parse(row);
  // Sealed values are opened before connecting. This has to come before the local variable named
  // opened below, which hides the function.
  if (server) server = opened(std::move(*server), file_);
  if (!server) {
    report["ok"] = false;
    report["error"] = server.error().message;
    co_return finish(std::move(report));
  }
  auto opened = co_await Connection::open(*rt_, *server, reach());
  if (!opened) {
    report["ok"] = false;
    report["error"] = opened.error().message;
    co_return finish(std::move(report));
  }
  const Redactor& r = (*opened)->redactor();
  Json tools = Json::array();
  for (const Json& tool : (*opened)->catalog().second) {
    std::string name(json::get_str(tool, "name").value_or(""));
    // A name is listed exactly as it stands or the tool is left out; a description is passed
    // through the redactor instead, and a missing one becomes null.
    if (r.touches(name)) continue;
    Json entry = Json::object();
    entry["name"] = name;
    auto description = json::get_str(tool, "description");
    entry["description"] = description ? Json(r.text(*description)) : Json();
    // The binding needs a slot, so an empty one is made for it. Asking a MountedTool keeps the
    // read-only answer the same as for a mounted tool.
    MountedTool view(Binding{server->id, server->name(), std::make_shared<reuse::Slot>(), *opened}, tool, 0);
    entry["readOnly"] = view.read_only();
    tools.push_back(std::move(entry));
  }
  report["ok"] = true;
  report["tools"] = std::move(tools);
  co_return finish(std::move(report));
}

// The phone's counterpart of probe(): the saved entry is read and validated, then rebuilt as an
// HTTP row and connected to. No sealed values are opened, as a phone's are plain already.
// Validation errors are passed on, while a failed parse or connection gives one fixed text without
// its cause.
async::Task<Json> Config::mobile_probe(Json entry) {
  auto started = std::chrono::steady_clock::now();
  auto finish = [&](Json r) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    r["durationMs"] = static_cast<std::int64_t>(ms.count());
    return r;
  };
  auto failed = [&](std::string message) {
    Json r = Json::object();
    r["ok"] = false;
    r["error"] = std::move(message);
    return finish(std::move(r));
  };
  auto saved = mobile::Saved::read(entry);
  if (!saved) co_return failed(mobile::texts::kInvalid);
  // validate() consumes the saved entry, so from here on only valid may be used.
  auto valid = std::move(*saved).validate();
  if (!valid) co_return failed(valid.error().message);
  // The entry is tested as the enabled server it would be, whatever its own `enabled`.
  Json headers = Json::object();
  for (auto& [name, value] : valid->headers) headers[name] = value;
  Json row = Json::object();
  row["id"] = valid->id;
  row["label"] = "";
  row["transport"] = "http";
  row["enabled"] = true;
  row["url"] = valid->url;
  row["headers"] = std::move(headers);
  auto server = Server::parse(row);
  if (!server) co_return failed(mobile::texts::kProbeFailed);
  auto opened = co_await Connection::open(*rt_, *server, reach());
  if (!opened) co_return failed(mobile::texts::kProbeFailed);
  const Redactor& r = (*opened)->redactor();
  Json tools = Json::array();
  for (const Json& tool : (*opened)->catalog().second) {
    std::string name(json::get_str(tool, "name").value_or(""));
    if (r.touches(name)) continue;
    Json item = Json::object();
    item["name"] = name;
    auto description = json::get_str(tool, "description");
    item["description"] = description ? Json(r.text(*description)) : Json();
    MountedTool view(Binding{server->id, server->name(), std::make_shared<reuse::Slot>(), *opened}, tool, 0);
    item["readOnly"] = view.read_only();
    tools.push_back(std::move(item));
  }
  Json report = Json::object();
  report["ok"] = true;
  report["tools"] = std::move(tools);
  co_return finish(std::move(report));
}

}  // namespace tovira_app_server::mcp
