// The write tools' adapter: plans the write on the blocking pool, asks for approval under
// the session's policy, then applies it through the change history under the policy's
// read lock. A started write always runs to its end and is reported.
#include <exception>
#include <variant>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/approval/writes.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "agent_server/turn/write_gate.hpp"
#include "platform/async/select.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using approval::Policy;
using approval::WriteKind;
using approval::WriteNeed;
using tovira::platform::Result;

namespace {

const char* title_of(std::string_view tool) {
  if (tool == "edit_file") return texts::kTitleEditFile;
  if (tool == "write_docx") return texts::kTitleWriteDocx;
  if (tool == "edit_docx") return texts::kTitleEditDocx;
  if (tool == "write_xlsx") return texts::kTitleWriteXlsx;
  if (tool == "write_pptx") return texts::kTitleWritePptx;
  return texts::kTitleWriteFile;
}

using Target =
    std::variant<std::string, agent_tools::write::WritePlan, agent_tools::ExternalTarget>;  // failure text first
// The target, and its gate: both looked at on the blocking pool.
struct Planned {
  Target target;
  std::optional<WriteGate> gate;
};
using Written = Result<std::pair<common::Shown, std::string>>;  // (text, path)

AdapterResult written(std::optional<Written> done) {
  if (!done) return AdapterResult::failure(texts::kWriteUncertain);
  // The write layer's failures are its own texts, never the file's content.
  if (!*done) return AdapterResult::said(Ending::Failure, common::Shown(done->error().message));
  AdapterResult out = AdapterResult::said(Ending::Success, (*done)->first);
  out.artifacts.push_back((*done)->second);
  return out;
}

changes::WriteOrigin origin_of(const std::shared_ptr<Approvals>& approvals) {
  return {approvals->session_id(), approvals->turn_id(), [approvals] { return approvals->stopped(); }};
}

std::string relative_of(const std::string& path, const std::string& root) {
  auto rel = agent_tools::strip_root(agent_tools::Path(path), agent_tools::Path(root));
  return rel ? rel->generic_string() : path;
}

// A write inside the workspace, asked for where its target runs code later.
async::Task<AdapterResult> workspace_write(ToolCallScope& scope, const char* title, agent_tools::write::WritePlan plan,
                                           WriteGate gate) {
  ToolContext& ctx = scope.context;
  std::shared_ptr<Approvals> approvals = ctx.approvals;
  // Repository internals and start-up files run code later (hooks, filters, logins):
  // shown to the user unless approvals are bypassed, with the real place they belong to.
  WriteNeed need = gate.need();
  if (need == WriteNeed::Refuse) co_return AdapterResult::failure(texts::kUnattendedSensitiveWrite);
  if (need == WriteNeed::Ask) {
    Json request = Json::object();
    request["kind"] = "write";
    request["title"] = title;
    request["detail"] = gate.detail(relative_of(plan.path, plan.root));
    request["cwd"] = ctx.tools->workspace_path();
    Decision d = co_await approvals->confirm_write(std::move(request), scope.stop);
    if (d == Decision::Declined) co_return AdapterResult::declined(texts::kDeclined);
    if (d == Decision::Canceled) co_return AdapterResult::canceled(texts::kInterrupted);
    gate.approved();
  }
  std::function<Written()> act = [tools = ctx.tools, approvals, home = ctx.home, plan = std::move(plan),
                                  gate = std::move(gate)]() mutable -> Written {
    return gate.commit<std::pair<common::Shown, std::string>>(
        texts::kWritePolicyChanged, [&](ClearedWrite& cleared) -> Written {
          if (!tools->workspace) return std::unexpected(std::string(texts::kNoWorkspace));
          std::string rel = relative_of(plan.path, plan.root);
          auto done = cleared.change(home, origin_of(approvals), *tools->workspace, std::move(plan), false);
          if (!done) return std::unexpected(done.error());
          return std::make_pair(*done, rel);
        });
  };
  co_return written(co_await guarded_on_pool(ctx.executor, std::move(act)));
}

// A write to an absolute path outside the workspace.
async::Task<AdapterResult> outside_write(ToolCallScope& scope, const std::string& tool, const char* title,
                                         agent_tools::ExternalTarget external, WriteGate gate) {
  ToolContext& ctx = scope.context;
  std::shared_ptr<Approvals> approvals = ctx.approvals;
  const Json* path = json::get(external.arguments, "path");
  if (!path || !path->is_string()) co_return AdapterResult::failure(texts::kMissingPath);
  auto original = json::parse(scope.call.arguments);
  std::string detail = original ? std::string(json::get_str(*original, "path").value_or("")) : "";
  Policy policy = approvals->with_policy();
  bool session_scope = false;
  // Outside the workspace the user is asked unless approvals are bypassed or an earlier
  // session grant covers the target; shell start-up files, autostart entries, user
  // services and repository internals run code later, so no grant covers them.
  auto granted = [approvals, target = external.target] { return approvals->granted_write(target); };
  WriteNeed need = gate.need(granted());
  if (need == WriteNeed::Refuse) co_return AdapterResult::failure(texts::kUnattendedExternalWrite);
  if (need == WriteNeed::Ask) {
    Json request = Json::object();
    request["kind"] = "write";
    request["title"] = title;
    request["detail"] = gate.detail(detail);
    request["cwd"] = ctx.tools->workspace_path();
    if (policy == Policy::OnWrite) request["scopePath"] = external.target.parent_path().string();
    Decision d = co_await approvals->confirm(std::move(request), scope.stop);
    if (d == Decision::Declined) co_return AdapterResult::declined(texts::kDeclined);
    if (d == Decision::Canceled) co_return AdapterResult::canceled(texts::kInterrupted);
    gate.approved();
    session_scope = d == Decision::ApprovedForSession;
  }
  std::function<Written()> act = [tool, approvals, home = ctx.home, external = std::move(external), session_scope,
                                  granted, gate = std::move(gate)]() mutable -> Written {
    return gate.commit<std::pair<common::Shown, std::string>>(
        texts::kWritePolicyChanged,
        [&](ClearedWrite& cleared) -> Written {
          if (approvals->stopped()) return std::unexpected(std::string(texts::kInterrupted));
          auto reopened = external.workspace->reopen_external(external.target);
          if (!reopened) return std::unexpected(reopened.error());
          auto plan = agent_tools::write::plan_write(*reopened, tool, json::dump(external.arguments),
                                                     [approvals] { return approvals->stopped(); });
          if (!plan) return std::unexpected(plan.error());
          std::string rel = relative_of(plan->path, plan->root);
          auto done = cleared.change(home, origin_of(approvals), *reopened, std::move(*plan), true);
          if (!done) return std::unexpected(done.error());
          if (cleared.policy() == Policy::OnWrite && session_scope) approvals->grant_write(external.target);
          return std::make_pair(*done, rel);
        },
        granted);
  };
  co_return written(co_await guarded_on_pool(ctx.executor, std::move(act)));
}

}  // namespace

async::Task<AdapterResult> write_adapter(ToolCallScope& scope) {
  ToolContext& ctx = scope.context;
  std::string tool = scope.call.name;
  const char* title = title_of(tool);
  // An interrupted turn ends a long render too: the planning task is not left running.
  std::function<Planned()> job = [tools = ctx.tools, tool, args = scope.call.arguments,
                                  approvals = ctx.approvals]() -> Planned {
    auto external = tools->external_write(args);
    if (!external) return {external.error().message, std::nullopt};
    if (*external) {
      // The content of an outside write is planned only after it is approved; what the call
      // gives is what it would be.
      const Json* content = json::get((*external)->arguments, "content");
      WriteGate gate =
          WriteGate::at(approvals, WriteKind::Outside, (*external)->target,
                        content && content->is_string() ? content->get_ref<const std::string&>() : std::string_view());
      return {std::move(**external), std::move(gate)};
    }
    auto plan = tools->prepare_write(tool, args, [approvals] { return approvals->stopped(); });
    if (!plan) return {plan.error().message, std::nullopt};
    WriteGate gate = WriteGate::at(approvals, WriteKind::Workspace, agent_tools::Path(plan->path), plan->after);
    return {std::move(*plan), std::move(gate)};
  };
  auto raced = co_await async::select(scope.stop, guarded_on_pool(ctx.executor, std::move(job)));
  if (!raced.is_done()) co_return AdapterResult::canceled(texts::kInterrupted);
  std::optional<Planned> planned = std::move(raced).value();
  if (!planned) co_return AdapterResult::failure(texts::kWritePrepareFailed);
  Target& target = planned->target;
  if (auto* failure = std::get_if<std::string>(&target)) co_return AdapterResult::failure(*failure);

  if (auto* plan = std::get_if<agent_tools::write::WritePlan>(&target))
    co_return co_await workspace_write(scope, title, std::move(*plan), std::move(*planned->gate));
  co_return co_await outside_write(scope, tool, title, std::move(std::get<agent_tools::ExternalTarget>(target)),
                                   std::move(*planned->gate));
}

}  // namespace tovira_app_server::turn
