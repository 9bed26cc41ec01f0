// The computer tools: the call is parsed into an action, shown as an activity, always put
// to the user (under every policy but "never", which declines), and then carried out by the
// computer-use state over the desktop's host. Every wait races the turn's interruption.
#include <sstream>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/agent_tools/view_image.hpp"
#include "agent_server/computer/desktop.hpp"
#include "agent_server/computer/texts.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/image_views.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "platform/async/select.hpp"
#include "platform/base64/base64.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace ctexts = computer::texts;
using tovira::platform::Result;
using tovira::platform::text::fill;

namespace {

std::string decimal(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// The screenshot as the model receives it: a JPEG preview with the tool result, or the
// vision model's description of it for a model that takes no images.
async::Task<AdapterResult> show_capture(ToolCallScope& scope, std::string png, const char* title,
                                        std::optional<providers::RoleModel> vision) {
  if (png.size() > 16777216) co_return AdapterResult::failure(fill(texts::kCaptureTooLarge, title));
  using Preview = Result<std::pair<std::string, std::string>>;
  std::function<Preview()> job = [png = std::move(png), stop = scope.stop]() -> Preview {
    auto p = agent_tools::view_image::preview(png, stop);
    if (!p) return std::unexpected(p.error());
    return std::move(*p);
  };
  auto raced = co_await async::select(scope.stop, on_pool(scope.context.executor, std::move(job)));
  if (!raced.is_done()) {
    scope.flags.interrupted = true;
    co_return AdapterResult::canceled(texts::kComputerReadStopped);
  }
  Preview preview = std::move(raced).value();
  if (!preview) co_return AdapterResult::failure(preview.error().message);
  agent_tools::ViewedImage viewed;
  viewed.name = title;
  viewed.data = tovira::platform::base64::encode(preview->first);
  viewed.note = std::move(preview->second);
  co_return co_await show_viewed_image(scope, std::move(viewed), std::move(vision));
}

async::Task<AdapterResult> computer_adapter(ToolCallScope& scope) {
  auto parsed = computer::parse(scope.call.name, scope.call.arguments);
  if (!parsed || !*parsed) co_return AdapterResult::failure(parsed ? parsed->error().message : texts::kToolFailed);
  computer::Action action = std::move(**parsed);
  auto desktop = scope.context.computer;
  bool acts = action.acts();
  const char* declined = acts ? texts::kComputerActDeclined : texts::kComputerReadDeclined;
  const char* stopped = acts ? texts::kComputerActStopped : texts::kComputerReadStopped;
  Approvals& approvals = *scope.context.approvals;

  if (approvals.with_policy() == approval::Policy::Never) co_return AdapterResult::declined(declined);
  if (!desktop->enabled()) co_return AdapterResult::failure(ctexts::kDisabled);
  auto activity = approvals.begin_computer_action(action.activity().to_json());

  if (auto* in = std::get_if<computer::action::Input>(&action.kind); in && !desktop->supports_window_input())
    co_return AdapterResult::failure(ctexts::kNoWindowInput);
  if (auto* e = std::get_if<computer::action::Element>(&action.kind)) {
    bool background = std::holds_alternative<computer::element::InsertText>(e->operation) ||
                      std::holds_alternative<computer::element::Keys>(e->operation);
    if (background && !desktop->supports_background_input())
      co_return AdapterResult::failure(ctexts::kNoBackgroundInput);
  }

  Decision decision = co_await approvals.confirm_tool(acts ? texts::kComputerActTitle : texts::kComputerReadTitle,
                                                      action.detail(), scope.stop);
  if (decision == Decision::Declined) co_return AdapterResult::declined(declined);
  if (decision == Decision::Canceled) co_return AdapterResult::canceled(stopped);
  if (approvals.with_policy() == approval::Policy::Never) co_return AdapterResult::declined(declined);
  if (approvals.stopped()) co_return AdapterResult::canceled(stopped);
  if (activity) activity->executing(acts ? "controlling" : "observing");

  auto observed = [&](computer::Action a) -> async::Task<std::optional<Result<Json>>> {
    auto raced = co_await async::select(scope.stop, desktop->observe(scope.context.session_id, std::move(a)));
    if (!raced.is_done()) co_return std::nullopt;
    co_return std::move(raced).value();
  };

  auto* state = std::get_if<computer::action::GetWindowState>(&action.kind);
  if (!state || !state->query.include_screenshot) {
    auto result = co_await observed(std::move(action));
    if (!result) co_return AdapterResult::canceled(stopped);
    if (!*result) co_return AdapterResult::failure(result->error().message);
    co_return AdapterResult::success(tovira::platform::json::dump(**result));
  }

  computer::WindowQuery query = state->query;
  if (!desktop->supports_capture()) co_return AdapterResult::failure(ctexts::kNoCapture);
  // A model that takes no images gets the vision model's description of the capture; with
  // no vision model the call ends before anything is captured.
  std::optional<providers::RoleModel> vision;
  if (!scope.context.images) {
    vision = scope.context.tools ? scope.context.tools->vision : std::nullopt;
    if (!vision) co_return AdapterResult::failure(texts::kImageNeedsVision);
    if (!scope.context.vision) co_return AdapterResult::failure(texts::kVisionServiceMissing);
  }
  auto captured = co_await async::select(scope.stop, desktop->capture(query));
  if (!captured.is_done()) co_return AdapterResult::canceled(stopped);
  Result<std::string> png = std::move(captured).value();
  if (!png) co_return AdapterResult::failure(png.error().message);
  auto bounds = co_await async::select(scope.stop, desktop->window_bounds(query.pid, query.window_id));
  if (!bounds.is_done()) co_return AdapterResult::canceled(stopped);
  std::optional<computer::WindowFrame> frame = std::move(bounds).value();

  // What was observed besides the picture: the tree, or why there is none, or the window's ids.
  common::Shown observed_text = common::Shown::joined("", 1);
  if (query.include_accessibility_tree) {
    auto result = co_await observed(std::move(action));
    if (!result) co_return AdapterResult::canceled(stopped);
    if (*result)
      observed_text.with(tovira::platform::json::dump(**result));
    else if (desktop->enabled())
      observed_text = common::Shown(texts::kNoTreeWithCapture).with(result->error().message);
    else
      co_return AdapterResult::failure(result->error().message);
  } else {
    Json ids = Json::object();
    ids["pid"] = query.pid;
    ids["window_id"] = query.window_id;
    observed_text.with(tovira::platform::json::dump(ids));
  }
  if (!desktop->enabled()) co_return AdapterResult::failure(ctexts::kDisabled);
  common::Shown frame_note = common::Shown::joined("", 1).with("");
  if (frame) frame_note = common::Shown(texts::kFrameNote).with(decimal(frame->width)).with(decimal(frame->height));
  // What was observed leads the text of a successful result, the picture's text after it.
  AdapterResult out = co_await show_capture(scope, std::move(*png), texts::kCaptureTitle, std::move(vision));
  if (out.ending == Ending::Success) {
    common::Shown picture = common::Shown::joined("", 1);
    if (out.shown && out.shown->text() == out.text)
      picture = *out.shown;
    else
      picture.with(out.text);
    common::Shown whole(texts::kObservedCapture);
    whole.with(observed_text).with(frame_note).with(picture);
    out.text = whole.text();
    out.shown = std::move(whole);
  }
  co_return out;
}

}  // namespace tovira_app_server::turn
