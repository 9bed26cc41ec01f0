// The search engine card: the proposal checked and turned into a card, and the answer:
// the draft prepared, a live test search, and the change written under the registry's lock.
#include "agent_server/app_config/search_card.hpp"

#include <charconv>
#include <exception>
#include <functional>

#include "agent_server/app_config/texts.hpp"
#include "agent_server/search/blocking.hpp"
#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::app_config::search_card {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using Path = std::filesystem::path;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

// The null result doubles as the check for an unknown operation: prepare() refuses a proposal that
// has no label.
const char* operation_label(std::string_view op) {
  if (op == "save") return texts::kSaveLabel;
  if (op == "default") return texts::kDefaultLabel;
  if (op == "enable") return texts::kEnableLabel;
  if (op == "disable") return texts::kDisableLabel;
  if (op == "delete") return texts::kDeleteLabel;
  if (op == "test") return texts::kTestLabel;
  return nullptr;
}

// The whole text must be one number that fits 64 bits: "12" and "+12" give 12, while "12a" and an
// empty text give nothing.
std::optional<int64_t> parse_id(std::string_view t) {
  std::string_view digits = t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('+')) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The proposal wins over the stored engine, and the stored engine over the fallback. An empty
// string in the proposal counts as given, so it blanks the field instead of falling through.
std::string text_or(const Json& values, const Json* engine, const char* key, std::string fallback) {
  if (auto v = json::get_str(values, key)) return std::string(*v);
  if (engine)
    if (auto v = json::get_str(*engine, key)) return std::string(*v);
  return fallback;
}

Json field(const char* key, const char* label, const char* kind, std::string value) {
  Json f = Json::object();
  f["key"] = key;
  f["label"] = label;
  f["kind"] = kind;
  f["value"] = std::move(value);
  return f;
}

using Answer = std::expected<std::string, Failure>;
// The flag stays false for refusals the user can act on; respond() sets it only when there is no
// search store.
Answer failure(std::string message, bool internal = false) {
  return std::unexpected(Failure{internal, std::move(message)});
}

}  // namespace

// Ids leave as decimal text, the form prepare() reads back through parse_id(). Of the key, only
// whether one is set is passed on.
Result<std::string> list(const Path& database) {
  auto listed = search::list(database);
  if (!listed) return std::unexpected(listed.error());
  Json out = Json::array();
  for (const Json& v : (*listed)["engines"]) {
    Json e = Json::object();
    e["id"] = std::to_string(json::as_i64(v["id"]).value_or(0));
    e["name"] = v["name"];
    e["provider"] = v["provider"];
    e["enabled"] = v["enabled"];
    e["apiKeySet"] = v["apiKeySet"];
    out.push_back(std::move(e));
  }
  return json::dump(out);
}

// Builds the card without changing the store. The operation and the field names are checked before
// the database is read, so a malformed proposal costs no lookup.
Result<Json> prepare(const Path& database, std::string_view op, const std::optional<std::string>& target,
                     const Json& values, std::string_view session_id, std::string_view turn_id, int64_t now_ms) {
  const char* label = operation_label(op);
  if (!label) return fail(texts::kBadOperation);
  // Only these two operations show an editable form; the others act on the stored engine and
  // accept no values.
  bool form = op == "save" || op == "default";
  if (!form && !values.empty()) return fail(texts::kSearchUnknownField);
  // The names are an allow list, so a proposal that carries apiKey is refused here.
  for (const auto& [key, v] : values.items())
    if ((key != "provider" && key != "baseUrl" && key != "name") || !v.is_string())
      return fail(texts::kSearchUnknownField);
  std::optional<Json> engine;
  if (!target) {
    // Saving or setting a default may go without a target, which describes a new engine. The other
    // operations need an existing one.
    if (!form) return fail(texts::kMissingEngine);
  } else {
    auto id = parse_id(*target);
    if (!id) return fail(search::texts::kBadId);
    auto listed = search::list(database);
    if (!listed) return std::unexpected(listed.error());
    // Both sides are optionals and id holds a value here, so an entry whose id is not an integer
    // cannot match.
    for (const Json& v : (*listed)["engines"])
      if (json::as_i64(v["id"]) == id) engine = v;
    if (!engine) return fail(search::texts::kNoEngine);
  }
  const Json* current = engine ? &*engine : nullptr;
  Json fields = Json::array();
  if (form) {
    fields.push_back(field("name", texts::kNameLabel, "text", text_or(values, current, "name", "")));
    Json provider = field("provider", texts::kProviderLabel, "select", text_or(values, current, "provider", "tavily"));
    provider["choices"] = Json::array({"tavily", "serpapi", "aliyun-iqs"});
    fields.push_back(std::move(provider));
    fields.push_back(field("baseUrl", texts::kAddressLabel, "text", text_or(values, current, "baseUrl", "")));
    // The key field is sent empty even when a key is stored; isSet tells the page that one exists.
    // Leaving the field blank then keeps that key in respond().
    Json key = field("apiKey", texts::kApiKeyLabel, "password", "");
    key["secret"] = true;
    key["isSet"] = current && json::as_bool((*current)["apiKeySet"]).value_or(false);
    fields.push_back(std::move(key));
  }
  Json card = Json::object();
  card["sessionId"] = session_id;
  card["turnId"] = turn_id;
  // The engine's own id is stored, not the proposal's text, because respond() accepts only an
  // integer as the target. Null means no target.
  card["targetId"] = engine ? (*engine)["id"] : Json();
  card["targetName"] = engine ? (*engine)["name"] : Json();
  card["category"] = "search";
  card["categoryLabel"] = texts::kSearchLabel;
  card["operation"] = op;
  card["operationLabel"] = label;
  card["title"] = texts::kTitle;
  card["note"] = texts::kSearchNote;
  card["fields"] = std::move(fields);
  // validate_card() compares this absolute time with the clock, so now_ms must come from the same
  // time base.
  card["expiresAt"] = now_ms + kCardLifetimeMs;
  return card;
}

// Looks without changing the request. A missing id or a card that is already gone gives false.
bool owns(const Cards& cards, const Json& params) {
  auto id = json::get_str(params, "id");
  if (!id) return false;
  auto card = cards.registry.snapshot(*id);
  return card && json::get_str(*card, "category") == std::optional<std::string_view>("search");
}

// The parameters are taken by value because the coroutine suspends during the database work and
// the live search, and a reference could outlive what it points to. The card is validated on
// entry, after the draft is prepared, and again under the lock, since it can expire or lose its
// turn during each wait.
async::Task<Answer> respond(std::shared_ptr<const Cards> cards, async::Runtime* pool, Json params) {
  if (!cards->database) co_return failure(search::texts::kNoStore, true);
  Path database = *cards->database;
  auto id_text = json::get_str(params, "id");
  if (!id_text) co_return failure(texts::kMissingRequestId);
  std::string id(*id_text);
  // Keeps a second answer to this card out while this one is tested.
  auto in_flight = cards->registry.start(id);
  if (!in_flight) co_return failure(in_flight.error().message);
  auto card = cards->registry.snapshot(id);
  if (!card) co_return failure(texts::kRequestGone);
  if (auto ok = validate_card(*card, *cards); !ok) co_return failure(ok.error().message);
  if (json::get_str(*card, "category") != std::optional<std::string_view>("search"))
    co_return failure(texts::kWrongPath);
  if (const Json* cancel = json::get(params, "cancel"); cancel && cancel->is_boolean() && cancel->get<bool>()) {
    // Cancelling still goes through the registry so that the waiting request receives its answer.
    // The callback touches no store.
    auto done = cards->registry.respond_with(id, [](const Json&) -> Result<std::string> { return texts::kCancelled; });
    if (!done) co_return failure(done.error().message);
    co_return *done;
  }
  std::optional<int64_t> target;
  // The target stays empty for a null targetId, which is the case of a new engine.
  if (const Json* t = json::get(*card, "targetId"); t && json::is_integer(*t)) target = json::as_i64(*t);
  auto op_view = json::get_str(*card, "operation");
  if (!op_view) co_return failure(texts::kBadOperation);
  std::string op(*op_view);
  Json values = Json::object();
  if (op == "save" || op == "default") {
    const Json* given = json::get(params, "values");
    // Exactly four fields are accepted; together with the lookups below, this rules out extra keys
    // as well as missing ones.
    if (!given || !given->is_object() || given->size() != 4) co_return failure(texts::kBadForm);
    for (const char* key : {"name", "provider", "baseUrl", "apiKey"})
      if (!json::get_str(*given, key)) co_return failure(texts::kBadForm);
    values = *given;
    // An empty key field keeps the stored key.
    if (text::trim(values["apiKey"].get_ref<const std::string&>()).empty()) values.erase("apiKey");
  }
  std::optional<search::CardDraft> draft;
  bool verified = false;
  // Disabling and deleting skip the draft and the live search, so an engine whose service is down
  // can still be turned off or removed.
  if (op == "save" || op == "default" || op == "enable" || op == "test") {
    // The job captures copies, so it does not depend on this coroutine's locals while it runs on
    // the pool.
    std::function<Result<search::CardDraft>()> job = [database, target, values] {
      return search::CardDraft::prepare(database, target, values);
    };
    // The result has two layers: the outer one fails when the job itself did not complete, the
    // inner one carries the error of prepare().
    auto prepared = co_await search::blocking(pool, std::move(job));
    if (!prepared) co_return failure(search::texts::kReadFailed);
    if (!*prepared) co_return failure(prepared->error().message);
    draft = std::move(**prepared);
    if (auto ok = validate_card(*card, *cards); !ok) co_return failure(ok.error().message);
    // Without a key there is nothing to test, and verified stays false. Otherwise a search that
    // returns without an error is enough; the number of hits is not looked at.
    if (!draft->key.empty()) {
      auto found = co_await search::client::search(draft->engine, draft->key, texts::kSearchTestQuery, 3);
      verified = found.has_value();
    }
    // Only a save goes on without a verified connection. Enabling, setting the default and testing
    // stop here, before the store is changed.
    if (!verified && op != "save") co_return failure(texts::kSearchTestFailed);
  }
  // The change, under the registry's lock, after a last check of the card.
  std::optional<std::string> applied;
  // draft and applied are captured by reference; this works because the coroutine awaits the job
  // below, which keeps its frame alive. The validation and the write share one registry callback,
  // so they belong to a single answer.
  std::function<Result<std::string>()> write = [cards, id, op, target, database, verified, &draft, &applied] {
    return cards->registry.respond_with(id, [&](const Json& stored_card) -> Result<std::string> {
      if (auto ok = validate_card(stored_card, *cards); !ok) return std::unexpected(ok.error());
      Result<std::string> out = fail(texts::kBadOperation);
      // The live search has already passed, so a test only delivers its text and writes nothing.
      if (op == "test") {
        out = std::string(texts::kSearchTestPassed);
      } else if (op == "delete" || op == "disable") {
        if (!target) return fail(texts::kMissingEngine);
        // Disabling passes just the id and the enabled flag, with no other engine fields.
        auto done = op == "delete" ? search::remove(database, *target)
                                   : search::save(database, Json::object({{"id", *target}, {"enabled", false}}), true);
        if (!done) return std::unexpected(done.error());
        out = std::string(texts::kSearchUpdated);
      } else if (op == "save" || op == "enable" || op == "default") {
        if (!draft) return fail(search::texts::kReadFailed);
        // The move uses up the draft, so this callback must run at most once. The verified flag
        // goes along with the request to enable or make default.
        auto saved = std::move(*draft).save(database, verified, op == "enable", op == "default");
        if (!saved) return std::unexpected(saved.error());
        out = std::string(verified ? texts::kSearchUpdated : texts::kSearchSavedDisabled);
      }
      // Recorded outside the registry's result, so the success text survives if the registry call
      // then reports a failure.
      if (out) applied = *out;
      return out;
    });
  };
  auto written = co_await search::blocking(pool, std::move(write));
  // This covers a job that did not complete; errors from the store or the registry are in the
  // inner result below.
  if (!written) co_return failure(search::texts::kSaveFailed);
  // A change that was stored is reported as stored, even when the waiting call has gone.
  if (!*written && applied) co_return *applied;
  if (!*written) co_return failure(written->error().message);
  co_return **written;
}

}  // namespace tovira_app_server::app_config::search_card
