// Configuration cards: the model proposes a settings change with `app_configure` (or lists
// items with `app_config_list`); the proposal becomes an editable card sent to the page as
// "appConfig/request", and only a card the user confirms with "configuration/respond" is
// applied. This module builds the cards, checks and applies the answers, and gives the
// model its receipt. The schedule card is built here; the categories of the other
// subsystems join through their own card modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/host_request/requests.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::app_config {

using Json = tovira::platform::json::Json;

inline constexpr int64_t kCardLifetimeMs = 1'740'000;
inline constexpr std::chrono::seconds kCardWait{1740};

// The schedule store as the cards use it; the schedule subsystem provides it.
class Schedules {
 public:
  virtual ~Schedules() = default;
  // The task views in the store's order.
  virtual tovira::platform::Result<Json> list() const = 0;
  // Creates (id null) or updates a task; the saved task's view.
  virtual tovira::platform::Result<Json> save(const Json& task) const = 0;
  // Whether the task was found.
  virtual tovira::platform::Result<bool> toggle(std::string_view id, bool enabled) const = 0;
  virtual tovira::platform::Result<bool> remove(std::string_view id) const = 0;
};

// The MCP configuration as the cards use it; the MCP subsystem provides it.
class McpServers {
 public:
  virtual ~McpServers() = default;
  // Blocking: the stored rows in file order.
  virtual tovira::platform::Result<std::vector<Json>> read() const = 0;
  // A connection test of a row outside any turn: connect and list the tools.
  virtual tovira::platform::async::Task<bool> probe(Json row) const = 0;
  // Blocking: under the configuration lock re-reads the rows, runs `check`, and replaces the
  // row `id` (which must still equal `stored`), appends `row` when there was none, or
  // removes it when `row` is none; the enabled row's server name must be its own.
  virtual tovira::platform::Result<void> edit(const std::string& id, const std::optional<Json>& stored,
                                              const std::optional<Json>& row,
                                              const std::function<tovira::platform::Result<void>()>& check) const = 0;
  // Starts a browser sign-in: the "mcp/oauth/login" result (with `authorizationUrl`).
  virtual tovira::platform::async::Task<tovira::platform::Result<Json>> login(Json request) const = 0;
  virtual void cancel_login(const std::string& url) const = 0;
};

// Opens an address in the user's browser without waiting for it.
using BrowserOpener = std::function<tovira::platform::Result<void>(const std::string& url)>;

// The agent server's own plugin requests as the plugin cards run them (the listing, a
// plugin's settings form, installing, switching and removing a plugin), and the write of a
// confirmed card's settings; the runtime provides it over its plugin store. Each answers
// what the page's request of the same name answers, or its error text.
class PluginRequests {
 public:
  virtual ~PluginRequests() = default;
  virtual tovira::platform::Result<Json> list() const = 0;
  virtual tovira::platform::Result<Json> config(std::string_view uuid, std::string_view connection_id) const = 0;
  virtual tovira::platform::Result<Json> install(std::string_view path) const = 0;
  virtual tovira::platform::Result<Json> toggle(std::string_view uuid, bool enabled) const = 0;
  virtual tovira::platform::Result<Json> remove(std::string_view uuid) const = 0;
  // All the pairs stored or none.
  virtual tovira::platform::Result<void> save_fields(
      std::string_view uuid, std::string_view connection_id,
      const std::vector<std::pair<std::string, std::string>>& pairs) const = 0;
  // A confirmed e-mail card's settings ({uuid, changes}), written through the e-mail plugin.
  virtual tovira::platform::Result<void> save_mail(const Json& params) const;
  // The stored e-mail account's connection test: whether it passed; when it did and
  // `persist` holds, the e-mail plugin is switched on. Blocking, at most the test's limit.
  virtual tovira::platform::Result<bool> test_mail(std::string_view uuid, bool persist) const;
};

using Registry = host_request::Requests<std::string>;

// What the cards need of the runtime: its registry of cards, the schedule store, the
// check that a card's turn is still the active one, and the clock.
struct Cards {
  Registry registry;
  std::shared_ptr<const Schedules> schedules;
  std::shared_ptr<const PluginRequests> plugins;
  std::optional<std::filesystem::path> database;
  std::shared_ptr<const McpServers> mcp;  // none: the runtime has no MCP configuration
  BrowserOpener open_browser;             // none: the host cannot open one
  std::function<bool(std::string_view session_id, std::string_view turn_id)> active_turn;
  const tovira::platform::time::Clock* clock = &tovira::platform::time::system_clock();
  std::chrono::seconds wait = kCardWait;  // how long a tool call waits for the answer
};

// The two tool definitions; `all_categories` gives every category, otherwise "schedule",
// "plugin" with the plugin requests and "search" with a search engine store.
Json definitions(bool all_categories, bool plugins = false, bool search = false);
tovira::platform::Result<std::string> list(const Schedules* schedules,
                                           const std::optional<std::filesystem::path>& database,
                                           std::string_view arguments, const PluginRequests* plugins = nullptr,
                                           const McpServers* mcp = nullptr);
tovira::platform::Result<Json> prepare(const Schedules* schedules, const std::optional<std::filesystem::path>& database,
                                       std::string_view arguments, std::string_view session_id,
                                       std::string_view turn_id, int64_t now_ms,
                                       const PluginRequests* plugins = nullptr, const McpServers* mcp = nullptr);

namespace plugin_card {
// The installed plugins for app_config_list; with `email` only the e-mail plugin.
tovira::platform::Result<std::string> list(const PluginRequests& plugins, bool email);
tovira::platform::Result<Json> prepare(const PluginRequests& plugins, std::string_view category,
                                       std::string_view operation, const std::optional<std::string>& target,
                                       const Json& values, std::string_view session_id, std::string_view turn_id,
                                       int64_t now_ms);
// The confirmed card's (key, value) pairs, checked against its fields.
tovira::platform::Result<std::vector<std::pair<std::string, std::string>>> form(const Json& card, const Json& answer);
// Carries out a confirmed card.
tovira::platform::Result<void> apply(const Cards& cards, const Json& card, const Json& answer);
// The answer of a pending plugin or e-mail card: the text for the page, or the failure.
tovira::platform::Result<std::string> respond(const Cards& cards, std::string_view id, const Json& answer);
}  // namespace plugin_card

tovira::platform::Result<void> validate_card(const Json& card, const Cards& cards);
// The answer of a schedule card: the text for the page, or the failure.
tovira::platform::Result<std::string> respond(const Cards& cards, const Json& params);
// Whether the pending card of this answer is an MCP card, answered by `respond_mcp`.
bool is_mcp_answer(const Cards& cards, const Json& params);
// The answer of an MCP card; its connection test and sign-in are awaited.
tovira::platform::async::Task<tovira::platform::Result<std::string>> respond_mcp(
    std::shared_ptr<const Cards> cards, Json params, tovira::platform::async::Runtime* executor);
// The text the model reads for a delivered text.
std::string receipt(std::string_view delivered);

}  // namespace tovira_app_server::app_config
