/*
 * Builds the turns that run sub-agents. A new child begins as a copy of its parent's session
 * config, adjusted for title, paths, model and reasoning effort, plus whatever part of the
 * conversation the caller chose. The parent is read and the child's session row and first
 * submission are written inside one transaction, so the two rows appear together. Access to the
 * parent's attachments is arranged just before the commit and made lasting after it. A later task
 * for an existing child goes through the ordinary input admission instead.
 */
#include "agent_server/turn/child.hpp"

#include "agent_server/attachments/attachments.hpp"
#include "agent_server/history/message.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/session/fork.hpp"
#include "agent_server/turn/admission.hpp"
#include "agent_server/turn/input.hpp"
#include "agent_server/turn/instructions.hpp"
#include "agent_server/turn/prepare.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;

namespace {

constexpr const char* kModelRefused = texts::kChildModelRefused;
constexpr const char* kCannotCopy = texts::kChildCannotCopy;
using texts::kFollowupNotStarted;

// Decides what counts as one turn when history is limited to the last N. Only a Hidden value of
// exactly true hides a user message; a missing Shown, or one that is not an object, leaves it
// visible.
bool visible_user(const Json& m) {
  if (json::get_str(m, "Role") != "user") return false;
  const Json* shown = json::get(m, "Shown");
  if (!shown || !shown->is_object()) return true;
  const Json* hidden = json::get(*shown, "Hidden");
  return !(hidden && hidden->is_boolean() && hidden->get<bool>());
}

}  // namespace

std::expected<Turn, TurnError> prepare_child(const std::filesystem::path& home,
                                             const std::optional<std::filesystem::path>& database,
                                             const TurnServices& services, const ChildReservation& child,
                                             std::string_view parent_agent_path, const SpawnRequest& spawn,
                                             HistoryChoice history) {
  auto conn = TRY(submission_db(home));
  // Immediate takes SQLite's write lock up front, so no other writer can change the parent's
  // config or messages between the reads here and the inserts below.
  auto tx = TRY_INTERNAL(sqlite::Transaction::begin(conn, sqlite::Begin::Immediate));
  std::string workdir;
  auto [config_text, messages_text] = TRY(active_session(conn, child.parent_id, &workdir));
  Json config = TRY_INTERNAL(json::parse(config_text));
  if (!config.is_object()) return std::unexpected(TurnError::internal(json::invalid_type(config, "a map")));
  std::string title = "↳ " + spawn.task_name;
  config["title"] = title;
  config["parentId"] = child.parent_id;
  config["agentPath"] = child.agent_path;
  for (const char* key : {"contextUsage", "forkSourceId", "forkItemId"}) config.erase(key);
  if (spawn.model) {
    auto models = providers::collaborator_models(database);
    if (!models) return std::unexpected(TurnError::invalid(models.error().message));
    const Json* chosen = nullptr;
    for (const Json& entry : *models) {
      // An entry whose providerId is missing or not an unsigned number gives nullopt and so can
      // never match.
      auto id = json::get(entry, "providerId") ? json::as_u64(entry["providerId"]) : std::nullopt;
      if (id && static_cast<int64_t>(*id) == spawn.model->provider_id &&
          json::get_str(entry, "model") == std::string_view(spawn.model->model)) {
        chosen = &entry;
        break;
      }
    }
    if (!chosen) return std::unexpected(TurnError::invalid(kModelRefused));
    // The model object is rebuilt from three keys rather than patched, so the parent's reasoning
    // settings do not carry over to a different model. A key the entry lacks becomes null.
    Json model = Json::object();
    for (const char* key : {"providerId", "model", "contextWindow"})
      model[key] = json::get(*chosen, key) ? (*chosen)[key] : Json();
    config["model"] = std::move(model);
    config["modelSeesImages"] = json::get_str(*chosen, "vision") == "supported";
  }
  // Must follow the model replacement above, which would otherwise throw these two keys away.
  if (spawn.reasoning_effort) {
    if (!config.contains("model") || !config["model"].is_object()) config["model"] = Json::object();
    config["model"]["reasoningEffort"] = *spawn.reasoning_effort;
    config["model"]["reasoningExplicit"] = true;
  }

  Json inherited = Json::array();
  // Last with 0 turns has to be caught here: the scan below compares after incrementing, so it
  // would never match 0, and the whole conversation would be copied.
  bool none =
      history.kind == HistoryChoice::Kind::None || (history.kind == HistoryChoice::Kind::Last && history.turns == 0);
  if (!none) {
    auto read = history::read_raw_messages(conn, child.parent_id, messages_text);
    if (!read) return std::unexpected(TurnError::internal(read.error().text()));
    auto cleaned = session::fork::prefix(std::move(*read), "");
    if (!cleaned) return std::unexpected(TurnError::invalid(kCannotCopy));
    std::size_t from = 0;
    if (history.kind == HistoryChoice::Kind::Last) {
      uint64_t seen = 0;
      // Walks back to the Nth visible user message from the end and copies from there. For user,
      // assistant, user, assistant with turns 1, it stops at index 2 and copies indexes 2 and 3.
      // With fewer than N such messages, from stays 0 and everything is inherited.
      for (std::size_t i = cleaned->size(); i-- > 0;)
        if (visible_user((*cleaned)[i]) && ++seen == history.turns) {
          from = i;
          break;
        }
    }
    for (std::size_t i = from; i < cleaned->size(); ++i) inherited.push_back(std::move((*cleaned)[i]));
  }

  int64_t now = services.clock->now_ms();
  std::string model_name;
  if (const Json* m = json::get(config, "model"))
    if (auto name = json::get_str(*m, "model")) model_name = *name;
  // Parameter ?3 is bound once and used for both created_at and updated_at.
  TRY_INTERNAL(
      conn.execute("INSERT INTO sessions (id,title,created_at,updated_at,workdir,model,turn_count,config,messages) "
                   "VALUES (?1,?2,?3,?3,?4,?5,0,?6,?7)",
                   child.child_id, title, now, workdir, model_name, json::dump(config), json::dump(inherited)));

  std::string request_id = tovira::platform::crypto::uuid_v4_simple();
  std::string turn_id = "turn_" + tovira::platform::crypto::uuid_v4_simple();
  std::string text = fill(texts::kSubAgentTask, {child.agent_path, parent_agent_path, spawn.message});
  Json params = Json::object({{"sessionId", child.child_id}, {"requestId", request_id}, {"text", text}});
  Input input = TRY(Input::parse(params));
  // The row holds the same params that Input was parsed from, and shares its request and turn ids
  // with prepare_turn below.
  TRY_INTERNAL(conn.execute("INSERT INTO submissions VALUES (?,?,?,?,?,?,?)", child.child_id, request_id,
                            "kesh-collaboration", turn_id, "running", json::dump(params), now));
  Turn turn = TRY(prepare_turn(conn, home, database, services, std::move(input), request_id, turn_id));
  // A child that inherits the conversation may read what it mentions: it becomes an owner
  // of the parent's attachments. The grant is undone if the child's row never commits.
  std::optional<attachments::ForkGrant> grant;
  if (!none && services.attachment_root) {
    auto granted = attachments::Store(*services.attachment_root).grant_fork(child.parent_id, child.child_id);
    if (!granted) return std::unexpected(TurnError::invalid(granted.error().message));
    grant.emplace(std::move(*granted));
  }
  TRY_INTERNAL(tx.commit());
  if (grant) grant->keep();
  return turn;
}

std::expected<Turn, TurnError> prepare_agent_followup(const std::filesystem::path& home,
                                                      const std::optional<std::filesystem::path>& database,
                                                      const TurnServices& services, std::string_view session_id,
                                                      std::string_view text) {
  Json params = Json::object({{"sessionId", session_id}, {"text", text}});
  auto admitted = TRY(admit_input(home, database, services, std::move(params), false, true));
  // Only an admission that prepared a turn right away can be returned; any other result becomes an
  // error for the caller.
  if (auto* prepared = std::get_if<Prepared>(&admitted)) return std::move(prepared->turn);
  return std::unexpected(TurnError::invalid(kFollowupNotStarted));
}

}  // namespace tovira_app_server::turn
