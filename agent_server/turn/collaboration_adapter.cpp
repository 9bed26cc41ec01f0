// The collaboration tools of a turn: spawning, listing, waiting for, messaging and
// stopping sub-agents through the runtime's hub.
#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/collaboration/texts.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/collaborators.hpp"
#include "agent_server/turn/tool_routes.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace ctexts = collaboration::texts;
using tovira::platform::Result;

// Compares by rank and returns `a` on a tie. For example, Auto (1) against Never (4) gives Never,
// so a policy can be tightened by this call but not loosened.
approval::Policy stricter(approval::Policy a, approval::Policy b) {
  auto rank = [](approval::Policy p) {
    switch (p) {
      case approval::Policy::Bypass: return 0;
      case approval::Policy::Auto: return 1;
      case approval::Policy::OnWrite: return 2;
      case approval::Policy::Always: return 3;
      case approval::Policy::Never: return 4;
    }
    // A value outside the enumerators ranks with Never, the strictest.
    return 4;
  };
  return rank(a) >= rank(b) ? a : b;
}

namespace {

constexpr std::size_t kModelPage = 50;

// Maps a hub or runtime answer to the model's result: a refusal becomes a failure with its text,
// anything else is dumped as JSON.
AdapterResult answered(Result<Json> r) {
  if (!r) return AdapterResult::failure(std::move(r.error().message));
  return AdapterResult::success(json::dump(*r));
}

// A missing argument becomes an empty string, which leaves the judgement to the operation that
// receives it.
std::string str_arg(const Json& args, std::string_view key) {
  return std::string(json::get_str(args, key).value_or(""));
}

}  // namespace

async::Task<AdapterResult> collaboration_adapter(ToolCallScope& scope) {
  ToolContext& ctx = scope.context;
  const std::string& name = scope.call.name;
  // Read once, before any work: Never refuses all the tools here, and the same value goes along
  // with spawn and message as the caller's policy.
  approval::Policy policy = ctx.approvals->with_policy();
  std::shared_ptr<Collaborators> collab = ctx.collaborators;
  if (!collab || !ctx.tools->external_access || policy == approval::Policy::Never)
    co_return AdapterResult::failure(ctexts::kUnsupported);
  auto parsed = json::parse(scope.call.arguments);
  if (!parsed) co_return AdapterResult::failure(ctexts::kBadArguments);
  Json args = std::move(*parsed);
  std::string caller = ctx.session_id;

  if (name == "wait_agent") {
    auto limit = collaboration::wait_limit(args);
    if (!limit) co_return AdapterResult::failure(std::move(limit.error().message));
    auto stop = scope.stop;
    // The wait blocks its thread, so it runs on the pool. It can't be awaited away from there; the
    // hub gets a callback that reports the turn's stop instead. The closure shares ownership of
    // `collab`, which keeps the hub's owner alive meanwhile.
    auto wait = [collab, caller, limit = *limit, stop] {
      return collab->hub().wait(caller, limit, [stop] { return stop.is_cancelled(); });
    };
    auto answer = co_await on_pool(ctx.executor, std::move(wait));
    // An empty answer means the wait was interrupted, which is a cancellation and not a failure.
    if (!answer) co_return AdapterResult::canceled(ctexts::kInterrupted);
    co_return AdapterResult::success(json::dump(*answer));
  }
  if (name == "spawn_agent") {
    // A key given twice is refused like any other misfit.
    auto strict = json::parse_strict(scope.call.arguments);
    auto spawn = strict ? collaboration::read_spawn(*strict) : std::unexpected(std::string(ctexts::kInvalidSpawn));
    if (!spawn) co_return AdapterResult::failure(std::move(spawn.error().message));
    // `policy` travels with the request so that the sub-agent can be held to the caller's limits.
    auto run = [collab, caller, spawn = std::move(*spawn), policy] { return collab->spawn(caller, spawn, policy); };
    co_return answered(co_await on_pool(ctx.executor, std::move(run)));
  }
  if (name == "list_agents") co_return answered(collab->hub().list(caller, str_arg(args, "path_prefix")));
  if (name == "send_message" || name == "followup_task") {
    // Both tools share one path; only this flag tells them apart.
    bool followup = name == "followup_task";
    auto run = [collab, caller, target = str_arg(args, "target"), message = str_arg(args, "message"), followup,
                policy] { return collab->message(caller, target, message, followup, policy); };
    co_return answered(co_await on_pool(ctx.executor, std::move(run)));
  }
  if (name == "interrupt_agent") {
    auto target = json::get_str(args, "target");
    // Unlike the message tools, this one refuses a missing target itself.
    if (!target) co_return AdapterResult::failure(ctexts::kMissingTarget);
    co_return answered(collab->interrupt(caller, *target));
  }
  if (name == "list_agent_models") {
    // A missing offset, or one that isn't an integer, starts at the first model; a negative one is
    // refused.
    uint64_t offset = 0;
    if (const Json* v = json::get(args, "offset"); v && json::is_integer(*v)) {
      if (auto n = json::as_i64(*v)) {
        if (*n < 0) co_return AdapterResult::failure(ctexts::kBadOffset);
        offset = static_cast<uint64_t>(*n);
      }
    }
    auto run = [collab] { return collab->models(); };
    auto models = co_await on_pool(ctx.executor, std::move(run));
    if (!models) co_return AdapterResult::failure(std::move(models.error().message));
    std::size_t size = models->size();
    // Clamping keeps the range valid. With 120 models, offset 0 gives 0 to 49 and nextOffset 50,
    // offset 100 gives the last 20 and no nextOffset, and offset 500 gives an empty page.
    std::size_t start = std::min<uint64_t>(offset, size);
    std::size_t end = std::min(start + kModelPage, size);
    Json page = Json::array();
    for (std::size_t i = start; i < end; ++i) page.push_back((*models)[i]);
    Json result = Json::object({{"models", std::move(page)}});
    if (start + kModelPage < size) result["nextOffset"] = start + kModelPage;
    co_return AdapterResult::success(json::dump(result));
  }
  // Reached only by a name that none of the branches above handles.
  co_return AdapterResult::failure(ctexts::kUnknownOperation);
}

}  // namespace tovira_app_server::turn
