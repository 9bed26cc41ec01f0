// The params and results of the runtime table's methods, read once by the binder. Each
// reader keeps the refusal texts and their order; a member it does not name is left to the
// module that still reads the params object itself (the turn admission, the session store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/approval/approvals.hpp"
#include "agent_server/question/question.hpp"
#include "agent_server/question/texts.hpp"
#include "agent_server/rpc/bind.hpp"
#include "agent_server/runtime/texts.hpp"

namespace tovira_app_server::runtime {

namespace params_detail {
namespace json = tovira::platform::json;
inline std::string_view str_or_empty(const rpc::Json& params, std::string_view key) {
  return json::get_str(params, key).value_or("");
}
inline bool is_true(const rpc::Json* value) { return value && json::as_bool(*value) == true; }
}  // namespace params_detail

// `sessionId` when it is a string, else empty: the method itself says what an empty one means.
struct SessionParams {
  std::string_view session_id;
  static rpc::Answer<SessionParams> from_json(const rpc::Json& params) {
    return SessionParams{params_detail::str_or_empty(params, "sessionId")};
  }
};

// A `sessionId` that must be given.
struct SessionIdParams {
  std::string_view session_id;
  static rpc::Answer<SessionIdParams> from_json(const rpc::Json& params) {
    auto id = params_detail::str_or_empty(params, "sessionId");
    if (id.empty()) return std::unexpected(rpc::Error::invalid_params(texts::kSessionIdRequired));
    return SessionIdParams{id};
  }
};

// "session/recover": what to do with a message left waiting or a run left uncertain. Which
// member must be given depends on the action and on whether the session's turn runs, so
// the recovery itself refuses what is missing.
struct RecoverParams {
  std::string_view session_id;
  std::optional<std::string_view> action;  // when given as text
  std::string_view request_id;             // empty when missing
  std::string_view turn_id;                // empty: any uncertain run
  static rpc::Answer<RecoverParams> from_json(const rpc::Json& params) {
    namespace json = params_detail::json;
    RecoverParams p{params_detail::str_or_empty(params, "sessionId")};
    if (auto action = json::get_str(params, "action")) p.action = *action;
    p.request_id = params_detail::str_or_empty(params, "requestId");
    p.turn_id = params_detail::str_or_empty(params, "turnId");
    return p;
  }
};

struct InitializeParams {
  bool user_input = false;     // capabilities.userInput is true
  bool live_timeline = false;  // liveTimeline is true
  static rpc::Answer<InitializeParams> from_json(const rpc::Json& params) {
    namespace json = params_detail::json;
    InitializeParams p;
    if (const rpc::Json* caps = json::get(params, "capabilities"))
      p.user_input = params_detail::is_true(json::get(*caps, "userInput"));
    p.live_timeline = params_detail::is_true(json::get(params, "liveTimeline"));
    return p;
  }
};

struct InterruptParams {
  std::string_view session_id;
  std::string_view turn_id;  // empty: whichever turn runs
  static rpc::Answer<InterruptParams> from_json(const rpc::Json& params) {
    return InterruptParams{params_detail::str_or_empty(params, "sessionId"),
                           params_detail::str_or_empty(params, "turnId")};
  }
};

struct ArchiveParams {
  std::string_view session_id;
  bool archived = false;
  static rpc::Answer<ArchiveParams> from_json(const rpc::Json& params) {
    auto id = params_detail::str_or_empty(params, "sessionId");
    if (id.empty()) return std::unexpected(rpc::Error::invalid_params(texts::kSessionIdRequired));
    ArchiveParams p{id};
    if (const rpc::Json* a = params_detail::json::get(params, "archived"); a && !a->is_null()) {
      if (!a->is_boolean()) return std::unexpected(rpc::Error::invalid_params(texts::kBadArchived));
      p.archived = a->get<bool>();
    }
    return p;
  }
};

struct ResumeParams {
  std::string_view session_id;
  bool recovery_model = false;  // refresh.recoveryModel given and not null
  static rpc::Answer<ResumeParams> from_json(const rpc::Json& params) {
    namespace json = params_detail::json;
    ResumeParams p{params_detail::str_or_empty(params, "sessionId")};
    if (const rpc::Json* refresh = json::get(params, "refresh"))
      if (const rpc::Json* recovery = json::get(*refresh, "recoveryModel"); recovery && !recovery->is_null())
        p.recovery_model = true;
    return p;
  }
};

struct AttachmentListParams {
  std::string_view session_id;
  uint64_t offset = 0;  // anything but a non-negative integer reads as 0
  static rpc::Answer<AttachmentListParams> from_json(const rpc::Json& params) {
    AttachmentListParams p{params_detail::str_or_empty(params, "sessionId")};
    if (const rpc::Json* o = params_detail::json::get(params, "offset"))
      if (auto v = params_detail::json::as_u64(*o)) p.offset = *v;
    return p;
  }
};

struct ChangeUndoParams {
  std::string_view session_id;
  std::string change_id;
  static rpc::Answer<ChangeUndoParams> from_json(const rpc::Json& params) {
    return ChangeUndoParams{params_detail::str_or_empty(params, "sessionId"),
                            std::string(params_detail::str_or_empty(params, "changeId"))};
  }
};

struct ApprovalRespondParams {
  std::string_view id;
  bool approved = false;
  const rpc::Json* scope = nullptr;  // as given; none when missing
  static rpc::Answer<ApprovalRespondParams> from_json(const rpc::Json& params) {
    namespace json = params_detail::json;
    const rpc::Json* rid = json::get(params, "id");
    if (!rid || !rid->is_string())
      return std::unexpected(rpc::Error::invalid_params(approval::texts::kMissingApprovalId));
    const rpc::Json* approved = json::get(params, "approved");
    if (!approved || !approved->is_boolean())
      return std::unexpected(rpc::Error::invalid_params(approval::texts::kMissingApprovalResult));
    return ApprovalRespondParams{rid->get_ref<const std::string&>(), approved->get<bool>(), json::get(params, "scope")};
  }
};

struct QuestionRespondParams {
  std::string_view id;
  question::Answer answer;
  static rpc::Answer<QuestionRespondParams> from_json(const rpc::Json& params) {
    namespace json = params_detail::json;
    const rpc::Json* rid = json::get(params, "id");
    if (!rid || !rid->is_string())
      return std::unexpected(rpc::Error::invalid_params(question::texts::kMissingQuestionId));
    const rpc::Json* raw = json::get(params, "answer");
    auto answer = raw ? question::Answer::read(*raw) : std::nullopt;
    if (!answer) return std::unexpected(rpc::Error::invalid_params(question::texts::kBadAnswer));
    return QuestionRespondParams{rid->get_ref<const std::string&>(), std::move(*answer)};
  }
};

// {"deleted": [...]}: the session and its descendants, removed.
struct DeleteResult {
  std::vector<std::string> deleted;
  rpc::Json to_json() const { return rpc::Json::object({{"deleted", deleted}}); }
};

// {"sessions": [...]}: the session and its descendants, archived or brought back.
struct ArchiveResult {
  std::vector<std::string> sessions;
  rpc::Json to_json() const { return rpc::Json::object({{"sessions", sessions}}); }
};

// {"approvals": [...]} and {"questions": [...]}: the requests waiting for the page, as
// their registries list them.
struct PendingApprovalsResult {
  rpc::Json approvals;
  rpc::Json to_json() && {
    rpc::Json out = rpc::Json::object();
    out["approvals"] = std::move(approvals);
    return out;
  }
};
struct PendingQuestionsResult {
  rpc::Json questions;
  rpc::Json to_json() && {
    rpc::Json out = rpc::Json::object();
    out["questions"] = std::move(questions);
    return out;
  }
};

// {"accepted": ...}: whether a waiting request took the page's answer.
struct AcceptedResult {
  bool accepted = false;
  rpc::Json to_json() const { return rpc::Json::object({{"accepted", accepted}}); }
};

}  // namespace tovira_app_server::runtime
