#include "agent_server/context/store.hpp"

#include "agent_server/chat_model/model.hpp"
#include "agent_server/context/context.hpp"
#include "agent_server/history/message.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/turn_store/store.hpp"
#include "agent_server/context/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::context {

using turn::kNoSuchSession;
using turn::kTurnTables;

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;

namespace {

std::expected<sqlite::Connection, TurnError> open_write(const Path& home) {
  auto opened = session_store::open_existing_for_write(home);
  if (!opened) return std::unexpected(TurnError::internal(opened.error()));
  if (!*opened) return std::unexpected(TurnError::invalid(kNoSuchSession));
  return std::move(**opened);
}

}  // namespace

std::expected<Json, TurnError> compaction_history(sqlite::Connection& conn, std::string_view session_id) {
  auto exists = history::has_table(conn, "work_state");
  if (!exists) return std::unexpected(TurnError::internal(exists.error()));
  if (!*exists) return Json::object();
  auto st = TRY_INTERNAL(conn.prepare("SELECT body FROM work_state WHERE session_id=? AND kind='context-compactions'"));
  TRY_INTERNAL(st.bind(1, session_id));
  if (!TRY_INTERNAL(st.step())) return Json::object();
  return TRY_INTERNAL(json::parse(st.text(0)));
}

std::expected<Snapshot, TurnError> snapshot(sqlite::Connection& conn, std::string_view session_id) {
  auto st = TRY_INTERNAL(conn.prepare("SELECT config,messages,workdir FROM sessions WHERE id=?"));
  TRY_INTERNAL(st.bind(1, session_id));
  if (!TRY_INTERNAL(st.step())) return std::unexpected(TurnError::invalid(kNoSuchSession));
  Snapshot out;
  out.config = TRY_INTERNAL(json::parse(st.text(0)));
  Json messages = TRY_INTERNAL(json::parse(st.text(1)));
  if (messages.is_array())
    out.messages.assign(std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  else if (!messages.is_null())
    return std::unexpected(TurnError::internal(json::invalid_type(messages, "a sequence")));
  out.workdir = st.text(2);
  return out;
}

std::vector<Json> previous_messages(const std::vector<Json>& messages, std::string_view current_id, uint64_t window,
                                    std::string_view summary) {
  uint64_t budget = window == 0 ? 20000 : std::min<uint64_t>(window / 5, 20000);
  std::vector<Json> kept;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Json& m = *it;
    if (json::get_str(m, "Role") != "user") continue;
    const Json* shown = json::get(m, "Shown");
    if (shown && shown->is_object())
      if (const Json* hidden = json::get(*shown, "Hidden"); hidden && hidden->is_boolean() && hidden->get<bool>())
        continue;
    if (auto id = json::get_str(m, "ID"); id && *id == current_id) continue;
    auto content = json::get_str(m, "Content");
    uint64_t cost = (content && !content->empty() ? text_count(*content) : 0) + 4;
    if (budget < cost) break;
    budget -= cost;
    Json copy = m;
    if (copy.is_object()) {
      for (const char* key : {"Images", "Audio", "audioTranscript", "visionDescription"}) copy.erase(key);
      Json& s = copy["Shown"];
      if (s.is_object()) {
        s.erase("Images");
        s.erase("Audio");
      }
    }
    kept.push_back(std::move(copy));
  }
  std::vector<Json> out;
  out.reserve(kept.size() + 2);
  if (!messages.empty() && json::get_str(messages.front(), "Role") == "system") out.push_back(messages.front());
  out.insert(out.end(), std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
  Json note = Json::object();
  note["ID"] = "summary_" + tovira::platform::crypto::uuid_v4_simple();
  note["Role"] = "user";
  note["Content"] = std::string(texts::kSummaryPreamble) + "\n\n" + std::string(summary);
  note["Shown"] = Json::object({{"Hidden", true}});
  out.push_back(std::move(note));
  return out;
}

std::string history_excerpt(const std::vector<Json>& messages, uint64_t budget) {
  uint64_t remaining = budget;
  uint64_t half = budget / 2;
  std::vector<std::string> lines;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    auto role = json::get_str(*it, "Role");
    if (role != "assistant" && role != "user" && role != "tool") continue;
    if (remaining < 20) continue;
    auto content = json::get_str(*it, "Content");
    if (!content || content->empty()) continue;
    uint64_t least = std::min(remaining, half);
    uint64_t limit = least < 12 ? 0 : least - 12;
    std::string used;
    if (text_count(*content) > limit) {
      std::u32string chars = text::decode(*content);
      std::size_t head = std::min<std::size_t>(limit / 3, chars.size());
      std::size_t tail = std::min<std::size_t>(limit - head, chars.size() - head);
      used =
          text::fill(texts::kExcerptShortened, {text::encode(std::u32string_view(chars).substr(0, head)),
                                                text::encode(std::u32string_view(chars).substr(chars.size() - tail))});
    } else {
      used = std::string(*content);
    }
    uint64_t charge = text_count(used) + 12;
    remaining = remaining > charge ? remaining - charge : 0;
    lines.push_back(std::string(*role) + ": " + used);
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!out.empty()) out += "\n\n";
    out += *it;
  }
  return out;
}

std::expected<void, TurnError> save_compaction(const Path& home, std::string_view session_id,
                                               const std::vector<Json>& messages, uint64_t before, uint64_t after) {
  auto conn = TRY(open_write(home));
  auto tx = TRY_INTERNAL(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  Json list = Json::array();
  for (const Json& m : messages) list.push_back(m);
  int64_t changed =
      TRY_INTERNAL(conn.execute("UPDATE sessions SET messages=?,config=json_remove(config,'$.contextUsage') WHERE id=?",
                                json::dump(list), session_id));
  if (changed != 1) return std::unexpected(TurnError::invalid(kNoSuchSession));
  Json doc = TRY(compaction_history(conn, session_id));
  uint64_t count = 1;
  if (const Json* c = json::get(doc, "count"))
    if (auto n = json::as_u64(*c)) count = *n == UINT64_MAX ? *n : *n + 1;
  Json records = Json::array();
  if (const Json* r = json::get(doc, "records"); r && r->is_array()) records = *r;
  Json record = Json::object();
  record["at"] = tovira::platform::time::system_clock().now_ms();
  record["before"] = before;
  record["after"] = after;
  records.push_back(std::move(record));
  if (records.size() > kMaxCompactionRecords)
    records.erase(records.begin(),
                  records.begin() + static_cast<std::ptrdiff_t>(records.size() - kMaxCompactionRecords));
  Json body = Json::object();
  body["count"] = count;
  body["records"] = std::move(records);
  TRY_INTERNAL(conn.ensure_schema(kTurnTables));
  TRY_INTERNAL(
      conn.execute("INSERT INTO work_state(session_id,kind,body) VALUES(?,'context-compactions',?)\n"
                   "         ON CONFLICT(session_id,kind) DO UPDATE SET body=excluded.body",
                   session_id, json::dump(body)));
  TRY_INTERNAL(tx.commit());
  return {};
}

std::expected<void, TurnError> save_input(const Path& home, std::string_view session_id, const Json& model,
                                          uint64_t input, const Json& route) {
  auto conn = TRY(open_write(home));
  auto tx = TRY_INTERNAL(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  TRY(save_input_in(conn, session_id, model, input, route));
  TRY_INTERNAL(tx.commit());
  return {};
}

namespace {

std::string input_record(const Json& model, uint64_t input, const Json& route) {
  Json record = Json::object();
  record["input"] = input;
  record["model"] = model;
  record["route"] = scope(route);
  return json::dump(record);
}

}  // namespace

std::expected<std::optional<std::string>, TurnError> input_record_in(sqlite::Connection& conn,
                                                                     std::string_view session_id, const Json& model,
                                                                     uint64_t input, const Json& route) {
  // Read as JSON text, so a model stored as a bare string or not at all still compares.
  auto st = TRY_INTERNAL(conn.prepare("SELECT config->'$.model' FROM sessions WHERE id=?"));
  TRY_INTERNAL(st.bind(1, session_id));
  if (!TRY_INTERNAL(st.step())) return std::unexpected(TurnError::internal("Query returned no rows"));
  Json stored;
  if (!st.is_null(0)) stored = TRY_INTERNAL(json::parse(st.text(0)));
  if (stored != model) return std::nullopt;
  return input_record(model, input, route);
}

std::string with_input_record(int index) {
  return "json_set(config,'$.contextUsage',json(?" + std::to_string(index) + "))";
}

std::optional<InputRecordWrite> input_record_write(const Json& model, uint64_t input, const Json& route) {
  if (model.is_null()) return std::nullopt;
  return InputRecordWrite{input_record(model, input, route), json::dump(model)};
}

std::string with_model_text(int index) { return "config->'$.model'=?" + std::to_string(index); }

std::expected<void, TurnError> save_input_in(sqlite::Connection& conn, std::string_view session_id, const Json& model,
                                             uint64_t input, const Json& route) {
  if (auto write = input_record_write(model, input, route)) {
    static const std::string sql =
        "UPDATE sessions SET config=" + with_input_record(1) + " WHERE id=?2 AND " + with_model_text(3);
    int64_t changed = TRY_INTERNAL(conn.execute(sql, write->record, session_id, write->model));
    if (changed != 0) return {};
  }
  auto record = TRY(input_record_in(conn, session_id, model, input, route));
  if (record)
    TRY_INTERNAL(
        conn.execute("UPDATE sessions SET config=" + with_input_record(1) + " WHERE id=?2", *record, session_id));
  return {};
}

namespace {

struct HistoryCount {
  uint64_t count = 0;
  bool has_images = false;
};

bool non_empty_array(const Json* v) { return v && v->is_array() && !v->empty(); }

HistoryCount estimate_history(const std::vector<Json>& messages) {
  HistoryCount out;
  uint64_t audio_ms = 0;
  for (const Json& m : messages) {
    if (auto c = json::get_str(m, "Content")) out.count += text_count(*c);
    out.count += 4;
    if (auto t = json::get_str(m, "audioTranscript")) out.count += text_count(*t);
    if (auto t = json::get_str(m, "visionDescription")) out.count += text_count(*t);
    if (const Json* calls = json::get(m, "ToolCalls"); calls && calls->is_array())
      for (const Json& call : *calls) {
        if (auto n = json::get_str(call, "name"))
          out.count += text_count(*n);
        else if (auto n2 = json::get_str(call, "Name"))
          out.count += text_count(*n2);
        if (const Json* a = json::get(call, "arguments"))
          out.count += chat_model::estimate_value(*a);
        else if (const Json* a2 = json::get(call, "Arguments"))
          out.count += chat_model::estimate_value(*a2);
        else
          out.count += 1;
      }
    if (!out.has_images) {
      const Json* shown = json::get(m, "Shown");
      out.has_images = non_empty_array(json::get(m, "Images")) ||
                       (shown && shown->is_object() && non_empty_array(json::get(*shown, "Images")));
    }
    if (const Json* audio = json::get(m, "Audio"); audio && audio->is_array())
      for (const Json& a : *audio) {
        std::optional<uint64_t> ms;
        if (const Json* d = json::get(a, "durationMs")) ms = json::as_u64(*d);
        if (!ms)
          if (const Json* d = json::get(a, "DurationMS")) ms = json::as_u64(*d);
        if (ms) audio_ms = audio_ms > UINT64_MAX - *ms ? UINT64_MAX : audio_ms + *ms;
      }
  }
  out.count += std::min<uint64_t>(audio_ms, 600000) * 32 / 1000;
  return out;
}

const Json& member(const Json& v, const char* key) {
  static const Json null;
  const Json* m = json::get(v, key);
  return m ? *m : null;
}

}  // namespace

std::expected<Json, TurnError> status(const Path& home, const RouteResolver& resolve, std::string_view session_id,
                                      const ToolDefinitions& tools) {
  auto opened = session_store::open_read(home);
  if (!opened) return std::unexpected(TurnError::internal(opened.error()));
  if (!*opened) return std::unexpected(TurnError::invalid(kNoSuchSession));
  sqlite::Connection& conn = **opened;
  Snapshot snap;
  Json history;
  {
    auto tx = TRY_INTERNAL(sqlite::Transaction::begin(conn, sqlite::Begin::Deferred));
    snap = TRY(snapshot(conn, session_id));
    history = TRY(compaction_history(conn, session_id));
    TRY_INTERNAL(tx.commit());
  }
  const Json& model = member(snap.config, "model");
  Json route = resolve ? resolve(model) : model;
  const Json& caps = member(route, "capabilities");
  Json tool_list = Json::array();
  if (!(member(caps, "tools").is_string() && member(caps, "tools").get_ref<const std::string&>() == "unsupported") &&
      tools)
    tool_list = tools(snap.config, snap.workdir);
  HistoryCount h = estimate_history(snap.messages);
  std::string_view instructions;
  if (auto i = json::get_str(snap.config, "instructions")) instructions = *i;
  uint64_t estimated = chat_model::estimate_value(tool_list) + h.count + text_count(instructions);
  uint64_t window = 0;
  if (auto w = json::as_u64(member(route, "contextWindow")); w && *w != 0)
    window = *w;
  else if (auto c = json::as_u64(member(caps, "contextWindow")))
    window = *c;
  Json out = Json::object();
  out["model"] = member(route, "model");
  out["window"] = window;
  out["apiProtocol"] = protocol(route);
  out["protocolSource"] = member(route, "protocolSource");
  out["serviceProfile"] = member(route, "serviceProfile");
  out["estimatedTokens"] = estimated;
  out["hasImages"] = h.has_images;
  out["lastInputTokens"] = last_input(snap.config, route);
  out["compactions"] = json::as_u64(member(history, "count")).value_or(0);
  const Json& records = member(history, "records");
  out["records"] = records.is_array() ? records : Json::array();
  return out;
}

}  // namespace tovira_app_server::context
