#include "agent_server/computer/desktop.hpp"

#include "agent_server/computer/texts.hpp"
#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::computer {

namespace sqlite = tovira::platform::sqlite;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// The plugins table as every other writer of the plugin store makes it.
constexpr std::string_view kPluginsSchema = plugin_configs::kPluginsSchema;

constexpr const char* kRowQuery =
    "SELECT uuid,enabled FROM plugins WHERE source='builtin' AND plugin_id=?2\n             ORDER BY CASE uuid WHEN "
    "?1 THEN 0 ELSE 1 END,id LIMIT 1";

// The plugin settings database as every part of the plugin store opens it: read-only for
// readers (absent file or table: none), read-write with the settings table made or brought
// up to date for writers.
Result<std::optional<sqlite::Connection>> open_settings(const std::filesystem::path& path, bool write) {
  return plugin_configs::open(path, write);
}

Result<std::pair<std::string, bool>> read_row(sqlite::Connection& c) {
  auto fail = [] { return std::unexpected(std::string(texts::kPluginStore)); };
  auto s = c.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1)");
  if (!s || !s->bind_all("plugins")) return fail();
  auto has = s->step();
  if (!has || !*has) return fail();
  bool table = s->i64(0) != 0;
  s->reset();
  if (!table) return std::pair{std::string(texts::kPluginUuid), false};
  auto q = c.prepare(kRowQuery);
  if (!q || !q->bind_all(texts::kPluginUuid, texts::kPluginId)) return fail();
  auto row = q->step();
  if (!row) return fail();
  if (!*row) return std::pair{std::string(texts::kPluginUuid), false};
  auto uuid = q->get_text(0);
  if (!uuid) return fail();
  bool enabled = q->i64(1) != 0;
  return std::pair{std::move(*uuid), enabled};
}

}  // namespace

std::string plugin_manifest() {
  Json m = Json::object();
  m["schema_version"] = 1;
  m["id"] = texts::kPluginId;
  m["name"] = texts::kPluginName;
  m["version"] = "0.5.0";
  m["description"] = texts::kPluginDescription;
  m["author"] = "tovira";
  m["permissions"] = Json::array({"computer.control", "filesystem.write"});
  m["contributes"] =
      Json{{"tools", Json::array({Json{{"provider", "builtin:computer_use"}, {"names", Json::array({"computer"})}}})}};
  return m.dump(2) + "\n";
}

Desktop::Desktop(std::filesystem::path database, std::shared_ptr<const ComputerHost> host)
    : database_(std::move(database)), host_(std::move(host)) {}

Result<std::pair<std::string, bool>> Desktop::load() const {
  auto c = TRY(open_settings(database_, false));
  if (!c) return std::pair{std::string(texts::kPluginUuid), false};
  return read_row(*c);
}

Result<bool> Desktop::owns(std::string_view uuid) const {
  auto row = TRY(load());
  return row.first == uuid;
}

bool Desktop::enabled() const {
  if (control_state() != Control::Ready) return false;
  auto row = load();
  return row && row->second;
}

std::size_t Desktop::tool_count() const {
  return definitions(supports_capture(), supports_tree(), supports_elements(), supports_window_input(),
                     supports_background_input())
      .size();
}

Result<Json> Desktop::view() const {
  auto row = TRY(load());
  bool input = supports_window_input(), tree = supports_tree(), capture = supports_capture();
  const char* description = input               ? texts::kCardInput
                            : !tree && !capture ? texts::kCardListOnly
                            : tree && capture   ? texts::kCardTreeCapture
                            : tree              ? texts::kCardTree
                                                : texts::kCardCapture;
  Json permissions = input                 ? Json::array({"computer.observe", "computer.elements", "computer.input"})
                     : supports_elements() ? Json::array({"computer.observe", "computer.elements"})
                     : !tree && !capture   ? Json::array({"computer.listWindows"})
                     : tree                ? Json::array({"computer.observe"})
                                           : Json::array({"computer.listWindows", "computer.captureWindow"});
  Json out = Json::object();
  out["uuid"] = row.first;
  out["pluginId"] = texts::kPluginId;
  out["source"] = "builtin";
  out["name"] = texts::kPluginName;
  out["description"] = description;
  out["enabled"] = row.second;
  out["permissions"] = std::move(permissions);
  out["skills"] = 0;
  out["mcp"] = 0;
  out["tools"] = tool_count();
  out["channels"] = 0;
  out["connections"] = Json::array();
  out["missingConfig"] = Json::array();
  return out;
}

Result<void> Desktop::toggle(std::string_view uuid, bool enabled) const {
  auto opened = TRY(open_settings(database_, true));
  if (!opened) return std::unexpected(texts::kPluginStore);
  sqlite::Connection& c = *opened;
  if (!c.exec(kPluginsSchema) || !c.exec("BEGIN IMMEDIATE")) return std::unexpected(texts::kPluginStore);
  auto body = [&]() -> Result<void> {
    auto row = TRY(read_row(c));
    if (row.first != uuid) return std::unexpected(texts::kNoPlugin);
    std::string manifest = plugin_manifest();
    auto parsed = json::parse(manifest);
    std::string dir = install_dir(database_).string();
    if (!parsed) return std::unexpected(texts::kPluginStore);
    auto description = json::get_str(*parsed, "description");
    auto version = json::get_str(*parsed, "version");
    std::string now = plugin_configs::now_text();
    auto s = c.prepare(
        "INSERT INTO plugins(uuid,plugin_id,source,name,description,version,install_dir,manifest,enabled,created_at,"
        "updated_at)\n             VALUES(?1,?2,'builtin','Computer Use',?3,?4,?5,?6,?7,?8,?8)\n             ON "
        "CONFLICT(uuid) DO UPDATE SET enabled=excluded.enabled,updated_at=excluded.updated_at");
    if (!s) return std::unexpected(texts::kPluginStore);
    std::optional<std::string> d = description ? std::optional<std::string>(*description) : std::nullopt;
    std::optional<std::string> v = version ? std::optional<std::string>(*version) : std::nullopt;
    if (!s->bind_all(std::string(uuid), texts::kPluginId, d, v, dir, manifest, enabled, now) || !s->run())
      return std::unexpected(texts::kPluginStore);
    s->reset();
    if (!c.exec("COMMIT")) return std::unexpected(texts::kPluginStore);
    return {};
  };
  auto r = body();
  // Refused, the transaction still ends with the connection.
  if (!r) tovira::platform::discard(c.exec("ROLLBACK"));
  return r;
}

Result<void> Desktop::control(std::string_view word) const {
  if (word == "stop") {
    control_->store(uint8_t(Control::Stopped));
  } else if (word == "pause") {
    uint8_t ready = uint8_t(Control::Ready);
    control_->compare_exchange_strong(ready, uint8_t(Control::Paused));
  } else if (word == "resume") {
    control_->store(uint8_t(Control::Ready));
  } else {
    return std::unexpected(texts::kBadControl);
  }
  return {};
}

tovira::platform::async::Task<Result<Json>> Desktop::observe(std::string session, Action action) const {
  if (!enabled()) co_return std::unexpected(std::string(texts::kDisabled));
  if (std::holds_alternative<action::Input>(action.kind) && !supports_window_input())
    co_return std::unexpected(std::string(texts::kNoWindowInput));
  if (auto* e = std::get_if<action::Element>(&action.kind)) {
    if (!supports_elements()) co_return std::unexpected(std::string(texts::kNoElements));
    bool background = std::holds_alternative<element::InsertText>(e->operation) ||
                      std::holds_alternative<element::Keys>(e->operation);
    if (background && !supports_background_input()) co_return std::unexpected(std::string(texts::kNoBackgroundInput));
  }
  if (std::holds_alternative<action::GetWindowState>(action.kind) && !supports_tree())
    co_return std::unexpected(std::string(texts::kNoTree));
  auto host = host_;
  bool acts = action.acts();
  auto result = co_await host->observe_in(std::move(session), std::move(action));
  if (!result) co_return result;
  // Input already delivered is not undone by switching off: the model is told it may have
  // taken effect, never that it was refused.
  if (!enabled()) co_return std::unexpected(std::string(acts ? texts::kDisabledMayHaveRun : texts::kDisabled));
  co_return result;
}

tovira::platform::async::Task<Result<std::string>> Desktop::capture(WindowQuery query) const {
  if (!enabled()) co_return std::unexpected(std::string(texts::kDisabled));
  auto host = host_;
  auto result = co_await host->capture(std::move(query));
  if (!result) co_return result;
  if (!enabled()) co_return std::unexpected(std::string(texts::kDisabled));
  co_return result;
}

tovira::platform::async::Task<std::optional<WindowFrame>> Desktop::window_bounds(uint32_t pid,
                                                                                 uint32_t window_id) const {
  auto host = host_;
  co_return co_await host->window_bounds(pid, window_id);
}

}  // namespace tovira_app_server::computer
