#include "agent_server/queue/queue.hpp"

#include "agent_server/turn/streamed.hpp"
#include "agent_server/turn_store/store.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::queue {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace texts = turn::texts;

namespace {

// The states are listed whole so the (session, state) index finds the waiting rows alone;
// a condition that names some of them only inside an OR reads every row the session has.
constexpr const char* kWaiting =
    " AND state IN ('queued','uncertain','running') AND (state<>'running' OR ?{0} IS NULL OR turn_id<>?{0})";

std::string waiting_condition(char param) {
  std::string s = kWaiting;
  for (std::size_t pos; (pos = s.find("{0}")) != std::string::npos;) s.replace(pos, 3, 1, param);
  return s;
}

}  // namespace

std::expected<EditParams, TurnError> EditParams::read(const Json& params) {
  EditParams p{std::string(json::get_str(params, "sessionId").value_or(""))};
  auto request_id = json::get_str(params, "requestId");
  if (!request_id || request_id->empty()) return std::unexpected(TurnError::invalid(texts::kQueueNeedRequestId));
  auto new_text = json::get_str(params, "text");
  auto expected_text = json::get_str(params, "expectedText");
  if (!new_text || !expected_text) return std::unexpected(TurnError::invalid(texts::kQueueNeedEdit));
  p.request_id = *request_id;
  p.text = *new_text;
  p.expected_text = *expected_text;
  return p;
}

std::expected<Json, TurnError> edit(const Path& home, std::string_view session_id, const Json& params) {
  EditParams p = TRY(EditParams::read(params));
  p.session_id = session_id;
  return edit(home, p);
}

std::expected<Json, TurnError> edit(const Path& home, const EditParams& params) {
  const std::string& session_id = params.session_id;
  const std::string* request_id = &params.request_id;
  const std::string* new_text = &params.text;
  const std::string* expected_text = &params.expected_text;

  auto conn = TRY(turn::submission_db(home));
  auto tx = TRY_INTERNAL(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  auto st = TRY_INTERNAL(conn.prepare(
      "SELECT COALESCE(json_extract(payload,'$.text'),''),"
      " (COALESCE(json_array_length(payload,'$.images'),0) + COALESCE(json_array_length(payload,'$.audioPaths'),0) +"
      " COALESCE(json_array_length(payload,'$.references'),0)) > 0"
      " FROM submissions WHERE session_id=? AND request_id=? AND state='queued'"
      " AND json_extract(payload,'$.mode')='queue'"));
  TRY_INTERNAL(st.bind_all(session_id, *request_id));
  if (!TRY_INTERNAL(st.step())) return std::unexpected(TurnError::invalid(texts::kQueueLeftEdit));
  std::string stored = st.text(0);
  bool has_more = st.i64(1) != 0;
  if (stored != *expected_text) return std::unexpected(TurnError::invalid(texts::kQueueChanged));
  if (tovira::platform::text::trim(*new_text).empty() && !has_more)
    return std::unexpected(TurnError::invalid(texts::kQueueEmpty));
  TRY_INTERNAL(
      conn.execute("UPDATE submissions SET payload=json_set(payload,'$.text',?) WHERE session_id=? AND request_id=?",
                   *new_text, session_id, *request_id));
  TRY_INTERNAL(tx.commit());
  return Json::object({{"edited", true}});
}

std::expected<std::string, TurnError> queued_turn(const Path& home, std::string_view session_id,
                                                  std::string_view request_id) {
  auto conn = TRY(turn::submission_db(home));
  auto st = TRY_INTERNAL(
      conn.prepare("SELECT turn_id FROM submissions WHERE session_id=? AND request_id=? AND state='queued' AND "
                   "json_extract(payload,'$.mode')='queue'"));
  TRY_INTERNAL(st.bind_all(session_id, request_id));
  if (!TRY_INTERNAL(st.step())) return std::unexpected(TurnError::invalid(texts::kQueueLeftSteer));
  return st.text(0);
}

std::expected<Json, TurnError> dismiss(const Path& home, std::string_view session_id, std::string_view request_id,
                                       const std::optional<std::string>& running_turn) {
  auto conn = TRY(turn::submission_db(home));
  auto tx = TRY_INTERNAL(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  // What a cut-off turn of the message had streamed stays in the conversation it was shown in.
  std::optional<std::string> turn_id;
  {
    auto st = TRY_INTERNAL(
        conn.prepare("SELECT turn_id FROM submissions WHERE session_id=?1 AND request_id=?2" + waiting_condition('3')));
    TRY_INTERNAL(st.bind_all(session_id, request_id, running_turn));
    if (TRY_INTERNAL(st.step())) turn_id = st.text(0);
  }
  if (turn_id)
    if (auto folded = turn::fold_streamed(conn, session_id, *turn_id); !folded)
      return std::unexpected(TurnError::internal(folded.error().message));
  std::string sql =
      "UPDATE submissions SET state='dismissed' WHERE session_id=?1 AND request_id=?2" + waiting_condition('3');
  auto changed = TRY_INTERNAL(conn.execute(sql, session_id, request_id, running_turn));
  if (changed == 0) return std::unexpected(TurnError::invalid(texts::kQueueNotWaiting));
  TRY_INTERNAL(tx.commit());
  return Json::object({{"dismissed", true}});
}

std::expected<std::vector<std::string>, TurnError> queued_ids(const Path& home, std::string_view session_id) {
  auto conn = TRY(turn::submission_db(home));
  auto st = TRY_INTERNAL(conn.prepare(
      "SELECT request_id FROM submissions WHERE session_id=? AND state='queued' ORDER BY created_at, rowid"));
  TRY_INTERNAL(st.bind(1, session_id));
  std::vector<std::string> ids;
  while (TRY_INTERNAL(st.step())) ids.push_back(st.text(0));
  return ids;
}

namespace snapshot {

std::expected<Json, TurnError> waiting(sqlite::Connection& conn, std::string_view session_id,
                                       const std::optional<std::string>& running_turn) {
  std::string sql =
      "SELECT request_id, turn_id, CASE state WHEN 'running' THEN 'uncertain' ELSE state END,"
      " COALESCE(json_extract(payload,'$.mode'),''), COALESCE(json_extract(payload,'$.text'),''), created_at"
      " FROM submissions WHERE session_id=?1" +
      waiting_condition('2') + " ORDER BY created_at, rowid";
  auto st = TRY_INTERNAL(conn.prepare(sql));
  TRY_INTERNAL(st.bind_all(session_id, running_turn));
  Json items = Json::array();
  while (TRY_INTERNAL(st.step())) {
    Json item = Json::object();
    item["requestId"] = TRY_INTERNAL(st.get_text(0));
    item["turnId"] = TRY_INTERNAL(st.get_text(1));
    item["state"] = TRY_INTERNAL(st.get_text(2));
    Json payload = Json::object();
    payload["mode"] = st.text(3);
    payload["text"] = st.text(4);
    item["payload"] = std::move(payload);
    item["createdAt"] = TRY_INTERNAL(st.get_i64(5));
    items.push_back(std::move(item));
  }
  return items;
}

std::expected<ForkOrigin, TurnError> fork_origin(sqlite::Connection& conn, std::string_view session_id) {
  auto st = TRY_INTERNAL(conn.prepare(
      "SELECT COALESCE(json_extract(config,'$.forkSourceId'),''), COALESCE(json_extract(config,'$.forkItemId'),'')"
      " FROM sessions WHERE id=?"));
  TRY_INTERNAL(st.bind(1, session_id));
  if (!TRY_INTERNAL(st.step())) return std::unexpected(TurnError::invalid(turn::kNoSuchSession));
  return ForkOrigin{st.text(0), st.text(1)};
}

std::expected<std::optional<UncertainExecution>, TurnError> uncertain_execution(sqlite::Connection& conn,
                                                                                std::string_view session_id) {
  auto st = TRY_INTERNAL(conn.prepare(
      "SELECT COALESCE(json_extract(body,'$.turnId'),''), COALESCE(json_extract(body,'$.startedAt'),0)"
      " FROM work_state WHERE session_id=? AND kind='execution' AND json_extract(body,'$.state')='uncertain'"));
  TRY_INTERNAL(st.bind(1, session_id));
  if (!TRY_INTERNAL(st.step())) return std::optional<UncertainExecution>();
  return std::optional<UncertainExecution>(UncertainExecution{st.text(0), st.i64(1)});
}

}  // namespace snapshot

}  // namespace tovira_app_server::queue
