// The dispatcher's adapters of the conversation tools: context_archive (the model trims its
// own context), remember (one fact into the workspace or global memory, under the approval
// policy) and the thread tools that read the user's other chats.
#include <exception>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/workspace/places.hpp"
#include "agent_server/approval/writes.hpp"
#include "agent_server/context/archive.hpp"
#include "agent_server/thread_tools/thread_tools.hpp"
#include "agent_server/memory/memory.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
using tovira::platform::Result;

namespace {

using namespace memory_texts;

using Answer = Result<std::string>;

memory::Access memory_access(const ToolContext& context) {
  const agent_tools::Tools& tools = *context.tools;
  return memory::Access(context.home, tools.database, tools.workspace_path());
}

approval::WriteKind memory_kind(memory::Scope scope) {
  return scope == memory::Scope::Workspace ? approval::WriteKind::WorkspaceMemory : approval::WriteKind::GlobalMemory;
}

// Whether the memory file lands where the write rules ask first whatever the policy: only
// the workspace's, through a workspace that lies in such a place.
bool memory_sensitive(const ToolContext& context, memory::Scope scope) {
  const agent_tools::Tools& tools = *context.tools;
  return scope == memory::Scope::Workspace && tools.workspace &&
         agent_tools::runs_code_later_in(*tools.workspace, ".tovira/memory.md").has_value();
}

}  // namespace

async::Task<AdapterResult> context_archive_adapter(ToolCallScope& scope) {
  using Reply = Result<context::ArchiveReply>;
  // The archive rewrites the stored list in one transaction; it runs to its end on the
  // blocking pool rather than being dropped halfway.
  std::function<Reply()> job = [home = scope.context.home, sid = scope.context.session_id,
                                args = scope.call.arguments]() -> Reply { return context::archive(home, sid, args); };
  Reply reply = co_await on_pool(scope.context.executor, std::move(job));
  if (!reply) co_return AdapterResult::failure(reply.error().message);
  AdapterResult out = AdapterResult::success(std::move(reply->text));
  out.context_changed = reply->changed;
  co_return out;
}

async::Task<AdapterResult> remember_adapter(ToolCallScope& scope) {
  auto access = std::make_shared<memory::Access>(memory_access(scope.context));
  auto prepared = access->prepare(scope.call.arguments);
  if (!prepared) co_return AdapterResult::failure(prepared.error().message);
  auto [where, fact] = std::move(*prepared);
  Approvals& approvals = *scope.context.approvals;
  bool sensitive = memory_sensitive(scope.context, where);
  approval::WriteNeed need = approval::write_need(approvals.with_policy(), memory_kind(where), sensitive);
  if (need == approval::WriteNeed::Refuse) co_return AdapterResult::failure(kUnattendedMemory);
  bool approved = false;
  if (need == approval::WriteNeed::Ask) {
    Decision decision = co_await approvals.confirm_tool(
        where == memory::Scope::Workspace ? kTitleWorkspaceMemory : kTitleGlobalMemory, fact, scope.stop);
    if (decision == Decision::Declined) co_return AdapterResult::declined(texts::kDeclined);
    if (decision == Decision::Canceled) co_return AdapterResult::canceled(texts::kInterrupted);
    approved = true;
  }
  std::shared_ptr<Approvals> shared = scope.context.approvals;
  std::function<std::optional<Answer>()> job = [shared, access, where, fact, approved, sensitive,
                                                tools = scope.context.tools]() -> std::optional<Answer> {
    std::optional<Answer> out;
    try {
      shared->under_policy([&](approval::Policy now) {
        if (!approval::write_allowed(now, memory_kind(where), sensitive, approved)) {
          out = std::unexpected(std::string(kMemoryPolicyChanged));
          return;
        }
        out = access->remember(where, fact, tools->memory_date(), [shared] { return shared->stopped(); });
      });
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return out;
  };
  std::optional<Answer> answer = co_await on_pool(scope.context.executor, std::move(job));
  if (!answer) co_return AdapterResult::failure(kMemoryUncertain);
  if (!*answer) co_return AdapterResult::failure(answer->error().message);
  co_return AdapterResult::success(std::move(**answer));
}

async::Task<AdapterResult> thread_adapter(ToolCallScope& scope) {
  std::function<std::optional<Answer>()> job = [home = scope.context.home, sid = scope.context.session_id,
                                                name = scope.call.name, args = scope.call.arguments,
                                                active = scope.context.session_active]() -> std::optional<Answer> {
    try {
      return history::thread::execute(home, sid, name, args, active);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto answering = raced_text_answer(scope, on_pool(scope.context.executor, std::move(job)), false);
  co_return co_await std::move(answering);
}

}  // namespace tovira_app_server::turn
