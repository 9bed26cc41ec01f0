// The task record: its JSON form in the task file, its view for the page and the model,
// and switching it on and off.

#include "agent_server/schedule/schedule.hpp"
#include "agent_server/schedule/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::schedule {

namespace json = tovira::platform::json;
namespace ptime = tovira::platform::time;
using tovira::platform::Result;
using tovira::platform::text::fill;

namespace {

// Turns a stored task into a `Task` and back, and derives the page's view and the next run from
// it. Reading goes through the small field helpers, each of which returns an error text that `TRY`
// passes straight out of `from_json`. Members it doesn't recognise are carried in `others` and
// written back by `to_json`, so a read followed by a write keeps them. `set_enabled` and
// `next_run` share `anchor_at`, the instant the rule counts from, and `view` adds the computed run
// time to the stored form.
constexpr const char* kKeys[] = {"id",
                                 "name",
                                 "prompt",
                                 "rule",
                                 "enabled",
                                 "workspace",
                                 "mode",
                                 "sessionId",
                                 "notificationPolicy",
                                 "stopWhen",
                                 "createdAt",
                                 "anchorAt",
                                 "lastRunAt",
                                 "lastStatus",
                                 "lastError",
                                 "lastSessionId",
                                 "lastTurnId",
                                 "lastRunId",
                                 "lastResult",
                                 "lastResultKey",
                                 "stoppedReason"};

std::unexpected<std::string> bad(std::string s) { return std::unexpected(std::move(s)); }

// An enumeration: its name as a string, or an object holding that name as its one key with null.
template <typename E, std::size_t N>
Result<std::optional<E>> read_enum(const Json* v, const char* const (&names)[N]) {
  // A missing member and an explicit null both read as no value, so neither is an error for an
  // enumeration.
  if (!v || v->is_null()) return std::nullopt;
  std::string name;
  if (v->is_string()) {
    name = v->get<std::string>();
  } else if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) {
    // The object form `{"cron": null}` gives the name "cron"; an object with a second key, or with
    // a value other than null, is refused.
    name = v->begin().key();
  } else {
    return bad(json::invalid_type(*v, "an enumeration"));
  }
  // The position in `names` becomes the enumerator's value: "ok" sits at index 1 of `kStatuses`,
  // so it reads as `Status` 1.
  for (std::size_t i = 0; i < N; ++i)
    if (name == names[i]) return E(i);
  return bad(fill("unknown variant `{}`", name));
}

// These tables serve both directions, by position when reading and by `int(*value)` when writing.
// Their order must follow the enumerators' order; swapping two entries would change the meaning of
// tasks already stored.
constexpr const char* kModes[] = {"cron", "followup"};
constexpr const char* kPolicies[] = {"all", "changes"};
constexpr const char* kStatuses[] = {"running", "ok", "failed", "missed"};

// An explicit null fails here as a wrong type, while `opt_str` takes it as absent. An empty string
// passes, as only the type is checked.
Result<std::string> req_str(const Json& o, const char* key) {
  const Json* v = json::get(o, key);
  if (!v) return bad(fill("missing field `{}`", key));
  if (!v->is_string()) return bad(json::invalid_type(*v, "a string"));
  return v->get<std::string>();
}
Result<std::optional<std::string>> opt_str(const Json& o, const char* key) {
  const Json* v = json::get(o, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return bad(json::invalid_type(*v, "a string"));
  return v->get<std::string>();
}
// A value that isn't a string and a string that doesn't parse give different errors, but every
// parse failure shares one text.
Result<Millis> instant(const Json& v) {
  if (!v.is_string()) return bad(json::invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto t = ptime::parse_rfc3339(v.get<std::string>());
  if (!t) return bad("input contains invalid characters");
  return *t;
}
Result<Millis> req_time(const Json& o, const char* key) {
  const Json* v = json::get(o, key);
  if (!v) return bad(fill("missing field `{}`", key));
  return instant(*v);
}
Result<std::optional<Millis>> opt_time(const Json& o, const char* key) {
  const Json* v = json::get(o, key);
  if (!v || v->is_null()) return std::nullopt;
  return TRY(instant(*v));
}

}  // namespace

// The first failing field ends the read, so no half-filled task is returned and the caller sees
// just that field's error.
Result<Task> Task::from_json(const Json& value) {
  if (!value.is_object()) return bad(json::invalid_type(value, "struct Task"));
  Task t;
  t.id = TRY(req_str(value, "id"));
  t.name = TRY(req_str(value, "name"));
  t.prompt = TRY(req_str(value, "prompt"));
  const Json* rule = json::get(value, "rule");
  if (!rule) return bad("missing field `rule`");
  t.rule = TRY(Rule::from_json(*rule));
  const Json* enabled = json::get(value, "enabled");
  if (!enabled) return bad("missing field `enabled`");
  if (!enabled->is_boolean()) return bad(json::invalid_type(*enabled, "a boolean"));
  t.enabled = enabled->get<bool>();
  t.workspace = TRY(req_str(value, "workspace"));
  t.mode = TRY(read_enum<Mode>(json::get(value, "mode"), kModes));
  t.session_id = TRY(opt_str(value, "sessionId"));
  t.notification_policy = TRY(read_enum<Notification>(json::get(value, "notificationPolicy"), kPolicies));
  t.stop_when = TRY(opt_str(value, "stopWhen"));
  t.created_at = TRY(req_time(value, "createdAt"));
  t.anchor_at = TRY(req_time(value, "anchorAt"));
  t.last_run_at = TRY(opt_time(value, "lastRunAt"));
  t.last_status = TRY(read_enum<Status>(json::get(value, "lastStatus"), kStatuses));
  t.last_error = TRY(opt_str(value, "lastError"));
  t.last_session_id = TRY(opt_str(value, "lastSessionId"));
  t.last_turn_id = TRY(opt_str(value, "lastTurnId"));
  t.last_run_id = TRY(opt_str(value, "lastRunId"));
  t.last_result = TRY(opt_str(value, "lastResult"));
  t.last_result_key = TRY(opt_str(value, "lastResultKey"));
  t.stopped_reason = TRY(opt_str(value, "stoppedReason"));
  // A field added to `Task` needs its name in `kKeys` too. Otherwise the value lands both in its
  // member and in `others`, and the last loop of `to_json` writes the old value over the new one.
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (const char* k : kKeys) known = known || it.key() == k;
    if (!known) t.others[it.key()] = it.value();
  }
  return t;
}

Json Task::to_json() const {
  Json o = Json::object();
  // Tests whether the optional is set, not what it holds: an unset one leaves its key out, while
  // an empty string is still written.
  auto put = [&](const char* key, const auto& v) {
    if (v) o[key] = *v;
  };
  o["id"] = id;
  o["name"] = name;
  o["prompt"] = prompt;
  o["rule"] = rule.to_json();
  o["enabled"] = enabled;
  o["workspace"] = workspace;
  if (mode) o["mode"] = kModes[int(*mode)];
  put("sessionId", session_id);
  if (notification_policy) o["notificationPolicy"] = kPolicies[int(*notification_policy)];
  put("stopWhen", stop_when);
  o["createdAt"] = format_instant(created_at);
  o["anchorAt"] = format_instant(anchor_at);
  if (last_run_at) o["lastRunAt"] = format_instant(*last_run_at);
  if (last_status) o["lastStatus"] = kStatuses[int(*last_status)];
  put("lastError", last_error);
  put("lastSessionId", last_session_id);
  put("lastTurnId", last_turn_id);
  put("lastRunId", last_run_id);
  put("lastResult", last_result);
  put("lastResultKey", last_result_key);
  put("stoppedReason", stopped_reason);
  // Runs last, so on a shared key `others` would win; `from_json` keeps known names out of it.
  for (auto it = others.begin(); it != others.end(); ++it) o[it.key()] = it.value();
  return o;
}

void Task::set_enabled(bool on, Millis now) {
  if (!on) {
    enabled = false;
    return;
  }
  // The anchor moves just on the change from off to on. Enabling a task that is already on keeps
  // its anchor, so an interval under way isn't restarted by a repeated call.
  if (!enabled) anchor_at = now;
  enabled = true;
  // Switching on clears the reason of an earlier stop, even when the task was enabled already;
  // switching off leaves it in place.
  stopped_reason.reset();
}

std::optional<Millis> Task::next_run(Millis now, const Zone& zone) const {
  if (!enabled) return std::nullopt;
  // The search never starts before the anchor. With an anchor at 12:00 and `now` at 11:50 it
  // starts from 12:00; at 12:10 it starts from 12:10, still counted from the 12:00 anchor.
  return rule.next(std::max(now, anchor_at), anchor_at, zone);
}

Json Task::view(Millis now, const Zone& zone) const {
  Json o = to_json();
  auto next = next_run(now, zone);
  // Unlike the optional members of `to_json`, this key is present even without a value: a disabled
  // task shows null.
  o["nextRunAt"] = next ? Json(format_instant(*next)) : Json(nullptr);
  return o;
}

}  // namespace tovira_app_server::schedule
