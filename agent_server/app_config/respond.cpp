// The answers of the cards: the checks every answer passes, the schedule card applied
// under the registry's lock, and the receipt the model reads.
#include <charconv>
#include <limits>

#include "agent_server/app_config/app_config.hpp"
#include "agent_server/app_config/texts.hpp"
#include "agent_server/host_request/requests_impl.hpp"
#include "platform/text/text.hpp"

using tovira::platform::Result;

namespace tovira_app_server::host_request {
// The explicit instantiation sits here because requests_impl.hpp is included here, so the
// registry's members for text results are generated in this unit.
template class Requests<std::string>;
}

namespace tovira_app_server::app_config {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

// The save form holds exactly these eleven keys, each with a text value. apply() compares the
// count and then looks up each key, so a missing key and an extra one are both refused.
constexpr const char* kFormKeys[] = {
    "name",     "prompt",   "kind", "time", "days", "everyMinutes", "at", "mode", "notificationPolicy",
    "stopWhen", "workspace"};

// A missing or non-integer expiry counts as 0, which validate_card() treats as already past.
int64_t expiry(const Json& card) {
  const Json* v = json::get(card, "expiresAt");
  if (!v) return 0;
  if (auto i = json::as_i64(*v)) return *i;
  return 0;
}

// Needs a form whose values are all strings, as apply() checks first, since get<std::string>
// throws on other types. Only the fields of the chosen kind reach the rule: "daily" with time
// "08:30" and days "[1]" keeps the time and drops the days.
Result<Json> rule_of(const Json& values) {
  std::string kind = values["kind"].get<std::string>();
  Json rule = Json::object();
  rule["kind"] = kind;
  if (kind == "once") {
    rule["at"] = values["at"];
  } else if (kind == "daily" || kind == "weekdays") {
    rule["time"] = values["time"];
  } else if (kind == "weekly") {
    rule["time"] = values["time"];
    // The days arrive as JSON inside a string, so they are parsed a second time here.
    auto days = json::parse(values["days"].get<std::string>());
    if (!days || !days->is_array()) return fail(texts::kBadDays);
    Json list = Json::array();
    for (const Json& d : *days) {
      auto n = json::as_u64(d);
      // One bad entry refuses the whole list: "[1,3]" gives 1 and 3, while "[1,300]" fails.
      if (!json::is_integer(d) || !n || *n > 255) return fail(texts::kBadDays);
      list.push_back(*n);
    }
    rule["days"] = std::move(list);
  } else if (kind == "interval") {
    std::string_view t = text::trim(values["everyMinutes"].get_ref<const std::string&>());
    // std::from_chars accepts no plus sign, so a single one is dropped first: " +15 " becomes 15,
    // but "++15" still fails.
    if (t.starts_with("+")) t.remove_prefix(1);
    uint32_t minutes = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), minutes);
    // The number must use up the whole text. "15m" stops at the m, "-5" has no unsigned reading,
    // and a value above 4294967295 sets an error code.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fail(texts::kBadInterval);
    rule["everyMinutes"] = minutes;
  } else {
    return fail(texts::kBadKind);
  }
  return rule;
}

// Applies the confirmed card; runs under the registry's lock.
Result<std::string> apply(const Json& card, const Json& params, const Cards& cards) {
  if (auto ok = validate_card(card, cards); !ok) return std::unexpected(ok.error());
  // A card without a category compares as an empty optional and is refused as well.
  if (json::get_str(card, "category") != std::optional<std::string_view>("schedule")) return fail(texts::kWrongPath);
  // Only a literal true cancels. It counts as a successful answer, so the request is completed
  // while the store stays untouched.
  if (const Json* cancel = json::get(params, "cancel"); cancel && cancel->is_boolean() && cancel->get<bool>())
    return std::string(texts::kCancelled);
  auto op = json::get_str(card, "operation");
  if (!op) return fail(texts::kBadOperation);
  auto target = json::get_str(card, "targetId");
  // respond() has already returned if there is no schedule store, so the pointer can be
  // dereferenced here.
  const Schedules& store = *cards.schedules;
  if (*op == "save") {
    const Json* values = json::get(params, "values");
    if (!values || !values->is_object() || values->size() != std::size(kFormKeys)) return fail(texts::kBadForm);
    for (const char* key : kFormKeys)
      if (!json::get_str(*values, key)) return fail(texts::kBadForm);
    auto rule = rule_of(*values);
    if (!rule) return std::unexpected(rule.error());
    std::optional<Json> existing;
    // An edit must name a task that is still listed; otherwise a save could go out with the id of
    // a deleted task.
    if (target) {
      auto tasks = store.list();
      if (!tasks) return std::unexpected(tasks.error());
      if (tasks->is_array())
        for (const Json& view : *tasks)
          if (json::get_str(view, "id") == target) {
            existing = view;
            break;
          }
      if (!existing) return fail(texts::kNoSuchTask);
    }
    Json task = Json::object();
    // A null id marks a new task.
    task["id"] = target ? Json(std::string(*target)) : Json();
    task["name"] = (*values)["name"];
    task["prompt"] = (*values)["prompt"];
    task["rule"] = std::move(*rule);
    for (const char* key : {"workspace", "mode", "notificationPolicy", "stopWhen"}) task[key] = (*values)[key];
    // An edited task keeps the session it already belongs to. A new task, or one without a
    // session, takes the session of the card.
    auto owner = existing ? json::get_str(*existing, "sessionId") : std::nullopt;
    task["sessionId"] = owner ? Json(std::string(*owner)) : card["sessionId"];
    // The last check, under the lock, right before the write.
    if (auto ok = validate_card(card, cards); !ok) return std::unexpected(ok.error());
    if (auto saved = store.save(task); !saved) return std::unexpected(saved.error());
    return std::string(texts::kSaved);
  }
  if (*op != "enable" && *op != "disable" && *op != "delete") return fail(texts::kBadOperation);
  if (!target) return fail(texts::kMissingTask);
  if (auto ok = validate_card(card, cards); !ok) return std::unexpected(ok.error());
  auto found = *op == "delete" ? store.remove(*target) : store.toggle(*target, *op == "enable");
  if (!found) return std::unexpected(found.error());
  // The store call worked but matched no task, which is reported apart from a store error.
  if (!*found) return fail(texts::kNoSuchTask);
  return std::string(texts::kUpdated);
}

}  // namespace

// Refuses when the session or turn is missing, no turn check is installed, or the turn has ended.
// The expiry instant itself is too late: with expiresAt 5000, an answer at 4999 passes and one at
// 5000 does not.
Result<void> validate_card(const Json& card, const Cards& cards) {
  auto sid = json::get_str(card, "sessionId");
  auto tid = json::get_str(card, "turnId");
  if (!sid || !tid || !cards.active_turn || !cards.active_turn(*sid, *tid)) return fail(texts::kRequestGone);
  if (cards.clock->now_ms() >= expiry(card)) return fail(texts::kRequestGone);
  return {};
}

// Plugin and email cards are handed over before the schedule store is tested, so they can be
// answered without one. The rest goes through apply() inside the registry call.
Result<std::string> respond(const Cards& cards, const Json& params) {
  auto id = json::get_str(params, "id");
  if (!id) return fail(texts::kMissingRequestId);
  if (auto card = cards.registry.snapshot(*id)) {
    auto category = json::get_str(*card, "category");
    if (category == std::optional<std::string_view>("plugin") || category == std::optional<std::string_view>("email"))
      return plugin_card::respond(cards, *id, params);
  } else if (!cards.schedules && cards.plugins) {
    // With plugins but no schedules, an unknown id most likely belonged to a plugin card, so the
    // answer is that the request is gone.
    return fail(texts::kRequestGone);
  }
  if (!cards.schedules) return fail(texts::kNoSchedules);
  // A change that was stored is reported as stored, even when the waiting call has gone.
  std::optional<std::string> applied;
  auto answered = cards.registry.respond_with(*id, [&](const Json& card) -> Result<std::string> {
    auto out = apply(card, params, cards);
    if (out) applied = *out;
    return out;
  });
  // A cancellation is left out because nothing was stored.
  if (!answered && applied && *applied != texts::kCancelled) return *applied;
  return answered;
}

// Compares by content, so the delivered text must match its constant exactly. A text without an
// entry, such as kSaved, gets the general success receipt.
std::string receipt(std::string_view delivered) {
  if (delivered == texts::kCancelled) return texts::kReceiptCancelled;
  for (const auto& [text, receipt] : texts::kReceipts)
    if (delivered == text) return receipt;
  return texts::kReceiptApplied;
}

}  // namespace tovira_app_server::app_config
