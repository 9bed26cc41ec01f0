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
#include "agent_server/mail/texts.hpp"
#include "agent_server/app_config/search_card.hpp"
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// The runtime's MCP configuration as the cards use it; the configuration appears once the
// runtime has its executor, so each use asks for it.
class CardServers final : public app_config::McpServers {
 public:
  using Configs = std::function<std::shared_ptr<mcp::Config>()>;
  using Managers = std::function<std::shared_ptr<mcp::oauth::Manager>()>;
  CardServers(Configs config, Managers oauth) : config_(std::move(config)), oauth_(std::move(oauth)) {}

  Result<std::vector<Json>> read() const override {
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
  Result<void> edit(const std::string& id, const std::optional<Json>& stored, const std::optional<Json>& row,
                    const std::function<Result<void>()>& check) const override {
    auto config = config_();
    if (!config) return std::unexpected(std::string(app_config::texts::kNoMcp));
    return config->edit_card_server(id, stored, row, check);
  }
  async::Task<Result<Json>> login(Json request) const override {
    auto config = config_();
    auto manager = oauth_();
    if (!config || !manager) co_return std::unexpected(std::string(app_config::texts::kNoMcp));
    mcp::oauth::SavedServer saved = [config](const std::string& key) -> Result<bool> {
      auto rows = config->read();
      if (!rows) return std::unexpected(rows.error());
      Json list = Json::array();
      for (auto& row : *rows) list.push_back(std::move(row));
      return mcp::oauth::has_oauth_row(list, key);
    };
    co_return co_await mcp::oauth::oauth_login(*manager, std::move(request), std::move(saved));
  }
  void cancel_login(const std::string& url) const override {
    if (auto manager = oauth_()) manager->cancel(url);
  }

 private:
  Configs config_;
  Managers oauth_;
};

// {"text": ...}: the summary the waiting tool call was answered with.
struct CardAnswer {
  std::string text;
  Json to_json() const { return Json::object({{"text", text}}); }
};

rpc::Answer<Json> card_answer(Result<std::string> answered) {
  if (!answered) return std::unexpected(rpc::Error::invalid_params(answered.error().message));
  return CardAnswer{std::move(*answered)}.to_json();
}

async::Task<rpc::Answer<Json>> answer_mcp_card(std::shared_ptr<const app_config::Cards> cards, Json params,
                                               async::Runtime* executor) {
  auto answered = co_await app_config::respond_mcp(std::move(cards), std::move(params), executor);
  co_return card_answer(std::move(answered));
}

// A search card is tested with a live search before it is saved.
async::Task<rpc::Answer<Json>> answer_search_card(std::shared_ptr<const app_config::Cards> cards,
                                                  async::Runtime* executor, Json params) {
  auto answer = co_await app_config::search_card::respond(std::move(cards), executor, std::move(params));
  if (!answer) {
    const auto& failed = answer.error();
    co_return std::unexpected(failed.internal ? rpc::Error::internal(failed.message)
                                              : rpc::Error::invalid_params(failed.message));
  }
  co_return CardAnswer{std::move(*answer)}.to_json();
}

// The plugin cards' requests over the application database's plugin store, the built-in
// e-mail plugin's ones answered by the mail service as the page's are.
class PluginCardRequests final : public app_config::PluginRequests {
 public:
  PluginCardRequests(std::filesystem::path database, std::shared_ptr<const mail::TlsConfig> tls,
                     std::filesystem::path agent_home, std::vector<std::filesystem::path> protected_paths)
      : database_(std::move(database)),
        tls_(std::move(tls)),
        agent_home_(std::move(agent_home)),
        protected_paths_(std::move(protected_paths)) {}
  Result<Json> list() const override {
    Json listed = TRY(desktop_plugins::list_view(database_));
    auto own = mail().request_checked(Mail::Operation::List, Json::object(), std::nullopt, true);
    if (!own) return std::unexpected(own.error().message);
    if (!listed.contains("plugins") || !listed["plugins"].is_array()) listed["plugins"] = Json::array();
    for (auto& entry : (*own)["plugins"]) listed["plugins"].push_back(std::move(entry));
    return listed;
  }
  Result<Json> config(std::string_view uuid, std::string_view connection_id) const override {
    if (is_mail(uuid))
      return mailed(Mail::Operation::Config,
                    Json::object({{"uuid", std::string(uuid)}, {"connectionId", std::string(connection_id)}}));
    return desktop_plugins::config_view(database_, uuid, connection_id);
  }
  Result<Json> install(std::string_view path) const override {
    return desktop_plugins::install_view(database_, path,
                                         agent_tools::Workspace::protections(agent_home_, database_, protected_paths_));
  }
  Result<Json> toggle(std::string_view uuid, bool enabled) const override {
    if (is_mail(uuid))
      return mailed(Mail::Operation::Toggle, Json::object({{"uuid", std::string(uuid)}, {"enabled", enabled}}));
    return desktop_plugins::toggle_view(database_, uuid, enabled);
  }
  Result<Json> remove(std::string_view uuid) const override {
    // The built-in e-mail plugin is never removed.
    if (is_mail(uuid)) return std::unexpected(std::string(mail::texts::kUnknownOperation));
    return desktop_plugins::delete_view(database_, uuid);
  }
  Result<void> save_fields(std::string_view uuid, std::string_view connection_id,
                           const std::vector<std::pair<std::string, std::string>>& pairs) const override {
    // A channel plugin's settings belong to one of its connections: the channel store
    // writes them (all or none) and declines every other plugin.
    if (!pairs.empty() && TRY(channels::Store(database_).set_many(uuid, connection_id, pairs))) return {};
    return desktop_plugins::settings::set_many(database_, uuid, connection_id, pairs);
  }
  Result<void> save_mail(const Json& params) const override {
    auto saved = mail().request_checked(Mail::Operation::SaveEmail, params, std::nullopt, true);
    if (!saved) return std::unexpected(saved.error().message);
    return {};
  }
  Result<bool> test_mail(std::string_view uuid, bool persist) const override {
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
      auto on = mail.request_checked(
          Mail::Operation::Toggle, Json::object({{"uuid", std::string(uuid)}, {"enabled", true}}), saved->fields, true);
      if (!on) return std::unexpected(on.error().message);
    }
    return passed;
  }

 private:
  using Mail = mail::desktop::Desktop;
  Mail mail() const { return Mail(database_); }
  static bool is_mail(std::string_view uuid) { return uuid == mail::desktop::kPluginUuid; }
  Result<Json> mailed(Mail::Operation op, const Json& params) const {
    auto answered = mail().request_checked(op, params, std::nullopt, true);
    if (!answered) return std::unexpected(answered.error().message);
    return std::move(*answered);
  }

  std::filesystem::path database_;
  std::shared_ptr<const mail::TlsConfig> tls_;
  std::filesystem::path agent_home_;
  std::vector<std::filesystem::path> protected_paths_;
};

}  // namespace

RuntimeBuilder RuntimeBuilder::with_schedules(std::shared_ptr<const app_config::Schedules> schedules) && {
  rt_.ensure_cards();
  rt_.cards_->schedules = std::move(schedules);
  return std::move(*this);
}

void Runtime::ensure_plugin_cards() {
  if (!database_) return;
  ensure_cards();
  cards_->plugins = std::make_shared<const PluginCardRequests>(*database_, mail_tls_, home_, protected_paths_);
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
  // A card is listed with the page's other waiting requests; it is answered by
  // "configuration/respond", never by an answer frame.
  cards->registry.answered_through(shared_->calls);
  shared_->calls->kind("configuration", nullptr);
  cards_ = std::move(cards);
}

namespace {

// The page's answer to a card: its id, and the confirmed values or the cancel, read by the
// cards themselves.
struct RespondParams {
  Json answer;
  static rpc::Answer<RespondParams> read(rpc::Reader& r) {
    return RespondParams{
        r.whole(Shape::object({rpc::required("id", Shape::of(kString)), rpc::optional("cancel", Shape::of(kBoolean)),
                               rpc::optional("values", Shape::of(kObject))}))};
  }
};

// The cards are the desktop's: elsewhere the methods fall through to the server front.
bool on_desktop(const Call& c) { return c.rt.desktop(); }

Dispatch respond(const Call& c, RespondParams&& p) {
  const auto& cards = c.rt.stores().cards();
  std::shared_ptr<const app_config::Cards> shared = cards;
  // A card that tests a connection or starts a sign-in is answered later.
  if (app_config::search_card::owns(*cards, p.answer))
    return Dispatch::of_deferred(c.id, [shared, answer = std::move(p.answer)](async::Runtime& executor, EventSink) {
      return answer_search_card(shared, &executor, answer);
    });
  if (app_config::is_mcp_answer(*cards, p.answer))
    return Dispatch::of_deferred(c.id, [shared, answer = std::move(p.answer)](async::Runtime& executor, EventSink) {
      return answer_mcp_card(shared, answer, &executor);
    });
  return Dispatch::of_answer(c.id, card_answer(app_config::respond(*cards, p.answer)));
}

}  // namespace

void bind_configuration_methods(Rows& rows) {
  rows.bind<rpc::NoParams, Json>("configuration/pending",
                                 [](const Call& c, const rpc::NoParams&) -> rpc::Answer<Json> {
                                   return c.rt.stores().cards() ? c.rt.stores().cards()->registry.pending()
                                                                : Json::array();
                                 })
      .needs(on_desktop)
      .answers(Shape::array_of(Shape::of(kObject)));
  rows.bind<RespondParams, CardAnswer>("configuration/respond", respond)
      .needs(on_desktop)
      .refuses([](const Call& c) -> std::optional<rpc::Error> {
        if (c.rt.stores().cards()) return std::nullopt;
        return rpc::Error::invalid_params(app_config::texts::kNoSchedules);
      })
      .answers(Shape::object({rpc::required("text", Shape::of(kString))}));
}

}  // namespace tovira_app_server::runtime
