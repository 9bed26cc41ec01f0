// The configuration cards of the runtime: the registry shared by every clone, the check
// that a card's turn is still the active one, and the page's answers.
#include "agent_server/app_config/app_config.hpp"
#include "agent_server/app_config/texts.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/oauth_manager.hpp"
#include "agent_server/mcp/oauth_requests.hpp"
#include "agent_server/providers/chatgpt_signin.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/mail/desktop.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;

namespace {

// The runtime's MCP configuration as the cards use it; the configuration appears once the
// runtime has its executor, so each use asks for it.
class CardServers final : public app_config::McpServers {
 public:
  using Configs = std::function<std::shared_ptr<mcp::Config>()>;
  using Managers = std::function<std::shared_ptr<mcp::oauth::Manager>()>;
  CardServers(Configs config, Managers oauth) : config_(std::move(config)), oauth_(std::move(oauth)) {}

  app_config::Msg<std::vector<Json>> read() const override {
    auto config = config_();
    if (!config) return std::unexpected(std::string(app_config::texts::kNoMcp));
    return config->read();
  }
  async::Task<bool> probe(Json row) const override {
    auto config = config_();
    if (!config) co_return false;
    Json report = co_await config->probe(std::move(row));
    const Json* ok = json::get(report, "ok");
    co_return ok && ok->is_boolean() && ok->get<bool>();
  }
  app_config::Msg<void> edit(const std::string& id, const std::optional<Json>& stored, const std::optional<Json>& row,
                             const std::function<app_config::Msg<void>()>& check) const override {
    auto config = config_();
    if (!config) return std::unexpected(std::string(app_config::texts::kNoMcp));
    return config->edit_card_server(id, stored, row, check);
  }
  async::Task<app_config::Msg<Json>> login(Json request) const override {
    auto config = config_();
    auto manager = oauth_();
    if (!config || !manager) co_return std::unexpected(std::string(app_config::texts::kNoMcp));
    mcp::oauth::SavedServer saved = [config](const std::string& key) -> mcp::oauth::Outcome<bool> {
      auto rows = config->read();
      if (!rows) return std::unexpected(rows.error());
      Json list = Json::array();
      for (auto& row : *rows) list.push_back(std::move(row));
      return mcp::oauth::has_oauth_row(list, key);
    };
    co_return co_await mcp::oauth::oauth_request(*manager, "mcp/oauth/login", std::move(request), std::move(saved));
  }
  void cancel_login(const std::string& url) const override {
    if (auto manager = oauth_()) manager->cancel(url);
  }

 private:
  Configs config_;
  Managers oauth_;
};

async::Task<Json> answer_mcp_card(std::shared_ptr<const app_config::Cards> cards, Json id, Json params,
                                  async::Runtime* executor) {
  auto answered = co_await app_config::respond_mcp(std::move(cards), std::move(params), executor);
  if (!answered) co_return failure(id, rpc::ErrorCode::InvalidParams, answered.error());
  co_return reply(id, Json::object({{"text", *answered}}));
}

// The plugin cards' requests over the application database's plugin store, the built-in
// e-mail plugin's ones answered by the mail service as the page's are.
class PluginCardRequests final : public app_config::PluginRequests {
 public:
  PluginCardRequests(std::filesystem::path database, std::shared_ptr<const mail::TlsConfig> tls)
      : database_(std::move(database)), tls_(std::move(tls)) {}
  std::expected<Json, std::string> request(std::string_view method, const Json& params) const override {
    mail::desktop::Desktop mail(database_);
    if (method == "plugin/list") {
      Json listed = TRY(desktop_plugins::handle_request(database_, method, params));
      auto own = mail.request_checked(method, params, std::nullopt, true);
      if (!own) return std::unexpected(own.error().message);
      if (!listed.contains("plugins") || !listed["plugins"].is_array()) listed["plugins"] = Json::array();
      for (auto& entry : (*own)["plugins"]) listed["plugins"].push_back(std::move(entry));
      return listed;
    }
    if (json::get_str(params, "uuid") == std::optional<std::string_view>(mail::desktop::kPluginUuid)) {
      auto answered = mail.request_checked(method, params, std::nullopt, true);
      if (!answered) return std::unexpected(answered.error().message);
      return std::move(*answered);
    }
    return desktop_plugins::handle_request(database_, method, params);
  }
  std::expected<void, std::string> save_fields(
      std::string_view uuid, std::string_view connection_id,
      const std::vector<std::pair<std::string, std::string>>& pairs) const override {
    // A channel plugin's settings belong to one of its connections: the channel store
    // writes them (all or none) and declines every other plugin.
    if (!pairs.empty() && TRY(channels::Store(database_).set_many(uuid, connection_id, pairs))) return {};
    return desktop_plugins::settings::set_many(database_, uuid, connection_id, pairs);
  }
  std::expected<void, std::string> save_mail(const Json& params) const override {
    auto saved = mail::desktop::Desktop(database_).request_checked("plugin/saveEmail", params, std::nullopt, true);
    if (!saved) return std::unexpected(saved.error().message);
    return {};
  }
  std::expected<bool, std::string> test_mail(std::string_view uuid, bool persist) const override {
    mail::desktop::Desktop mail(database_);
    mail.tls = tls_;
    auto saved = mail.load();
    if (!saved) return std::unexpected(saved.error().message);
    if (auto wrong = saved->check_uuid(uuid); !wrong) return std::unexpected(wrong.error().message);
    auto report = mail.email_test(Json::object({{"uuid", std::string(uuid)}}));
    if (!report) return std::unexpected(report.error().message);
    const Json* ok = json::get(*report, "ok");
    bool passed = ok && ok->is_boolean() && ok->get<bool>();
    if (passed && persist) {
      // Switched on only with the settings that were tested: a change made meanwhile by the
      // page is not enabled untested.
      auto on = mail.request_checked("plugin/toggle", Json::object({{"uuid", std::string(uuid)}, {"enabled", true}}),
                                     saved->fields, true);
      if (!on) return std::unexpected(on.error().message);
    }
    return passed;
  }

 private:
  std::filesystem::path database_;
  std::shared_ptr<const mail::TlsConfig> tls_;
};

}  // namespace

Runtime Runtime::with_schedules(std::shared_ptr<const app_config::Schedules> schedules) && {
  ensure_cards();
  cards_->schedules = std::move(schedules);
  return std::move(*this);
}

void Runtime::ensure_plugin_cards() {
  if (!database_) return;
  ensure_cards();
  cards_->plugins = std::make_shared<const PluginCardRequests>(*database_, mail_tls_);
}

void Runtime::set_mail_tls(std::shared_ptr<const mail::TlsConfig> tls) {
  mail_tls_ = std::move(tls);
  if (cards_ && cards_->plugins) ensure_plugin_cards();
}

void Runtime::ensure_cards() {
  if (cards_) return;
  auto cards = std::make_shared<app_config::Cards>();
  cards->database = database_;
  // The cards outlive no runtime: a weak handle keeps them from holding its state alive.
  std::weak_ptr<SharedState> weak = shared_;
  cards->active_turn = [weak](std::string_view session_id, std::string_view turn_id) {
    auto shared = weak.lock();
    if (!shared) return false;
    std::lock_guard lock(shared->active_turns_lock);
    auto it = shared->active_turns.find(session_id);
    return it != shared->active_turns.end() && it->second.turn_id == turn_id && !it->second.stopped->load() &&
           !it->second.retired->load();
  };
  cards->mcp = std::make_shared<CardServers>(
      [weak]() -> std::shared_ptr<mcp::Config> {
        auto shared = weak.lock();
        return shared ? shared->mcp : nullptr;
      },
      [weak]() -> std::shared_ptr<mcp::oauth::Manager> {
        auto shared = weak.lock();
        return shared ? shared->mcp_oauth : nullptr;
      });
  cards->open_browser = [open = providers::chatgpt::system_opener()](const std::string& url) { return open(url); };
  cards_ = std::move(cards);
}

std::optional<Dispatch> HostRequests::configuration_method(const Json& id, std::string_view method,
                                                           const Json& params) const {
  // The cards are the desktop's: elsewhere the methods fall through to the server front.
  if (!rt_.desktop()) return std::nullopt;
  if (method == "configuration/pending")
    return Dispatch{reply(id, rt_.cards() ? rt_.cards()->registry.pending() : Json::array())};
  if (!rt_.cards()) return Dispatch{failure(id, rpc::ErrorCode::InvalidParams, app_config::texts::kNoSchedules)};
  // An MCP card's answer tests the connection or starts a sign-in: it is answered later.
  if (app_config::is_mcp_answer(*rt_.cards(), params)) {
    Dispatch d;
    d.later = [cards = std::shared_ptr<const app_config::Cards>(rt_.cards()), id, params](
                  async::Runtime& executor, EventSink) { return answer_mcp_card(cards, id, params, &executor); };
    return d;
  }
  auto answered = app_config::respond(*rt_.cards(), params);
  if (!answered) return Dispatch{failure(id, rpc::ErrorCode::InvalidParams, answered.error())};
  return Dispatch{reply(id, Json::object({{"text", *answered}}))};
}

}  // namespace tovira_app_server::runtime
