#include "agent_server/turn/context_store.hpp"

#include "agent_server/context/context.hpp"
#include "agent_server/history/message.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/turn/instructions.hpp"
#include "agent_server/turn/store.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::turn::context_store {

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

std::expected<Json, TurnError> compaction_history(sqlite::Connection& conn, std::string_view session_id) {
  auto exists = history::has_table(conn, "work_state");
  if (!exists) return std::unexpected(TurnError::internal(exists.error()));
  if (!*exists) return Json::object();
  auto st = TRY_INTERNAL(conn.prepare("SELECT body FROM work_state WHERE session_id=? AND kind='context-compactions'"));
  TRY_INTERNAL(st.bind(1, session_id));
  if (!TRY_INTERNAL(st.step())) return Json::object();
  return TRY_INTERNAL(json::parse(st.text(0)));
}

}  // namespace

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
      used = fill(texts::kExcerptShortened, {text::encode(std::u32string_view(chars).substr(0, head)),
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
  int64_t changed = TRY_INTERNAL(conn.execute(
      "UPDATE sessions SET messages=?,config=json_remove(config,'$.contextUsage') WHERE id=?", json::dump(list),
      session_id));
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
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - kMaxCompactionRecords));
  Json body = Json::object();
  body["count"] = count;
  body["records"] = std::move(records);
  TRY_INTERNAL(conn.exec(kTurnTables));
  TRY_INTERNAL(conn.execute("INSERT INTO work_state(session_id,kind,body) VALUES(?,'context-compactions',?)\n"
                            "         ON CONFLICT(session_id,kind) DO UPDATE SET body=excluded.body",
                            session_id, json::dump(body)));
  TRY_INTERNAL(tx.commit());
  return {};
}

std::expected<void, TurnError> save_input(const Path& home, std::string_view session_id, const Json& model_setting,
                                          const Json& route, uint64_t input) {
  auto conn = TRY(open_write(home));
  auto tx = TRY_INTERNAL(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  auto st = TRY_INTERNAL(conn.prepare("SELECT json_extract(config,'$.model') FROM sessions WHERE id=?"));
  TRY_INTERNAL(st.bind(1, session_id));
  if (!TRY_INTERNAL(st.step())) return std::unexpected(TurnError::internal("Query returned no rows"));
  std::string current = TRY_INTERNAL(st.get_text(0));
  Json stored = TRY_INTERNAL(json::parse(current));
  if (stored == model_setting) {
    Json record = Json::object();
    record["input"] = input;
    record["model"] = model_setting;
    record["route"] = context::scope(route);
    TRY_INTERNAL(conn.execute("UPDATE sessions SET config=json_set(config,'$.contextUsage',json(?1)) WHERE id=?2",
                              json::dump(record), session_id));
  }
  TRY_INTERNAL(tx.commit());
  return {};
}

}  // namespace tovira_app_server::turn::context_store
