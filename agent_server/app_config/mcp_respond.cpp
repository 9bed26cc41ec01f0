// The answers of the MCP server cards: the checks every answer passes, the connection test
// before a change that would run or reach the server, the sign-in, and the locked write.
#include <exception>

#include "agent_server/app_config/app_config.hpp"
#include "agent_server/app_config/mcp_card.hpp"
#include "agent_server/app_config/mcp_texts.hpp"
#include "agent_server/app_config/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::app_config {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace mt = mcp_texts;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

struct Write {
  std::shared_ptr<const Cards> cards;
  Json card;
  std::string id;
  std::optional<Json> stored;
  std::optional<Json> row;
  std::string done;  // the text the waiting call and the page receive
};

Result<std::string> write_now(const Write& w) {
  const Cards& cards = *w.cards;
  auto edited = cards.mcp->edit(w.id, w.stored, w.row, [&]() { return validate_card(w.card, cards); });
  if (!edited) return std::unexpected(edited.error());
  // Stored: the page hears so even when the waiting call has gone meanwhile.
  auto answered = cards.registry.respond_with(json::get_str(w.card, "requestId").value_or(""),
                                              [&](const Json&) -> Result<std::string> { return w.done; });
  tovira::platform::discard(answered);  // stored is stored: a call gone meanwhile changes nothing
  return w.done;
}

async::Task<Result<std::string>> write(async::Runtime* executor, Write w) {
  if (!executor) co_return write_now(w);
  auto job = [w = std::move(w)]() -> Result<std::string> {
    try {
      return write_now(w);
    } catch (const std::exception&) {
      return fail(mt::kCannotSave);
    }
  };
  co_return co_await executor->spawn_blocking(std::move(job));
}

Result<std::string> complete(const Cards& cards, const std::string& request_id, const Json& card, const char* text) {
  return cards.registry.respond_with(request_id, [&](const Json&) -> Result<std::string> {
    if (auto ok = validate_card(card, cards); !ok) return std::unexpected(ok.error());
    return std::string(text);
  });
}

bool is_true(const Json& row, const char* key) {
  const Json* v = json::get(row, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool is_stdio(const Json& row) { return json::get_str(row, "transport") == std::optional<std::string_view>("stdio"); }

std::string new_id() { return "m_" + tovira::platform::crypto::uuid_v4_hyphenated(); }

async::Task<Result<std::string>> login(std::shared_ptr<const Cards> cards, std::string request_id, Json card,
                                       std::optional<Json> stored, Json params) {
  if (!cards->open_browser) co_return fail(mt::kNoBrowser);
  if (!stored) co_return fail(mt::kNotFound);
  if (!is_true(*stored, "oauth") || json::get_str(*stored, "transport") != std::optional<std::string_view>("http"))
    co_return fail(mt::kNoOauth);
  auto url = json::get_str(*stored, "url");
  if (!url) co_return fail(mt::kNoUrl);
  const Json* values = json::get(params, "values");
  if (!values || !values->is_object() || values->size() != 1 || !json::get_str(*values, "clientSecret"))
    co_return fail(mt::kBadOauthForm);
  Json request = Json::object();
  request["url"] = std::string(*url);
  auto text_or_empty = [&](const char* key) { return std::string(json::get_str(*stored, key).value_or("")); };
  request["clientId"] = text_or_empty("oauthClientId");
  request["clientSecret"] = (*values)["clientSecret"];
  request["scope"] = text_or_empty("oauthScope");
  const Json* port = json::get(*stored, "oauthRedirectPort");
  auto port_number = port && json::is_integer(*port) ? json::as_u64(*port) : std::nullopt;
  request["redirectPort"] = port_number && *port_number <= 65535 ? *port_number : 0;
  std::string address(*url);
  auto started = co_await cards->mcp->login(std::move(request));
  if (!started) co_return std::unexpected(started.error());
  auto authorization = json::get_str(*started, "authorizationUrl");
  if (!authorization) co_return fail(mt::kNoAuthorizationPage);
  Result<void> opened = validate_card(card, *cards);
  if (opened) opened = cards->open_browser(std::string(*authorization));
  if (!opened) {
    cards->mcp->cancel_login(address);
    co_return std::unexpected(opened.error());
  }
  co_return complete(*cards, request_id, card, mt::kLoginOpened);
}

}  // namespace

bool is_mcp_answer(const Cards& cards, const Json& params) {
  auto id = json::get_str(params, "id");
  if (!id) return false;
  auto card = cards.registry.snapshot(*id);
  return card && json::get_str(*card, "category") == std::optional<std::string_view>("mcp");
}

async::Task<Result<std::string>> respond_mcp(std::shared_ptr<const Cards> cards, Json params,
                                             async::Runtime* executor) {
  auto request_id = json::get_str(params, "id");
  if (!request_id) co_return fail(app_config::texts::kMissingRequestId);
  std::string id_text(*request_id);
  // One answer per card at a time; the mark clears when this answer ends.
  auto in_flight = cards->registry.start(id_text);
  if (!in_flight) co_return std::unexpected(in_flight.error());
  auto snapshot = cards->registry.snapshot(id_text);
  if (!snapshot) co_return fail(host_request::kRequestGone);
  Json card = std::move(*snapshot);
  card["requestId"] = id_text;
  if (auto ok = validate_card(card, *cards); !ok) co_return std::unexpected(ok.error());
  if (json::get_str(card, "category") != std::optional<std::string_view>("mcp"))
    co_return fail(app_config::texts::kWrongPath);
  if (is_true(params, "cancel")) co_return complete(*cards, id_text, card, app_config::texts::kCancelled);
  if (!cards->mcp) co_return fail(app_config::texts::kNoMcp);

  std::optional<Json> stored;
  auto target = json::get_str(card, "targetId");
  if (target) {
    auto rows = cards->mcp->read();
    if (!rows) co_return std::unexpected(rows.error());
    auto found = mcp_card::find(*rows, *target);
    if (!found) co_return std::unexpected(found.error());
    stored = std::move(*found);
  }
  if (json::get_str(card, "revision") != std::optional<std::string_view>(mcp_card::revision(stored ? *stored : Json())))
    co_return fail(mt::kChanged);
  std::string id = target ? std::string(*target) : new_id();
  auto operation = json::get_str(card, "operation");
  if (!operation) co_return fail(mt::kBadOperation);
  std::string op(*operation);

  Write w{cards, card, id, stored, std::nullopt, mt::kUpdated};
  if (op == "login") co_return co_await login(cards, id_text, card, stored, params);
  if (op == "save") {
    auto row = mcp_card::draft(stored, params, id);
    if (!row) co_return std::unexpected(row.error());
    if (auto ok = validate_card(card, *cards); !ok) co_return std::unexpected(ok.error());
    // A disabled stdio row is only stored: its command runs first on the user's test or
    // enable, from a card that shows it.
    bool runs_nothing = is_stdio(*row) && !is_true(*row, "enabled");
    if (!runs_nothing) {
      bool passed = co_await cards->mcp->probe(*row);
      if (!passed) {
        if (!is_true(*row, "oauth")) co_return fail(mt::kTestFailed);
        (*row)["enabled"] = false;
        w.done = mt::kSavedDisabled;
      }
    }
    w.row = std::move(*row);
    co_return co_await write(executor, std::move(w));
  }
  if (op == "test" || op == "enable" || op == "disable") {
    if (!stored) co_return fail(mt::kNotFound);
    if (op != "disable") {
      if (auto ok = validate_card(card, *cards); !ok) co_return std::unexpected(ok.error());
      bool passed = co_await cards->mcp->probe(*stored);
      if (!passed) co_return fail(mt::kTestFailed);
      if (op == "test") co_return complete(*cards, id_text, card, mt::kTestPassed);
    }
    Json row = *stored;
    row["enabled"] = op == "enable";
    w.row = std::move(row);
    co_return co_await write(executor, std::move(w));
  }
  if (op == "delete") co_return co_await write(executor, std::move(w));
  co_return fail(mt::kBadOperation);
}

}  // namespace tovira_app_server::app_config
