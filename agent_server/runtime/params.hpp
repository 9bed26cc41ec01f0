// The params and results of the runtime table's session, turn and page-answer methods, read
// once by the binder. Each reader keeps the refusal texts and their order; a member it does
// not name is left to the module that reads the params object itself (the turn admission,
// the session store).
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

using rpc::kArray;
using rpc::kBoolean;
using rpc::kInteger;
using rpc::kNull;
using rpc::kObject;
using rpc::kString;
using rpc::Shape;

// `sessionId` when it is a string, else empty: the method itself says what an empty one means.
struct SessionParams {
  std::string_view session_id;
  static rpc::Answer<SessionParams> read(rpc::Reader& r) { return SessionParams{r.text_or_empty("sessionId")}; }
};

// A `sessionId` that must be given.
struct SessionIdParams {
  std::string_view session_id;
  static rpc::Answer<SessionIdParams> read(rpc::Reader& r) {
    auto id = TRY(r.text("sessionId", texts::kSessionIdRequired));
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
  static rpc::Answer<RecoverParams> read(rpc::Reader& r) {
    RecoverParams p{r.text_or_empty("sessionId")};
    p.action = r.text("action");
    p.request_id = r.text_or_empty("requestId");
    p.turn_id = r.text_or_empty("turnId");
    return p;
  }
};

struct InitializeParams {
  bool user_input = false;     // capabilities.userInput is true
  bool live_timeline = false;  // liveTimeline is true
  static rpc::Answer<InitializeParams> read(rpc::Reader& r) {
    InitializeParams p;
    p.user_input = r.object("capabilities").flag("userInput") == true;
    p.live_timeline = r.flag("liveTimeline") == true;
    return p;
  }
};

struct InterruptParams {
  std::string_view session_id;
  std::string_view turn_id;  // empty: whichever turn runs
  static rpc::Answer<InterruptParams> read(rpc::Reader& r) {
    return InterruptParams{r.text_or_empty("sessionId"), r.text_or_empty("turnId")};
  }
};

struct ArchiveParams {
  std::string_view session_id;
  bool archived = false;
  static rpc::Answer<ArchiveParams> read(rpc::Reader& r) {
    auto id = TRY(r.text("sessionId", texts::kSessionIdRequired));
    if (id.empty()) return std::unexpected(rpc::Error::invalid_params(texts::kSessionIdRequired));
    ArchiveParams p{id};
    if (const rpc::Json* a = r.member("archived", Shape::of(kBoolean | kNull)); a && !a->is_null()) {
      if (!a->is_boolean()) return std::unexpected(rpc::Error::invalid_params(texts::kBadArchived));
      p.archived = a->get<bool>();
    }
    return p;
  }
};

struct ResumeParams {
  std::string_view session_id;
  bool recovery_model = false;  // refresh.recoveryModel given and not null
  static rpc::Answer<ResumeParams> read(rpc::Reader& r) {
    ResumeParams p{r.text_or_empty("sessionId")};
    const rpc::Json* recovery = r.object("refresh").member("recoveryModel", Shape::of(kObject | kNull));
    p.recovery_model = recovery && !recovery->is_null();
    return p;
  }
};

struct AttachmentListParams {
  std::string_view session_id;
  uint64_t offset = 0;  // anything but a non-negative integer reads as 0
  static rpc::Answer<AttachmentListParams> read(rpc::Reader& r) {
    AttachmentListParams p{r.text_or_empty("sessionId")};
    p.offset = r.count("offset").value_or(0);
    return p;
  }
};

struct ChangeUndoParams {
  std::string_view session_id;
  std::string change_id;
  static rpc::Answer<ChangeUndoParams> read(rpc::Reader& r) {
    return ChangeUndoParams{r.text_or_empty("sessionId"), std::string(r.text_or_empty("changeId"))};
  }
};

struct ApprovalRespondParams {
  std::string_view id;
  bool approved = false;
  const rpc::Json* scope = nullptr;  // as given; none when missing
  static rpc::Answer<ApprovalRespondParams> read(rpc::Reader& r) {
    ApprovalRespondParams p;
    p.id = TRY(r.text("id", approval::texts::kMissingApprovalId));
    p.approved = TRY(r.flag("approved", approval::texts::kMissingApprovalResult));
    p.scope = r.member("scope", Shape::of(kString | kNull));
    return p;
  }
};

// The page's answer to a question, as "question/respond" and a response frame carry it.
inline Shape question_answer_shape() {
  return Shape::object({rpc::optional("selected", Shape::array_of(Shape::of(kString))),
                        rpc::optional("text", Shape::of(kString)), rpc::optional("skip", Shape::of(kBoolean))});
}

struct QuestionRespondParams {
  std::string_view id;
  question::Answer answer;
  static rpc::Answer<QuestionRespondParams> read(rpc::Reader& r) {
    auto id = TRY(r.text("id", question::texts::kMissingQuestionId));
    const rpc::Json* raw = r.member("answer", question_answer_shape(), true);
    auto answer = raw ? question::Answer::read(*raw) : std::nullopt;
    if (!answer) return std::unexpected(rpc::Error::invalid_params(question::texts::kBadAnswer));
    return QuestionRespondParams{id, std::move(*answer)};
  }
};

// {"deleted": [...]}: the session and its descendants, removed.
struct DeleteResult {
  std::vector<std::string> deleted;
  rpc::Json to_json() const { return rpc::Json::object({{"deleted", deleted}}); }
  static Shape shape() { return Shape::object({rpc::required("deleted", Shape::array_of(Shape::of(kString)))}); }
};

// {"sessions": [...]}: the session and its descendants, archived or brought back.
struct ArchiveResult {
  std::vector<std::string> sessions;
  rpc::Json to_json() const { return rpc::Json::object({{"sessions", sessions}}); }
  static Shape shape() { return Shape::object({rpc::required("sessions", Shape::array_of(Shape::of(kString)))}); }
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
  static Shape shape() { return Shape::object({rpc::required("approvals", Shape::of(kArray))}); }
};
struct PendingQuestionsResult {
  rpc::Json questions;
  rpc::Json to_json() && {
    rpc::Json out = rpc::Json::object();
    out["questions"] = std::move(questions);
    return out;
  }
  static Shape shape() { return Shape::object({rpc::required("questions", Shape::of(kArray))}); }
};

// {"accepted": ...}: whether a waiting request took the page's answer.
struct AcceptedResult {
  bool accepted = false;
  rpc::Json to_json() const { return rpc::Json::object({{"accepted", accepted}}); }
  static Shape shape() { return Shape::object({rpc::required("accepted", Shape::of(kBoolean))}); }
};

}  // namespace tovira_app_server::runtime
