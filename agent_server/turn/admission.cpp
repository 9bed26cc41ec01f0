#include "agent_server/turn/admission.hpp"

#include "agent_server/attachments/attachments.hpp"
#include "agent_server/chat_model/image.hpp"
#include "agent_server/turn/instructions.hpp"
#include "agent_server/turn/prepare.hpp"
#include "agent_server/turn/streamed.hpp"
#include "agent_server/turn_store/store.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/sqlite/store.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace crypto = tovira::platform::crypto;

namespace {

Json strings(const std::optional<std::vector<std::string>>& list) {
  Json out = Json::array();
  if (list)
    for (const auto& s : *list) out.push_back(s);
  return out;
}

Json claim_ids(const Input& input) {
  Json out = Json::array();
  if (input.attachment_claims)
    for (const auto& c : *input.attachment_claims) out.push_back(c.id);
  return out;
}

}  // namespace

std::string fingerprint(const Input& input) {
  std::string tag;
  std::string bytes;
  if (!input.references.empty()) {
    tag = "kesh-references";
    bytes = json::dump(Json::array({input.text, strings(input.images), strings(input.audio_paths),
                                    history::thread::record_references(input.references), claim_ids(input)}));
  } else if (input.has_audio()) {
    tag = "kesh-audio";
    bytes = json::dump(Json::array({input.text, strings(input.images), strings(input.audio_paths), claim_ids(input)}));
  } else if (input.has_claims()) {
    tag = "kesh-attachments";
    bytes = json::dump(Json::array({input.text, strings(input.images), claim_ids(input)}));
  } else if (input.has_images()) {
    tag = "kesh-images";
    bytes = json::dump(Json::array({input.text, strings(input.images)}));
  } else {
    tag = "kesh-text";
    bytes = input.text;
  }
  return tag + ":" + crypto::sha256_hex(bytes);
}

Json stored_payload(Json params, const Input& input, const std::string& request_id) {
  params["requestId"] = request_id;
  if (params.contains("references")) params["references"] = history::thread::record_references(input.references);
  params.erase("attachmentClaims");
  return params;
}

namespace {

// A submission of the session is "running" and no turn of this process runs it: one another
// process runs now, or one left from a process that stopped, to be checked.
TurnError running_refusal(const sqlite::Connection& conn, std::string_view session_id) {
  if (sqlite::running_elsewhere(conn.file_path(), session_id)) return TurnError::invalid(texts::kRunningElsewhere);
  return TurnError::invalid(texts::kRunningLeft);
}

}  // namespace

std::expected<void, TurnError> ensure_no_running(sqlite::Connection& conn, std::string_view session_id) {
  auto st =
      TRY_INTERNAL(conn.prepare("SELECT EXISTS(SELECT 1 FROM submissions WHERE session_id = ? AND state = 'running')"));
  TRY_INTERNAL(st.bind(1, session_id));
  TRY_INTERNAL(st.step());
  if (TRY_INTERNAL(st.get_i64(0)) != 0) return std::unexpected(running_refusal(conn, session_id));
  return {};
}

rpc::Answer<StartParams> StartParams::from_json(const Json& params) {
  auto input = Input::parse(params);
  if (!input) return std::unexpected(rpc::error_of(input.error()));
  return StartParams{std::move(*input), &params};
}

std::expected<Admission, TurnError> admit_input(const Path& home, const std::optional<Path>& database,
                                                const TurnServices& services, Json params, bool busy,
                                                bool agent_followup, const BeforeCommit& before_commit) {
  Input input = TRY(Input::parse(params));
  return admit(home, database, services, std::move(input), std::move(params), busy, agent_followup, before_commit);
}

std::expected<Admission, TurnError> admit(const Path& home, const std::optional<Path>& database,
                                          const TurnServices& services, Input input, Json params, bool busy,
                                          bool agent_followup, const BeforeCommit& before_commit) {
  input.agent_followup = agent_followup;
  std::string request_id =
      input.request_id && !input.request_id->empty() ? *input.request_id : crypto::uuid_v4_hyphenated();
  if (request_id.size() > 256) return std::unexpected(TurnError::invalid(texts::kRequestIdTooLong));
  std::string print = fingerprint(input);
  Json payload = stored_payload(std::move(params), input, request_id);

  auto conn = TRY(submission_db(home));
  auto tx = TRY_INTERNAL(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  {
    auto st = TRY_INTERNAL(
        conn.prepare("SELECT fingerprint, turn_id, state FROM submissions WHERE session_id = ? AND request_id = ?"));
    TRY_INTERNAL(st.bind_all(input.session_id, request_id));
    if (TRY_INTERNAL(st.step())) {
      if (st.text(0) != print) return std::unexpected(TurnError::invalid(texts::kRequestIdReused));
      return Admission(Existing{st.text(1), st.text(2) == "queued"});
    }
  }
  // The caller holds the turn-start lock and found no turn of the session running, so a
  // "running" row here is a turn that ended without its last write (the process died): it is
  // recorded as the interrupted turn it is, which the queue view already shows it as.
  if (input.past_interrupted && !busy)
    TRY_INTERNAL(conn.execute("UPDATE submissions SET state='uncertain' WHERE session_id=? AND state='running'",
                              input.session_id));
  if (input.idle_only) {
    // With no turn of the session live, a "queued" row is held by no turn's queue, so nothing
    // starts it but the user in the window (a message left waiting by a process that died,
    // or one a stopped turn left behind): like interrupted work, it stays listed and does not
    // hold a chat's message back.
    auto st =
        TRY_INTERNAL(conn.prepare("SELECT EXISTS(SELECT 1 FROM submissions WHERE session_id=?1\n"
                                  "AND (state='running' OR (NOT ?2 AND state IN ('queued','uncertain'))))"));
    TRY_INTERNAL(st.bind_all(input.session_id, input.past_interrupted && !busy));
    TRY_INTERNAL(st.step());
    if (busy || st.i64(0) != 0) return std::unexpected(TurnError::invalid(texts::kNotIdle));
  }
  if (!busy) {
    TRY(ensure_no_running(conn, input.session_id));
  } else {
    if (input.mode != "queue") return std::unexpected(TurnError::invalid(texts::kBusy));
    if (input.images) {
      auto images = chat_model::image::read_images(std::span<const std::string>(*input.images));
      if (!images) return std::unexpected(TurnError::invalid(images.error().message));
    }
    TRY(active_session(conn, input.session_id));
  }

  std::string turn_id = "turn_" + crypto::uuid_v4_simple();
  if (auto stored = conn.execute("INSERT INTO submissions VALUES (?,?,?,?,?,?,?)", input.session_id, request_id, print,
                                 turn_id, busy ? "queued" : "running", json::dump(payload),
                                 tovira::platform::time::system_clock().now_ms());
      !stored) {
    // A message for a session that does not exist is refused by the submissions' foreign
    // key; the caller gets the session's absence, not the database's wording.
    auto st = TRY_INTERNAL(conn.prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?)"));
    TRY_INTERNAL(st.bind(1, input.session_id));
    TRY_INTERNAL(st.step());
    if (TRY_INTERNAL(st.get_i64(0)) == 0) return std::unexpected(TurnError::invalid(texts::kSessionGone));
    return std::unexpected(TurnError::internal(stored.error()));
  }

  std::vector<attachments::Claim> claims;
  if (input.has_claims())
    for (const auto& c : *input.attachment_claims) claims.push_back({c.id, c.claim_token});
  std::string session_id = input.session_id;
  Admission outcome;
  // Claims are bound after the preparation and may still refuse the message: a request sent
  // ahead waits for them.
  const BeforeCommit* ahead = claims.empty() && before_commit ? &before_commit : nullptr;
  if (!busy) {
    outcome = Prepared{
        TRY(prepare_turn(conn, home, database, services, std::move(input), request_id, turn_id, false, ahead))};
  } else {
    outcome = Queued{turn_id, request_id};
  }
  // Claims are bound by the attachment store; a client without one cannot honour them, and
  // a refusal rolls the submission back with everything else.
  // The ownership stays only once the submission is committed: a refusal after binding
  // (or a failed commit) drops the grant, which takes the session off the records again.
  std::optional<attachments::ForkGrant> bound;
  if (!claims.empty()) {
    if (!services.attachment_root) return std::unexpected(TurnError::invalid(texts::kNoAttachmentRoot));
    auto held = attachments::Store(*services.attachment_root).bind_held(session_id, claims);
    if (!held) return std::unexpected(TurnError::invalid(held.error().message));
    bound.emplace(std::move(*held));
  }
  if (auto* prepared = std::get_if<Prepared>(&outcome); prepared && before_commit && !ahead)
    before_commit(prepared->turn);
  TRY_INTERNAL(tx.commit());
  if (bound) bound->keep();
  return outcome;
}

std::expected<Turn, TurnError> claim(const Path& home, const std::optional<Path>& database,
                                     const TurnServices& services, std::string_view session_id,
                                     std::string_view request_id, const BeforeCommit& before_commit) {
  auto conn = TRY(submission_db(home));
  auto tx = TRY_INTERNAL(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  TRY(ensure_no_running(conn, session_id));
  auto st = TRY_INTERNAL(
      conn.prepare("SELECT turn_id,payload FROM submissions WHERE session_id=? AND request_id=? AND state='queued'"));
  TRY_INTERNAL(st.bind_all(session_id, request_id));
  if (!TRY_INTERNAL(st.step())) return std::unexpected(TurnError::invalid(texts::kLeftQueue));
  std::string turn_id = st.text(0);
  auto payload = json::parse(st.text(1));
  if (!payload) return std::unexpected(TurnError::internal(payload.error()));
  (*payload)["sessionId"] = session_id;
  Input input = TRY(Input::parse(*payload));
  Turn turn = TRY(prepare_turn(conn, home, database, services, std::move(input), std::string(request_id), turn_id,
                               false, &before_commit));
  TRY_INTERNAL(
      conn.execute("UPDATE submissions SET state='running' WHERE session_id=? AND request_id=? AND state='queued'",
                   session_id, request_id));
  TRY_INTERNAL(tx.commit());
  return turn;
}

std::expected<Turn, TurnError> resume(const Path& home, const std::optional<Path>& database,
                                      const TurnServices& services, std::string_view session_id,
                                      std::string_view request_id, const BeforeCommit& before_commit) {
  std::string state;
  {
    auto conn = TRY(submission_db(home));
    auto st = TRY_INTERNAL(conn.prepare("SELECT state FROM submissions WHERE session_id=? AND request_id=?"));
    TRY_INTERNAL(st.bind_all(session_id, request_id));
    if (TRY_INTERNAL(st.step())) state = st.text(0);
  }
  if (state != "uncertain" && state != "running")
    return claim(home, database, services, session_id, request_id, before_commit);

  auto conn = TRY(submission_db(home));
  auto tx = TRY_INTERNAL(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  // Another run left to check still holds the session, as it does for any start.
  auto other = TRY_INTERNAL(conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM submissions WHERE session_id=? AND state='running' AND request_id<>?)"));
  TRY_INTERNAL(other.bind_all(session_id, request_id));
  TRY_INTERNAL(other.step());
  if (other.i64(0) != 0) return std::unexpected(running_refusal(conn, session_id));
  auto st =
      TRY_INTERNAL(conn.prepare("SELECT payload,turn_id FROM submissions WHERE session_id=? AND request_id=?"
                                " AND state IN ('uncertain','running')"));
  TRY_INTERNAL(st.bind_all(session_id, request_id));
  if (!TRY_INTERNAL(st.step())) return std::unexpected(TurnError::invalid(texts::kLeftQueue));
  auto payload = json::parse(st.text(0));
  if (!payload) return std::unexpected(TurnError::internal(payload.error()));
  std::string cut_off = st.text(1);
  st.reset();
  // What the cut-off turn had streamed joins the conversation, and the new turn goes on from it.
  if (auto folded = fold_streamed(conn, session_id, cut_off); !folded)
    return std::unexpected(TurnError::internal(folded.error().message));
  (*payload)["sessionId"] = session_id;
  Input input = TRY(Input::parse(*payload));
  // A turn of its own: what the page keeps of the cut-off one (its end, its marks) stays with that.
  std::string turn_id = "turn_" + crypto::uuid_v4_simple();
  Turn turn = TRY(prepare_turn(conn, home, database, services, std::move(input), std::string(request_id), turn_id, true,
                               &before_commit));
  TRY_INTERNAL(
      conn.execute("UPDATE submissions SET state='running', turn_id=?, payload=json_remove(payload,'$.lastError')"
                   " WHERE session_id=? AND request_id=?",
                   turn_id, session_id, request_id));
  TRY_INTERNAL(tx.commit());
  return turn;
}

}  // namespace tovira_app_server::turn
