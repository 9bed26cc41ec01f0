#include "agent_server/approval/approvals.hpp"

#include "agent_server/host_request/requests_impl.hpp"
#include "agent_server/approval/computer_activities.hpp"
#include "platform/result/result.hpp"

using tovira::platform::Result;

namespace tovira_app_server::host_request {
template class Requests<approval::Decision>;
}

namespace tovira_app_server::approval {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;

namespace {

// True when every component of `root` leads `path`: out covers out/a.txt, not outside.
bool covers(const Path& root, const Path& path) {
  auto r = root.lexically_normal();
  auto p = path.lexically_normal();
  auto ri = r.begin(), pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == r.end()) return true;  // a trailing separator
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

}  // namespace

Approvals::Approvals() : desktop_(std::make_shared<Desktop>()), grants_(std::make_shared<Grants>()) {}

void Approvals::desktop_policy(std::optional<Policy> policy) const {
  std::unique_lock lock(desktop_->lock);
  desktop_->policy = policy;
}

std::optional<Policy> Approvals::desktop() const {
  std::shared_lock lock(desktop_->lock);
  return desktop_->policy;
}

Decision decide(bool approved, const Json& scope, const Json& pending) {
  if (!approved) return Decision::Deny;
  if (scope.is_string() && scope.get_ref<const std::string&>() == "session")
    if (const Json* sp = json::get(pending, "scopePath"); sp && sp->is_string()) return Decision::ApproveForSession;
  return Decision::Approve;
}

bool Approvals::respond(std::string_view id, bool approved, const Json& scope) const {
  // The check reads only the stored payload: nothing here touches a file or a database
  // while the registry lock is held.
  auto delivered = requests.respond_with(
      id, [&](const Json& pending) -> Result<Decision> { return decide(approved, scope, pending); });
  return delivered.has_value();
}

void Approvals::grant_write(const std::string& session_id, const Path& path) const {
  std::lock_guard lock(grants_->mutex);
  grants_->by_session[session_id].insert(path);
}

std::vector<Path> Approvals::write_grants(const std::string& session_id) const {
  std::lock_guard lock(grants_->mutex);
  auto it = grants_->by_session.find(session_id);
  if (it == grants_->by_session.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool Approvals::granted_write(const std::string& session_id, const Path& path) const {
  std::lock_guard lock(grants_->mutex);
  auto it = grants_->by_session.find(session_id);
  if (it == grants_->by_session.end()) return false;
  for (const auto& g : it->second)
    if (covers(g, path)) return true;
  return false;
}

void Approvals::forget_write_grants(const std::vector<std::string>& session_ids) const {
  std::lock_guard lock(grants_->mutex);
  for (const auto& s : session_ids) grants_->by_session.erase(s);
}

Json approval_object(std::string_view kind, std::string_view title, std::string_view detail, std::string_view cwd) {
  Json o = Json::object();
  o["kind"] = kind;
  o["title"] = title;
  o["detail"] = detail;
  o["cwd"] = cwd;
  return o;
}

// ---- ComputerAction ------------------------------------------------------------------

ComputerAction::ComputerAction(std::shared_ptr<ComputerActivities> list, FrameSink sink, Json activity)
    : list_(std::move(list)), sink_(std::move(sink)), activity_(std::move(activity)) {
  if (list_) list_->begin(activity_);
  publish();
}

ComputerAction::~ComputerAction() {
  if (!list_) return;
  list_->end(activity_);
  publish();
}

void ComputerAction::executing(std::string_view phase) {
  if (!list_) return;
  Json next = activity_;
  next["phase"] = phase;
  list_->replace(activity_, next);
  activity_ = std::move(next);
  publish();
}

void ComputerAction::publish() const {
  if (!sink_) return;
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["method"] = "computer/activityChanged";
  frame["params"] = Json::object();
  sink_(frame);
}

// ---- TurnApproval --------------------------------------------------------------------

TurnApproval::TurnApproval(std::string session_id, std::string turn_id, Approvals approvals,
                           std::shared_ptr<std::atomic<bool>> stopped, std::shared_ptr<ComputerActivities> computer)
    : session_id_(std::move(session_id)),
      turn_id_(std::move(turn_id)),
      approvals_(std::move(approvals)),
      stopped_(std::move(stopped)),
      computer_(std::move(computer)) {}

async::Task<std::optional<Decision>> TurnApproval::confirm(Json payload, async::CancellationToken cancel,
                                                           FrameSink notify) const {
  if (stopped()) co_return std::nullopt;
  if (!payload.is_object()) payload = Json::object();
  payload["sessionId"] = session_id_;
  payload["turnId"] = turn_id_;
  auto answer = co_await approvals_.requests.ask("approval", "approval/request", std::move(payload), std::nullopt,
                                                 std::move(cancel), std::move(notify));
  if (answer) co_return *answer;
  if (answer.error() == host_request::WaitError::Cancelled) co_return std::nullopt;
  co_return Decision::Deny;
}

async::Task<std::optional<bool>> TurnApproval::confirm_tool(std::string title, std::string detail,
                                                            async::CancellationToken cancel, FrameSink notify) const {
  auto d = co_await confirm(approval_object("tool", title, detail, ""), std::move(cancel), std::move(notify));
  if (!d) co_return std::nullopt;
  co_return *d != Decision::Deny;
}

async::Task<std::optional<bool>> TurnApproval::confirm_write(std::string title, std::string detail, std::string cwd,
                                                             async::CancellationToken cancel, FrameSink notify) const {
  auto d = co_await confirm(approval_object("write", title, detail, cwd), std::move(cancel), std::move(notify));
  if (!d) co_return std::nullopt;
  co_return *d != Decision::Deny;
}

async::Task<std::optional<Decision>> TurnApproval::confirm_external_write(std::string title, std::string detail,
                                                                          std::string cwd,
                                                                          std::optional<std::string> scope_path,
                                                                          async::CancellationToken cancel,
                                                                          FrameSink notify) const {
  Json o = approval_object("write", title, detail, cwd);
  if (scope_path) o["scopePath"] = *scope_path;
  co_return co_await confirm(std::move(o), std::move(cancel), std::move(notify));
}

async::Task<std::optional<Decision>> TurnApproval::confirm_command(std::string detail, std::string cwd, Json reason,
                                                                   std::optional<common::Shown> reason_shown,
                                                                   bool sandboxed, async::CancellationToken cancel,
                                                                   FrameSink notify) const {
  Json o = approval_object("exec", texts::kCommandTitle, detail, cwd);
  o["reason"] = std::move(reason);
  o["sandboxed"] = sandboxed;
  if (reason_shown) reason_shown->put(o, "reason");
  co_return co_await confirm(std::move(o), std::move(cancel), std::move(notify));
}

void TurnApproval::grant_write(const Path& path) const {
  if (stopped()) return;
  approvals_.grant_write(session_id_, path);
}

ComputerAction TurnApproval::begin_computer_action(Json activity, FrameSink notify) const {
  return ComputerAction(computer_, std::move(notify), std::move(activity));
}

}  // namespace tovira_app_server::approval
