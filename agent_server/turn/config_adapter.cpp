// The dispatcher's adapter of app_config_list and app_configure: the listing or the card
// is made on the blocking pool, and a card is put to the page and waited for.
#include <exception>

#include "agent_server/app_config/app_config.hpp"
#include "agent_server/app_config/texts.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "platform/async/select.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace texts = app_config::texts;
using tovira::platform::Result;

namespace {

using Made = Result<Json>;  // a card, or the listing as a JSON string

AdapterResult interrupted(ToolCallScope& scope) {
  scope.flags.interrupted = true;
  return AdapterResult::canceled(texts::kInterrupted);
}

}  // namespace

async::Task<AdapterResult> configure_app_adapter(ToolCallScope& scope) {
  auto cards = scope.context.cards;
  if (!cards || (!cards->schedules && !cards->plugins) || !scope.context.approvals ||
      scope.context.approvals->with_policy() == approval::Policy::Never)
    co_return AdapterResult::failure(texts::kNoCards);
  if (scope.stop.is_cancelled()) co_return interrupted(scope);
  bool listing = scope.call.name == "app_config_list";
  std::function<Made()> job = [cards, listing, args = scope.call.arguments, sid = scope.context.session_id,
                               tid = scope.context.turn_id]() -> Made {
    if (listing) {
      auto listed =
          app_config::list(cards->schedules.get(), cards->database, args, cards->plugins.get(), cards->mcp.get());
      if (!listed) return std::unexpected(listed.error());
      return Json(std::move(*listed));
    }
    return app_config::prepare(cards->schedules.get(), cards->database, args, sid, tid, cards->clock->now_ms(),
                               cards->plugins.get(), cards->mcp.get());
  };
  auto raced = co_await async::select(scope.stop, guarded_on_pool(scope.context.executor, std::move(job)));
  if (!raced.is_done()) co_return interrupted(scope);
  std::optional<Made> made = std::move(raced).value();
  if (!made) co_return AdapterResult::failure(texts::kCannotRead);
  if (!*made) co_return AdapterResult::failure(made->error().message);
  if (listing) co_return AdapterResult::success((*made)->get<std::string>());
  auto answer = co_await cards->registry.ask("configuration", "appConfig/request", std::move(**made), cards->wait,
                                             scope.stop, scope.context.sink);
  if (answer) co_return AdapterResult::success(app_config::receipt(*answer));
  switch (answer.error()) {
    case host_request::WaitError::Cancelled: co_return interrupted(scope);
    case host_request::WaitError::TimedOut: co_return AdapterResult::failure(texts::kTimedOut);
    case host_request::WaitError::Closed: break;
  }
  co_return AdapterResult::failure(texts::kClientGone);
}

}  // namespace tovira_app_server::turn
