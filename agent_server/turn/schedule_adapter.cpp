// The schedule tools on the tool path: listing and reporting at once, creating and deleting
// after the approval the turn's policy asks, and the page told of every change.
#include <exception>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

using namespace schedule_texts;

struct Outcome {
  std::string text;
  std::optional<std::vector<Json>> tasks;  // the whole list after a change
};
using Answer = Result<Outcome>;

}  // namespace

async::Task<AdapterResult> schedule_adapter(ToolCallScope& scope) {
  ToolContext& context = scope.context;
  if (!context.schedules) co_return AdapterResult::failure(kNoSchedules);
  const std::string& name = scope.call.name;
  bool changes = name == "schedule_create" || name == "schedule_delete";
  Json input;
  bool asked = false;
  if (changes) {
    auto args = json::parse(scope.call.arguments);
    if (!args) co_return AdapterResult::failure(kBadArguments);
    std::string title, detail;
    if (name == "schedule_create") {
      auto made = schedule::model_input(*args, context.session_id, context.tools->workspace_path());
      if (!made) co_return AdapterResult::failure(made.error().message);
      input = std::move(*made);
      title = kTitleCreate;
      detail = json::dump(input);
    } else {
      auto id = json::get_str(*args, "id");
      if (!id || tovira::platform::text::trim(*id).empty()) co_return AdapterResult::failure(kMissingId);
      input = std::string(*id);
      title = kTitleDelete;
      detail = std::string(*id);
    }
    approval::Policy policy = context.approvals->with_policy();
    if (policy == approval::Policy::Never) co_return AdapterResult::failure(kUnattended);
    if (policy != approval::Policy::Bypass) {
      Decision decision = co_await context.approvals->confirm_tool(title, detail, scope.stop);
      if (decision == Decision::Declined) co_return AdapterResult::declined(texts::kDeclined);
      if (decision == Decision::Canceled) co_return AdapterResult::canceled(texts::kInterrupted);
      asked = true;
    }
  }
  std::shared_ptr<Approvals> approvals = context.approvals;
  std::function<std::optional<Answer>()> job = [store = *context.schedules, name, input, asked, approvals,
                                                session = context.session_id, turn = context.turn_id,
                                                arguments = scope.call.arguments]() -> std::optional<Answer> {
    try {
      if (approvals->stopped()) return Answer(std::unexpected(std::string(texts::kInterrupted)));
      if (name == "schedule_list") {
        auto list = store.list();
        if (!list) return Answer(std::unexpected(list.error()));
        Json body = Json::object({{"tasks", Json(std::move(*list))}});
        return Answer(Outcome{json::dump(body), std::nullopt});
      }
      if (name == "schedule_report") {
        auto reported = store.report(session, turn, arguments);
        if (!reported) return Answer(std::unexpected(reported.error()));
        return Answer(Outcome{std::move(*reported), std::nullopt});
      }
      std::optional<Answer> out;
      approvals->under_policy([&](approval::Policy now) {
        if (now == approval::Policy::Never || (now != approval::Policy::Bypass && !asked)) {
          out = std::unexpected(std::string(kPolicyChanged));
          return;
        }
        if (approvals->stopped()) {
          out = std::unexpected(std::string(texts::kInterrupted));
          return;
        }
        if (name == "schedule_create") {
          auto saved = store.save(input);
          if (!saved) {
            out = std::unexpected(saved.error());
            return;
          }
          out = Outcome{json::dump(*saved), std::nullopt};
        } else {
          auto removed = store.remove(input.get<std::string>());
          if (!removed) {
            out = std::unexpected(removed.error());
            return;
          }
          if (!*removed) {
            out = std::unexpected(std::string(kNoTask));
            return;
          }
          out = Outcome{tovira::platform::text::fill(kDeleted, input.get<std::string>()), std::nullopt};
        }
        // The change stands even when the list cannot be read for the page.
        if (auto list = store.list()) (*out)->tasks = std::move(*list);
      });
      return out;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<Answer> answer = co_await on_pool(context.executor, std::move(job));
  if (!answer) co_return AdapterResult::failure(kFailed);
  if (!*answer) {
    if (approvals->stopped()) co_return AdapterResult::canceled(texts::kInterrupted);
    co_return AdapterResult::failure(answer->error().message);
  }
  Outcome& outcome = **answer;
  if (outcome.tasks && context.sink)
    context.sink(Json::object({{"jsonrpc", "2.0"},
                               {"method", "schedule/changed"},
                               {"params", Json::object({{"tasks", Json(std::move(*outcome.tasks))}})}}));
  co_return AdapterResult::success(std::move(outcome.text));
}

}  // namespace tovira_app_server::turn
