// The dispatcher's adapters of the conversation tools: context_archive (the model trims its
// own context), remember (one fact into the workspace or global memory, under the approval
// policy) and the thread tools that read the user's other chats.
#include <exception>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/turn/write_gate.hpp"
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

// The memory file's gate: the workspace's lands where the workspace lies, and may be such a
// place; the global one is the application's own file.
WriteGate memory_gate(const ToolContext& context, memory::Scope scope) {
  const agent_tools::Tools& tools = *context.tools;
  if (scope == memory::Scope::Workspace && tools.workspace)
    return WriteGate::in(context.approvals, memory_kind(scope), tools.workspace, ".tovira/memory.md");
  return WriteGate::own(context.approvals, memory_kind(scope));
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
  WriteGate gate = memory_gate(scope.context, where);
  approval::WriteNeed need = gate.need();
  if (need == approval::WriteNeed::Refuse) co_return AdapterResult::failure(kUnattendedMemory);
  if (need == approval::WriteNeed::Ask) {
    Decision decision = co_await approvals.confirm_tool(
        where == memory::Scope::Workspace ? kTitleWorkspaceMemory : kTitleGlobalMemory, fact, scope.stop);
    if (decision == Decision::Declined) co_return AdapterResult::declined(texts::kDeclined);
    if (decision == Decision::Canceled) co_return AdapterResult::canceled(texts::kInterrupted);
    gate.approved();
  }
  std::function<std::optional<Answer>()> job = [access, where, fact, gate = std::move(gate),
                                                tools = scope.context.tools]() -> std::optional<Answer> {
    try {
      return gate.commit<std::string>(kMemoryPolicyChanged, [&](ClearedWrite& cleared) {
        return cleared.memory_fact(*access, where, fact, tools->memory_date());
      });
    } catch (const std::exception&) {
      return std::nullopt;
    }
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
