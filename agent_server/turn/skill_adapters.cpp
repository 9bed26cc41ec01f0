// The dispatcher's adapters of the skills: the two reading tools on the blocking pool, and
// the executable-skill tools, which ask the user before their script runs.
#include <exception>

#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/texts.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace executable = skills::executable;
namespace skill_texts = skills::texts;
using tovira::platform::Result;

namespace {

using Answer = Result<std::string>;

// Gives nullopt both for text that does not parse and for valid JSON of another kind, so `{` and
// `[1]` are refused alike.
std::optional<Json> object_arguments(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// The stop is raced against the reading: when it wins, the turn goes on without the answer.
async::Task<AdapterResult> skill_read_adapter(ToolCallScope& scope) {
  auto args = object_arguments(scope.call.arguments);
  if (!args) co_return AdapterResult::failure(agent_tools::texts::kNotObject);
  // A turn without a catalog reads from an empty one, so the job can dereference the pointer
  // unchecked.
  auto catalog = scope.context.skill_catalog ? scope.context.skill_catalog : std::make_shared<const skills::Catalog>();
  // The job owns its catalog handle, name and arguments: a stop can end this coroutine, and with
  // it the scope, before the pool is done.
  std::function<Answer()> job = [catalog, name = scope.call.name, args = std::move(*args)]() -> Answer {
    return skills::execute_tool(*catalog, name, args);
  };
  auto answering = raced_text_answer(scope, guarded_on_pool(scope.context.executor, std::move(job)), true);
  co_return co_await std::move(answering);
}

// The order matters: `get` is reached once `skill_tools` is known to be set. A prefixed name the
// set lacks is left to the later routes.
bool claims_skill_tool(const ToolCallScope& scope) {
  return scope.call.name.starts_with("skill__") && scope.context.skill_tools &&
         scope.context.skill_tools->get(scope.call.name) != nullptr;
}

// Needs a scope that claims_skill_tool accepted, since the lookup below is dereferenced unchecked.
async::Task<AdapterResult> skill_run_adapter(ToolCallScope& scope) {
  // The binding is copied: the run outlives nothing of the turn's tool set but its own copy.
  executable::Binding binding = *scope.context.skill_tools->get(scope.call.name);
  // Checked before the policy and the prompt, so the user is not asked about a call that cannot
  // run.
  auto args = object_arguments(scope.call.arguments);
  if (!args) co_return AdapterResult::failure(skill_texts::kArgumentsNotObject);
  auto& approvals = *scope.context.approvals;
  // Remembered so that it can be compared with the policy in force once the prompt is answered.
  approval::Policy before = approvals.with_policy();
  if (before == approval::Policy::Never) co_return AdapterResult::failure(skill_texts::kUnattended);
  if (before != approval::Policy::Bypass) {
    Decision d = co_await approvals.confirm_tool(binding.title(), binding.detail(scope.call.arguments), scope.stop);
    if (d == Decision::Declined) co_return AdapterResult::declined(skill_texts::kDeclined);
    if (d == Decision::Canceled) {
      scope.flags.interrupted = scope.stop.is_cancelled();
      co_return AdapterResult::canceled(skill_texts::kInterrupted);
    }
  }
  // Reached under Bypass too, where no prompt had a chance to notice the stop.
  if (approvals.stopped() || scope.stop.is_cancelled()) {
    scope.flags.interrupted = true;
    co_return AdapterResult::canceled(skill_texts::kInterrupted);
  }
  // The policy can change while the prompt is open. From Bypass to an asking policy the call is
  // refused, as nobody confirmed it; from asking to Bypass it runs, as the user did.
  approval::Policy after = approvals.with_policy();
  if (after == approval::Policy::Never || (before == approval::Policy::Bypass && after != approval::Policy::Bypass))
    co_return AdapterResult::failure(skill_texts::kPolicyChanged);
  executable::RunOptions options;
  options.plugins = scope.context.plugins.get();
  options.limit = scope.context.skill_limit;
  options.environment = executable::server_environment();
  auto result = co_await executable::run_approved(binding, std::move(*args), std::move(options), scope.stop);
  switch (result.outcome) {
    case executable::Outcome::Output: co_return AdapterResult::success(std::move(result.text));
    case executable::Outcome::Declined: co_return AdapterResult::declined(std::move(result.text));
    case executable::Outcome::Interrupted:
      scope.flags.interrupted = scope.stop.is_cancelled();
      co_return AdapterResult::canceled(std::move(result.text));
    // Leaves the switch for the failure below, which carries the run's own text.
    case executable::Outcome::Failed: break;
  }
  co_return AdapterResult::failure(std::move(result.text));
}

}  // namespace tovira_app_server::turn
