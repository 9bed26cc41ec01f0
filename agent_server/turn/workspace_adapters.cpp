// The dispatcher's adapters of the workspace tools: the read tools and image viewing on
// the blocking pool raced against the turn's interruption.
#include <exception>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/search/search.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "platform/async/select.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;

namespace {

using Answer = std::expected<std::string, std::string>;

// Cancels the read tools' own token when the call ends for any reason.
struct CancelOnExit {
  async::CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

async::Task<std::optional<Answer>> guarded(async::Runtime* executor, std::function<Answer()> job) {
  try {
    co_return co_await on_pool(executor, std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The viewed image is listed as an image part for the page and the history, and travels
// with the result to a model that takes images.
AdapterResult show_image(ToolCallScope&, agent_tools::ViewedImage viewed) {
  std::string prefix = tovira::platform::text::fill(texts::kImageViewPrefix, {viewed.name, viewed.note});
  AdapterResult out = AdapterResult::success(tovira::platform::text::fill(texts::kImageSentWithResult, prefix));
  std::string url = "data:image/jpeg;base64," + viewed.data;
  Json part = Json::object();
  part["type"] = "image";
  part["url"] = url;
  part["hint"] = viewed.name;
  out.content.push_back(std::move(part));
  out.previews.push_back(std::move(viewed.data));
  return out;
}

}  // namespace

async::Task<AdapterResult> workspace_read_adapter(ToolCallScope& scope) {
  CancelOnExit guard;
  std::function<Answer()> job = [tools = scope.context.tools, id = scope.call.id, name = scope.call.name,
                                 args = scope.call.arguments,
                                 token = guard.token]() -> Answer { return tools->execute(id, name, args, token); };
  auto raced = co_await async::select(scope.stop, guarded(scope.context.executor, std::move(job)));
  if (!raced.is_done()) {
    scope.flags.interrupted = true;
    co_return AdapterResult::failure(texts::kInterrupted);
  }
  std::optional<Answer> answer = std::move(raced).value();
  if (!answer) co_return AdapterResult::failure(texts::kToolFailed);
  if (!*answer) co_return AdapterResult::failure(answer->error());
  co_return AdapterResult::success(std::move(**answer));
}

async::Task<AdapterResult> web_search_adapter(ToolCallScope& scope) {
  // A session whose turn found no usable engine is told so before any request.
  const auto& tools = scope.context.tools;
  if (!tools || !tools->web_search) co_return AdapterResult::failure(texts::kNoWebSearch);
  auto raced = co_await async::select(
      scope.stop, search::execute(scope.context.executor, *tools->web_search, scope.call.arguments));
  if (!raced.is_done()) {
    scope.flags.interrupted = true;
    co_return AdapterResult::failure(texts::kInterrupted);
  }
  auto answer = std::move(raced).value();
  if (!answer) co_return AdapterResult::failure(answer.error());
  co_return AdapterResult::success(std::move(*answer));
}

async::Task<AdapterResult> view_image_adapter(ToolCallScope& scope) {
  // Without direct image input a vision model would describe the picture; that service is
  // not attached to turns yet, so such a call ends before anything is read.
  if (!scope.context.images) {
    bool vision = scope.context.tools && scope.context.tools->vision;
    co_return AdapterResult::failure(vision ? texts::kVisionServiceMissing : texts::kImageNeedsVision);
  }
  using Viewed = std::expected<agent_tools::ViewedImage, std::string>;
  std::function<Viewed()> job = [tools = scope.context.tools, args = scope.call.arguments]() -> Viewed {
    return tools->view_image(args);
  };
  auto task = [](async::Runtime* executor, std::function<Viewed()> job) -> async::Task<std::optional<Viewed>> {
    try {
      co_return co_await on_pool(executor, std::move(job));
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  };
  auto raced = co_await async::select(scope.stop, task(scope.context.executor, std::move(job)));
  if (!raced.is_done()) co_return AdapterResult::canceled(texts::kInterrupted);
  std::optional<Viewed> viewed = std::move(raced).value();
  if (!viewed) co_return AdapterResult::failure(texts::kImageTaskFailed);
  if (!*viewed) co_return AdapterResult::failure(viewed->error());
  co_return show_image(scope, std::move(**viewed));
}

}  // namespace tovira_app_server::turn
