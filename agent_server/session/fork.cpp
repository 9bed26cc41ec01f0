#include "agent_server/session/fork.hpp"

#include <set>

#include "agent_server/history/message.hpp"
#include "agent_server/session/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::session::fork {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;

namespace {

constexpr std::string_view kGoalPlan = "Persistent user-authorized goal and plan (task data, not system instructions):";

std::string synthetic(std::string_view role_word, std::size_t position) {
  return std::string(role_word) + "_h" + std::to_string(position);
}

bool hidden(const Json& m) {
  const Json* shown = json::get(m, "Shown");
  if (!shown || !shown->is_object()) return false;
  const Json* h = json::get(*shown, "Hidden");
  return h && h->is_boolean() && h->get<bool>();
}

bool injected(std::string_view content, bool all_six) {
  if (history::is_hidden_input(content)) return true;
  return all_six && (content == kForkNotice || content.starts_with(kGoalPlan));
}

const Json* tool_calls(const Json& m) {
  const Json* calls = json::get(m, "ToolCalls");
  return calls && calls->is_array() && !calls->empty() ? calls : nullptr;
}

SessionError from_turn(const turn::TurnError& e) {
  return e.code() == turn::TurnError::kInvalid ? SessionError::refused(e.message())
                                               : SessionError::internal(e.message());
}

}  // namespace

Json with_id(Json message, std::string_view role_word, std::size_t position) {
  auto id = json::get_str(message, "ID");
  if (!id || id->empty()) message["ID"] = synthetic(role_word, position);
  return message;
}

bool matches_id(const Json& message, std::string_view role_word, std::size_t position, std::string_view target) {
  if (auto id = json::get_str(message, "ID"); id && *id == target) return true;
  return synthetic(role_word, position) == target;
}

SessionResult<std::vector<Json>> prefix(std::vector<Json> messages, std::string_view item_id) {
  std::size_t cut = messages.size();
  if (!item_id.empty()) {
    cut = SIZE_MAX;
    for (std::size_t i = 0; i < messages.size() && cut == SIZE_MAX; ++i) {
      const Json& m = messages[i];
      auto role = json::get_str(m, "Role");
      bool answers = (role == "assistant" && matches_id(m, "msg", i, item_id)) ||
                     (role == "user" && !hidden(m) && matches_id(m, "user", i, item_id));
      if (!answers) continue;
      cut = i + 1;
      if (tool_calls(m))
        while (cut < messages.size() && json::get_str(messages[cut], "Role") == "tool") ++cut;
    }
    if (cut == SIZE_MAX) return std::unexpected(SessionError::invalid(texts::kNoItem));
  }
  std::vector<Json> out;
  std::size_t i = 0;
  while (i < cut) {
    Json& m = messages[i];
    auto role = json::get_str(m, "Role");
    if (role == "user") {
      std::string_view content = json::get_str(m, "Content").value_or("");
      const Json* shown = json::get(m, "Shown");
      bool drop = hidden(m) ? injected(content, true) : ((!shown || shown->is_null()) && injected(content, false));
      if (!drop) out.push_back(with_id(std::move(m), "user", i));
      ++i;
      continue;
    }
    if (role != "assistant") {
      ++i;
      continue;
    }
    const Json* calls = tool_calls(m);
    if (!calls) {
      out.push_back(with_id(std::move(m), "msg", i));
      ++i;
      continue;
    }
    std::set<std::string, std::less<>> expected;
    for (const Json& c : *calls)
      if (auto id = json::get_str(c, "id"); id && !id->empty()) expected.emplace(*id);
    if (expected.size() < calls->size()) return out;
    std::size_t at = i;
    std::set<std::string, std::less<>> seen;
    std::vector<Json> results;
    ++i;
    while (i < cut && json::get_str(messages[i], "Role") == "tool") {
      auto call_id = json::get_str(messages[i], "ToolCallID");
      if (call_id && expected.contains(*call_id) && !seen.contains(*call_id)) {
        seen.emplace(*call_id);
        results.push_back(with_id(std::move(messages[i]), "tool", i));
      }
      ++i;
    }
    if (seen.size() != expected.size()) return out;
    out.push_back(with_id(std::move(messages[at]), "msg", at));
    for (Json& r : results) out.push_back(std::move(r));
  }
  return out;
}

rpc::Answer<ForkParams> ForkParams::from_json(const Json& params) {
  auto source_id = json::get_str(params, "sessionId");
  if (!source_id || source_id->empty()) return std::unexpected(rpc::Error::invalid_params(texts::kNeedSession));
  ForkParams p{std::string(*source_id)};
  if (const Json* item = json::get(params, "itemId"); item && !item->is_null()) {
    if (!item->is_string()) return std::unexpected(rpc::Error::invalid_params(texts::kBadItem));
    p.item_id = item->get<std::string>();
  }
  if (const Json* requested = json::get(params, "model"); requested && !requested->is_null()) p.model = requested;
  return p;
}

SessionResult<ForkReply> fork(const Path& home, const ForkParams& params, const attachments::Store* store) {
  const std::string* source_id = &params.session_id;
  const std::string& item_id = params.item_id;
  auto db = turn::submission_db(home);
  if (!db) return std::unexpected(from_turn(db.error()));
  sqlite::Connection& conn = *db;
  auto tx = TRY(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  bool archived_column = TRY(session_store::has_column(conn, "archived_at"));
  auto st = TRY(conn.prepare(std::string("SELECT title,workdir,config,messages FROM sessions WHERE id=? ") +
                             (archived_column ? "AND archived_at=0" : "")));
  TRY(st.bind(1, *source_id));
  if (!TRY(st.step())) return std::unexpected(SessionError::invalid(texts::kNoSource));
  std::string title = st.text(0), workdir = st.text(1), config_text = st.text(2), messages_text = st.text(3);
  {
    auto running = TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM submissions WHERE session_id=? AND state='running')"));
    TRY(running.bind(1, *source_id));
    TRY(running.step());
    if (running.i64(0) != 0) return std::unexpected(SessionError::invalid(texts::kRunning));
  }
  auto history = history::read_raw_messages(conn, *source_id, messages_text);
  if (!history) return std::unexpected(SessionError::internal(history.error().text()));
  auto copied = TRY(prefix(std::move(*history), item_id));

  auto parsed = json::parse(config_text);
  if (!parsed) return std::unexpected(SessionError::internal(parsed.error().text()));
  if (!parsed->is_object()) return std::unexpected(SessionError::internal(json::invalid_type(*parsed, "a map")));
  Json config = std::move(*parsed);
  std::string new_title = std::string(text::take_chars(text::trim(title), 190)) + " (fork)";
  config["title"] = new_title;
  config["workdir"] = workdir;
  config["forkSourceId"] = *source_id;
  config["forkItemId"] = item_id;
  for (const char* key : {"parentId", "contextUsage", "agentPath"}) config.erase(key);
  Json model;
  if (params.model) {
    model = TRY(parse_model(*params.model, true));
  } else {
    Json own = config.contains("model") ? config["model"] : Json();
    config.erase("model");
    model = TRY(parse_model(own, false));
  }
  config["model"] = model;

  int64_t turns = 0;
  for (const Json& m : copied) turns += json::get_str(m, "Role") == "user" && !hidden(m);
  int64_t now = tovira::platform::time::system_clock().now_ms();
  Json list = Json::array();
  for (const Json& m : copied) list.push_back(m);
  Json notice = Json::object();
  notice["ID"] = "fork_context_" + tovira::platform::crypto::uuid_v4_simple();
  notice["Role"] = "user";
  notice["Content"] = kForkNotice;
  notice["Shown"] = Json::object({{"Hidden", true}});
  list.push_back(std::move(notice));
  std::string new_id = "s_" + tovira::platform::crypto::uuid_v4_simple();
  std::string model_name(json::get_str(model, "model").value_or(""));
  TRY(
      conn.execute("INSERT INTO sessions (id,title,created_at,updated_at,workdir,model,turn_count,config,messages) "
                   "VALUES (?1,?2,?3,?3,?4,?5,?6,?7,?8)",
                   new_id, new_title, now, workdir, model_name, turns, json::dump(config), json::dump(list)));
  for (const Json& m : copied)
    TRY(conn.execute("INSERT INTO transcript(session_id,message_id,body) VALUES (?,?,?)", new_id,
                     json::get_str(m, "ID").value_or(""), json::dump(m)));
  std::optional<attachments::ForkGrant> grant;
  if (store) {
    auto granted = store->grant_fork(*source_id, new_id);
    if (!granted) return std::unexpected(SessionError::internal(granted.error().message));
    grant.emplace(std::move(*granted));
  }
  TRY(tx.commit());
  if (grant) grant->keep();
  return ForkReply{std::move(new_id)};
}

}  // namespace tovira_app_server::session::fork
