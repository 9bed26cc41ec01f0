// The dispatcher's adapters of the workspace tools: the read tools and image viewing on
// the blocking pool raced against the turn's interruption.
#include <exception>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/search/search.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/image_views.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "platform/async/select.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

using Answer = Result<std::string>;

// Cancels the read tools' own token when the call ends for any reason.
struct CancelOnExit {
  async::CancellationToken token;
  // Also runs when the coroutine frame is destroyed early, so a job still on the pool sees its
  // token cancelled.
  ~CancelOnExit() { token.cancel(); }
};

// The data is put behind the JPEG prefix as it is, so it must already be base64 text.
Json image_part(const agent_tools::ViewedImage& viewed) {
  Json part = Json::object();
  part["type"] = "image";
  part["url"] = "data:image/jpeg;base64," + viewed.data;
  part["hint"] = viewed.name;
  return part;
}

// The viewed image is listed as an image part for the page and the history, and travels
// with the result to a model that takes images.
AdapterResult show_image(ToolCallScope&, agent_tools::ViewedImage viewed) {
  std::string prefix = tovira::platform::text::fill(texts::kImageViewPrefix, {viewed.name, viewed.note});
  AdapterResult out = AdapterResult::success(tovira::platform::text::fill(texts::kImageSentWithResult, prefix));
  // The part copies viewed.data, so it has to be built before the next line moves the data away.
  out.content.push_back(image_part(viewed));
  out.previews.push_back(std::move(viewed.data));
  return out;
}

// For a model without image input the vision model's description is the result; its
// request counts for the turn (a "vision" usage event, the goal's budget) whatever its end.
async::Task<AdapterResult> describe_image(ToolCallScope& scope, agent_tools::ViewedImage viewed,
                                          const providers::RoleModel& role) {
  ToolContext& ctx = scope.context;
  std::string prefix = tovira::platform::text::fill(texts::kImageViewPrefix, {viewed.name, viewed.note});
  // Built here because the data is moved into the request's image array below.
  Json part = image_part(viewed);
  int64_t started_at = wall_ms();
  auto started = std::chrono::steady_clock::now();
  Json fallback = Json::object({{"providerId", role.provider_id}, {"model", role.model}});
  Json images = Json::array({std::move(viewed.data)});
  // Lives in this frame and not in the raced task, so the counts can still be read after an
  // interruption.
  chat_model::TokenUsage usage;
  auto raced = co_await async::select(scope.stop, ctx.vision->describe(fallback, images, usage));
  bool interrupted = !raced.is_done();
  // Starts as the interruption error, so the usage event below is marked failed for an interrupted
  // request as well as for one that returned an error.
  Result<std::string> described = std::unexpected(std::string(texts::kInterrupted));
  if (!interrupted) described = std::move(raced).value();

  // The result stays a failure until the very end. The early returns for accounting and goal
  // limits therefore only set a text, and they still carry the image part and the counts.
  AdapterResult out = AdapterResult::failure("");
  out.content.push_back(std::move(part));
  // Missing counts become 0, and a missing total becomes the sum: input 1200 and output 80 give
  // 1280. A reported total is taken as it is.
  int64_t in = usage.input().value_or(0), made = usage.output().value_or(0);
  int64_t total = usage.total().value_or(saturating_add(in, made));
  out.input = in;
  out.output = made;
  out.total = total;
  out.nested.push_back(usage::Event{usage::ModelUse{in, made, total, role.model}, "vision", started_at,
                                    elapsed_ms(started), !described.has_value()});
  if (ctx.goal && ctx.goal->active()) {
    auto tokens = usage.complete();
    // The flag tells whether the token count is known. When usage is incomplete the 0 passed
    // beside it is a filler, not a count.
    auto charged = ctx.goal->account(ctx.home, ctx.session_id, tokens.has_value(), tokens.value_or(0), true);
    if (!charged) {
      out.text = charged.error().message;
      co_return out;
    }
    // An empty value means there is no changed goal to report, so the page gets no event.
    if (*charged) {
      Json params = Json::object();
      params["goal"] = **charged;
      scope.emitter.emit("session/workUpdated", std::move(params));
      // Only a finished description can be held back by the goal's state. After an interruption or
      // a failed request the code goes on to the texts further down.
      if (described) {
        const Json& goal = **charged;
        const Json* budget = json::get(goal, "tokenBudget");
        const Json* incomplete = json::get(goal, "usageIncomplete");
        auto status = json::get_str(goal, "status");
        if (status == "budget_exhausted") {
          out.text = texts::kGoalBudgetSpent;
          co_return out;
        }
        // Applies only to a goal with a token budget of at least 1. With a budget of 5000, status
        // paused and usageIncomplete true, the description is withheld; with no budget or 0 it is
        // returned.
        if (status == "paused" && incomplete && incomplete->is_boolean() && incomplete->get<bool>() && budget &&
            json::as_i64(*budget).value_or(0) >= 1) {
          out.text = texts::kGoalUsageIncomplete;
          co_return out;
        }
      }
    }
  }
  if (interrupted) {
    // Set on the shared scope as well as in the result's ending, so code holding the scope can see
    // the interruption.
    scope.flags.interrupted = true;
    out.ending = Ending::Canceled;
    out.text = texts::kInterrupted;
    co_return out;
  }
  if (!described) {
    out.text = described.error().message;
    co_return out;
  }
  out.ending = Ending::Success;
  out.text = prefix + "\n" + *described;
  co_return out;
}

}  // namespace

async::Task<AdapterResult> show_viewed_image(ToolCallScope& scope, agent_tools::ViewedImage viewed,
                                             std::optional<providers::RoleModel> vision) {
  // The role model is passed by reference. It stays valid across the await because vision belongs
  // to this coroutine's frame.
  if (vision) co_return co_await describe_image(scope, std::move(viewed), *vision);
  co_return show_image(scope, std::move(viewed));
}

async::Task<AdapterResult> workspace_read_adapter(ToolCallScope& scope) {
  CancelOnExit guard;
  // The job keeps its own copies of everything and no reference to the scope, since it may still
  // be running on the pool when an interruption ends the call. It watches the guard's token, which
  // is cancelled on every way out of this function.
  std::function<Answer()> job = [tools = scope.context.tools, id = scope.call.id, name = scope.call.name,
                                 args = scope.call.arguments,
                                 token = guard.token]() -> Answer { return tools->execute(id, name, args, token); };
  auto answering = raced_text_answer(scope, guarded_on_pool(scope.context.executor, std::move(job)), false);
  co_return co_await std::move(answering);
}

async::Task<AdapterResult> web_search_adapter(ToolCallScope& scope) {
  // A session whose turn found no usable engine is told so before any request.
  const auto& tools = scope.context.tools;
  if (!tools || !tools->web_search) co_return AdapterResult::failure(texts::kNoWebSearch);
  // The search is raced against the stop token, so an interrupted turn does not wait for the
  // engine's answer.
  auto raced = co_await async::select(
      scope.stop, search::execute(scope.context.executor, *tools->web_search, scope.call.arguments));
  if (!raced.is_done()) {
    scope.flags.interrupted = true;
    co_return AdapterResult::failure(texts::kInterrupted);
  }
  auto answer = std::move(raced).value();
  if (!answer) co_return AdapterResult::failure(answer.error().message);
  co_return AdapterResult::success(std::move(*answer));
}

async::Task<AdapterResult> view_image_adapter(ToolCallScope& scope) {
  // Without direct image input the vision model describes the picture; without one the
  // call ends before anything is read.
  std::optional<providers::RoleModel> vision;
  if (!scope.context.images) {
    // Two things are needed here: the role model, which names the provider and model, and the
    // service that sends the request. Each has its own failure text. With direct image input
    // vision stays empty, and that later selects the direct path in show_viewed_image.
    vision = scope.context.tools ? scope.context.tools->vision : std::nullopt;
    if (!vision) co_return AdapterResult::failure(texts::kImageNeedsVision);
    if (!scope.context.vision) co_return AdapterResult::failure(texts::kVisionServiceMissing);
  }
  using Viewed = Result<agent_tools::ViewedImage>;
  // The job gets the turn's stop token itself, so the image work can notice the interruption while
  // it runs on the pool.
  std::function<Viewed()> job = [tools = scope.context.tools, args = scope.call.arguments,
                                 stop = scope.stop]() -> Viewed { return tools->view_image(args, stop); };
  auto raced = co_await async::select(scope.stop, guarded_on_pool(scope.context.executor, std::move(job)));
  if (!raced.is_done()) co_return AdapterResult::canceled(texts::kInterrupted);
  // There are two layers of failure. An empty optional means the pool task gave no result at all,
  // while an error inside it is the tool's own message and is passed on.
  std::optional<Viewed> viewed = std::move(raced).value();
  if (!viewed) co_return AdapterResult::failure(texts::kImageTaskFailed);
  if (!*viewed) co_return AdapterResult::failure(viewed->error().message);
  co_return co_await show_viewed_image(scope, std::move(**viewed), std::move(vision));
}

}  // namespace tovira_app_server::turn
