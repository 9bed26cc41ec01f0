// Forking a session at a message: the copied history (cleaned of system-injected notes and
// unfinished tool-call groups) with a hidden fork notice, in a new idle desktop session.
// `prefix` also serves child sessions that inherit their parent's history.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_server/attachments/attachments.hpp"
#include "agent_server/session/session.hpp"

namespace tovira_app_server::session::fork {

inline constexpr const char* kForkNotice =
    "This chat was forked from an earlier conversation. Treat the copied messages as historical context. Follow the "
    "new user request. Do not automatically continue unfinished work from the source chat.";

// "session/fork": the source session, the message to fork at and the fork's own model.
struct ForkParams {
  std::string session_id;
  std::string item_id;          // "" forks the whole history
  const Json* model = nullptr;  // given and not null; checked once the source is read
  static rpc::Answer<ForkParams> from_json(const Json& params);
};

struct ForkReply {
  std::string session_id;
  Json to_json() const { return Json::object({{"sessionId", session_id}}); }
};

// "session/fork": answers {"sessionId": new id}. With a store, the fork shares the source's
// attachments, and only once the new session is committed.
SessionResult<ForkReply> fork(const Path& home, const ForkParams& params, const attachments::Store* store = nullptr);

// The messages carried over up to and including the message `item_id` names (all when empty).
SessionResult<std::vector<Json>> prefix(std::vector<Json> messages, std::string_view item_id);

Json with_id(Json message, std::string_view role_word, std::size_t position);
bool matches_id(const Json& message, std::string_view role_word, std::size_t position, std::string_view target);

}  // namespace tovira_app_server::session::fork
