// Host requests: the frame entry every host calls, the page's answers to the requests the
// server put to it (approvals, questions, the phone's attachment reads: each kind listed in
// the table of waiting requests with the reader of its answers) and the rows that list and
// answer those requests, and the installed skills' rows.
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/runtime/runtime.hpp"

#include "agent_server/app_server/server.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/skills/texts.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

Json member(const Json& object, std::string_view key) {
  const Json* v = json::get(object, key);
  return v ? *v : Json();
}

Dispatch of_outcome(app_server::Outcome outcome) {
  Dispatch d;
  d.response = std::move(outcome.response);
  d.shutdown = outcome.shutdown;
  return d;
}

}  // namespace

Dispatch HostRequests::dispatch(const rpc::Frame& frame) const { return dispatch_frame(frame); }

Dispatch HostRequests::front(const rpc::Frame& frame) const {
  return of_outcome(app_server::handle_decoded(frame, rt_.home(), rt_.database()));
}

Dispatch HostRequests::dispatch_front(const Json& id, std::string_view method, const Json& params) const {
  return of_outcome(app_server::dispatch(id, method, params, rt_.home(), rt_.database()));
}

// A request the server sends to itself runs through the whole entry as the page's would,
// without being written out and read back: its id is always 1.
Dispatch HostRequests::dispatch_local_request(std::string_view method, const Json& params) const {
  return dispatch_frame(rpc::request_frame(int64_t{1}, std::string(method), params));
}

std::optional<Dispatch> HostRequests::host_request_frame(const rpc::Frame& frame) const {
  if (frame.kind != rpc::FrameKind::Response) return std::nullopt;
  const rpc::Response& response = *frame.response;
  // An answer frame is consumed whatever became of its request: it never gets a reply.
  if (shared_->calls->answer(response.id, response.result, response.error)) return Dispatch{};
  return std::nullopt;
}

void attach_page_requests(SharedState& shared) {
  // An approval's answer is granted only by an explicit true; its scope is passed on.
  shared.approvals.requests.answered_through(shared.calls);
  shared.calls->kind("approval",
                     [&approvals = shared.approvals](const std::string& id, const std::optional<Json>& result,
                                                     const std::optional<Json>&) {
                       Json given = result ? *result : Json();
                       const Json* approved = json::get(given, "approved");
                       bool yes = approved && approved->is_boolean() && approved->get<bool>();
                       approvals.respond(id, yes, member(given, "scope"));
                     });
  // A question's answer that does not read resolves the question without an answer.
  shared.questions.answered_through(shared.calls);
  shared.calls->kind("question",
                     [&questions = shared.questions](const std::string& id, const std::optional<Json>& result,
                                                     const std::optional<Json>&) {
                       std::optional<question::Answer> answer;
                       if (result) answer = question::Answer::read(*result);
                       questions.respond(id, std::move(answer));
                     });
}

void attach_phone_reads(SharedState& shared) {
  // The phone's answer is a result text or an error message.
  shared.mobile->requests().answered_through(shared.calls);
  shared.calls->kind("attachment", [&mobile = *shared.mobile](const std::string& id, const std::optional<Json>& result,
                                                              const std::optional<Json>& error) {
    Json whole = Json::object();
    if (result) whole["result"] = *result;
    if (error) whole["error"] = *error;
    mobile.respond(id, whole);
  });
}

void bind_page_answer_methods(Rows& rows) {
  rows.bind<rpc::NoParams, PendingApprovalsResult>(
      "approval/pending", [](const Call& c, const rpc::NoParams&) -> rpc::Answer<PendingApprovalsResult> {
        return PendingApprovalsResult{shared_state(c.rt).approvals.requests.pending()};
      });
  rows.bind<ApprovalRespondParams, AcceptedResult>(
          "approval/respond",
          [](const Call& c, const ApprovalRespondParams& p) -> rpc::Answer<AcceptedResult> {
            return AcceptedResult{shared_state(c.rt).approvals.respond(p.id, p.approved, p.scope ? *p.scope : Json())};
          })
      .served(rpc::Lane::None);
  rows.bind<rpc::NoParams, PendingQuestionsResult>(
      "question/pending", [](const Call& c, const rpc::NoParams&) -> rpc::Answer<PendingQuestionsResult> {
        return PendingQuestionsResult{shared_state(c.rt).questions.pending()};
      });
  rows.bind<QuestionRespondParams, AcceptedResult>(
          "question/respond",
          [](const Call& c, const QuestionRespondParams& p) -> rpc::Answer<AcceptedResult> {
            return AcceptedResult{shared_state(c.rt).questions.respond(p.id, p.answer)};
          })
      .served(rpc::Lane::None);
}

namespace {

// The skills of the session's workspace as well as the user's: the workspace is looked up
// only for a session that is named.
struct SkillListParams {
  std::string_view session_id;
  static rpc::Answer<SkillListParams> read(rpc::Reader& r) { return SkillListParams{r.text_or_empty("sessionId")}; }
};

struct SkillToggleParams {
  std::string_view session_id;
  std::string_view id;
  bool enabled = false;
  static rpc::Answer<SkillToggleParams> read(rpc::Reader& r) {
    SkillToggleParams p{r.text_or_empty("sessionId")};
    p.id = TRY(r.text("id", skills::texts::kMissingSkillId));
    p.enabled = TRY(r.flag("enabled", skills::texts::kMissingEnabled));
    return p;
  }
};

struct SkillRemoveParams {
  std::string_view session_id;
  std::string_view id;
  static rpc::Answer<SkillRemoveParams> read(rpc::Reader& r) {
    SkillRemoveParams p{r.text_or_empty("sessionId")};
    p.id = TRY(r.text("id", skills::texts::kMissingSkillId));
    return p;
  }
};

rpc::Answer<std::optional<std::string>> skill_workspace(const Runtime& rt, std::string_view session_id) {
  if (session_id.empty()) return std::optional<std::string>();
  auto dir = session_store::workdir(rt.home(), session_id);
  if (!dir) return std::unexpected(rpc::Error::invalid_params(skills::texts::kCannotReadWorkspace));
  return std::move(*dir);
}

rpc::Answer<Json> skill_answer(Result<Json> answered) {
  if (!answered) return std::unexpected(rpc::Error::invalid_params(answered.error().message));
  return std::move(*answered);
}

std::optional<rpc::Error> without_skill_store(const Call& c) {
  if (c.rt.stores().skills()) return std::nullopt;
  return rpc::Error::invalid_params(skills::texts::kNoSkillStore);
}

// Every skill request answers the whole list as it is now.
Shape skill_list() { return Shape::array_of(Shape::of(kObject)); }

}  // namespace

void bind_skill_methods(Rows& rows) {
  rows.bind<SkillListParams, Json>("skills/list",
                                   [](const Call& c, const SkillListParams& p) -> rpc::Answer<Json> {
                                     auto workspace = TRY(skill_workspace(c.rt, p.session_id));
                                     return skill_answer(c.rt.stores().skills()->list(workspace));
                                   })
      .refuses(without_skill_store)
      .answers(skill_list());
  rows.bind<SkillToggleParams, Json>("skills/toggle",
                                     [](const Call& c, const SkillToggleParams& p) -> rpc::Answer<Json> {
                                       auto workspace = TRY(skill_workspace(c.rt, p.session_id));
                                       auto change =
                                           p.enabled ? skills::Store::Change::Enable : skills::Store::Change::Disable;
                                       return skill_answer(c.rt.stores().skills()->mutate(workspace, p.id, change));
                                     })
      .refuses(without_skill_store)
      .answers(skill_list());
  rows.bind<SkillRemoveParams, Json>(
          "skills/remove",
          [](const Call& c, const SkillRemoveParams& p) -> rpc::Answer<Json> {
            auto workspace = TRY(skill_workspace(c.rt, p.session_id));
            return skill_answer(c.rt.stores().skills()->mutate(workspace, p.id, skills::Store::Change::Remove));
          })
      .refuses(without_skill_store)
      .answers(skill_list());
}

}  // namespace tovira_app_server::runtime
