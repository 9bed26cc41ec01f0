// The browser tools: the call is parsed into an action; an action that changes the page is
// put to the user where the policy asks for it, with the change as the request's detail;
// then the desktop's browser host carries it out. Every wait races the turn's
// interruption, and an interrupted call ends the session's browser work.
#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/browser/browser.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "platform/async/select.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
using approval::Policy;
using tovira::platform::Result;

namespace {

// Under "auto" and "on-write" only what leaves the page or submits is asked about: opening
// an address, taking over a tab, saving a download, Enter, and typing that submits.
bool asks_when_writing(const browser::Action& action) {
  if (std::holds_alternative<browser::action::Navigate>(action.kind) ||
      std::holds_alternative<browser::action::UseTab>(action.kind) ||
      std::holds_alternative<browser::action::Download>(action.kind))
    return true;
  if (auto* key = std::get_if<browser::action::Key>(&action.kind)) return key->key == "Enter";
  if (auto* element = std::get_if<browser::action::Element>(&action.kind))
    if (auto* type = std::get_if<browser::element::Type>(&element->action.kind)) return type->submit;
  return false;
}

bool needs_approval(Policy policy, const browser::Action& action) {
  switch (policy) {
    case Policy::Always: return true;
    case Policy::Bypass: return false;
    case Policy::Never: return false;
    case Policy::Auto:
    case Policy::OnWrite: return asks_when_writing(action);
  }
  return true;
}

}  // namespace

async::Task<AdapterResult> browser_adapter(ToolCallScope& scope) {
  auto parsed = browser::parse(scope.call.name, scope.call.arguments);
  if (!parsed || !*parsed) co_return AdapterResult::failure(parsed ? parsed->error().message : texts::kToolFailed);
  browser::Action action = std::move(**parsed);
  std::shared_ptr<const browser::BrowserHost> host = scope.context.browser;
  if (!host || !host->enabled()) co_return AdapterResult::failure(texts::kBrowserDisabled);
  Approvals& approvals = *scope.context.approvals;

  if (auto change = action.change()) {
    Policy policy = approvals.with_policy();
    if (policy == Policy::Never) co_return AdapterResult::declined(texts::kBrowserDeclined);
    bool approved = false;
    if (needs_approval(policy, action)) {
      Decision decision = co_await approvals.confirm_tool(texts::kBrowserTitle, *change, scope.stop);
      if (decision == Decision::Declined) co_return AdapterResult::declined(texts::kBrowserDeclined);
      if (decision == Decision::Canceled) co_return AdapterResult::canceled(texts::kBrowserStopped);
      approved = true;
    }
    // A policy that changed while the user was asked decides again: the action runs only
    // when the policy now in force lets it run with the answer given.
    bool stale = false;
    approvals.under_policy(
        [&](Policy now) { stale = now == Policy::Never || (needs_approval(now, action) && !approved); });
    if (stale) co_return AdapterResult::failure(texts::kBrowserPolicyChanged);
  }
  if (approvals.stopped()) co_return AdapterResult::canceled(texts::kBrowserStopped);
  if (!host->enabled()) co_return AdapterResult::failure(texts::kBrowserDisabled);

  const std::string& session = scope.context.session_id;
  auto interrupted = [&] {
    host->close(session);
    return AdapterResult::canceled(texts::kBrowserStopped);
  };

  if (std::holds_alternative<browser::action::Screenshot>(action.kind)) {
    // A model that takes no images gets the vision model's description of the capture; with
    // no vision model the call ends before anything is captured.
    std::optional<providers::RoleModel> vision;
    if (!scope.context.images) {
      vision = scope.context.tools ? scope.context.tools->vision : std::nullopt;
      if (!vision) co_return AdapterResult::failure(texts::kImageNeedsVision);
      if (!scope.context.vision) co_return AdapterResult::failure(texts::kVisionServiceMissing);
    }
    auto captured = co_await async::select(scope.stop, host->capture(session));
    if (!captured.is_done()) co_return interrupted();
    Result<std::string> png = std::move(captured).value();
    if (!png) co_return AdapterResult::failure(png.error().message);
    AdapterResult shown = co_await show_capture(scope, std::move(*png), texts::kBrowserCaptureTitle, std::move(vision));
    if (shown.ending == Ending::Canceled) co_return interrupted();
    co_return shown;
  }

  auto acted = co_await async::select(scope.stop, host->action(session, std::move(action)));
  if (!acted.is_done()) co_return interrupted();
  Result<std::string> result = std::move(acted).value();
  if (!result) co_return AdapterResult::failure(result.error().message);
  co_return AdapterResult::success(std::move(*result));
}

}  // namespace tovira_app_server::turn
