/*
 * Decides whether a planned write may go ahead, once when the write is planned and again when it
 * runs. The factories record the kind, the target and a place that runs code later; need and
 * detail turn these into the question for the user. At commit the policy lock is held while
 * decide_now looks again, and only then does the callback get a ClearedWrite, which passes the
 * work on to the real writers. That object holds a reference to the gate, so it must not be kept
 * beyond the callback.
 */
#include "agent_server/turn/write_gate.hpp"

#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_texts.hpp"

namespace tovira_app_server::turn {

using approval::Policy;
using tovira::platform::Result;

WriteGate WriteGate::at(std::shared_ptr<Approvals> approvals, approval::WriteKind kind,
                        const std::filesystem::path& target, std::string_view content) {
  WriteGate gate(std::move(approvals), kind);
  gate.target_ = target;
  gate.later_ = agent_tools::runs_code_later(target, content);
  return gate;
}

WriteGate WriteGate::in(std::shared_ptr<Approvals> approvals, approval::WriteKind kind,
                        std::shared_ptr<const agent_tools::Workspace> workspace, std::string_view path,
                        std::string_view content) {
  WriteGate gate(std::move(approvals), kind);
  gate.path_ = std::string(path);
  gate.workspace_ = std::move(workspace);
  // With no workspace the gate keeps neither target nor place, so decide_now has no path to look
  // at, and the save methods answer kNoWorkspace.
  if (!gate.workspace_) return gate;
  const agent_tools::Path root = gate.workspace_->root();
  // What a name holding a NUL would reach is not known from its text.
  if (agent_tools::has_nul(path)) {
    // Counted as a place that runs code later, so the policy is asked the stricter way. target_
    // stays empty, so decide_now does not look this path up again.
    gate.later_ = agent_tools::LaterPlace{root / gate.path_, root};
    return gate;
  }
  // A path the writers refuse is written nowhere.
  auto rel = gate.workspace_->relative(agent_tools::Path(gate.path_));
  if (!rel) return gate;
  gate.target_ = root / *rel;
  gate.later_ = agent_tools::runs_code_later(*gate.target_, content);
  return gate;
}

WriteGate WriteGate::own(std::shared_ptr<Approvals> approvals, approval::WriteKind kind) {
  return WriteGate(std::move(approvals), kind);
}

approval::WriteNeed WriteGate::need(bool granted) const {
  return approval::write_need(approvals_->with_policy(), kind_, later_.has_value(), granted);
}

std::string WriteGate::detail(std::string plain) const {
  return later_ ? agent_tools::later_detail(*later_) : std::move(plain);
}

bool WriteGate::covers(Policy now, const std::optional<agent_tools::LaterPlace>& found) const {
  // A place known from the start was part of the question, so it is covered. With later_ empty,
  // found set and a policy other than Bypass the answer is false even after approved(), since the
  // user agreed to a plain write.
  return !found || later_ || now == Policy::Bypass;
}

std::optional<std::string_view> WriteGate::decide_now(Policy now, std::string_view refused, bool granted) const {
  // Decided again by the file system as it is now; what the content says of the place was
  // decided with it and cannot have changed.
  std::optional<agent_tools::LaterPlace> found =
      target_ ? agent_tools::runs_code_later(*target_) : std::optional<agent_tools::LaterPlace>();
  if (!covers(now, found)) return texts::kWriteBecamePlaceThatRuns;
  // The place counts if it was seen at either time, so one that has vanished since planning still
  // does. Coming after covers, this line gives `refused` only for a policy reason.
  if (!approval::write_allowed(now, kind_, later_ || found, asked_, granted)) return refused;
  return std::nullopt;
}

bool WriteGate::may_write() const {
  bool ok = false;
  approvals_->under_policy([&](Policy now) { ok = !decide_now(now, "", false); });
  return ok;
}

// An inside plan for exactly target_ skips the second look, because commit has just decided that
// path. A gate without a target, such as one from own, has its plan checked here.
Result<common::Shown> ClearedWrite::change(const std::filesystem::path& home, const changes::WriteOrigin& origin,
                                           const agent_tools::Workspace& workspace, agent_tools::write::WritePlan plan,
                                           bool outside) {
  // A plan made after the gate (outside the workspace, planned once approved) is decided
  // again with the content it really writes.
  if (outside || !gate_.target_ || agent_tools::Path(plan.path) != *gate_.target_)
    if (!gate_.covers(now_, agent_tools::runs_code_later(agent_tools::Path(plan.path), plan.after)))
      return std::unexpected(std::string(texts::kWriteBecamePlaceThatRuns));
  return changes::write(home, origin, workspace, std::move(plan), outside);
}

Result<std::string> ClearedWrite::save_output(std::string_view bytes) {
  if (!gate_.workspace_) return std::unexpected(std::string(texts::kNoWorkspace));
  // The callback holds its own shared_ptr, so the approvals live as long as the writer keeps it.
  return agent_tools::write::save_binary_output(*gate_.workspace_, gate_.path_, bytes,
                                                [a = gate_.approvals_] { return a->stopped(); });
}

Result<std::string> ClearedWrite::save_media(std::string_view prefix, std::string_view extension,
                                             std::string_view bytes) {
  if (!gate_.workspace_) return std::unexpected(std::string(texts::kNoWorkspace));
  return agent_tools::write::save_generated_media(*gate_.workspace_, prefix, extension, bytes,
                                                  [a = gate_.approvals_] { return a->stopped(); });
}

Result<std::string> ClearedWrite::memory_fact(memory::Access& access, memory::Scope scope, std::string_view fact,
                                              std::string_view date) {
  return access.remember(scope, fact, date, [a = gate_.approvals_] { return a->stopped(); });
}

}  // namespace tovira_app_server::turn
