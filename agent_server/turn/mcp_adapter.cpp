// The tool calls of mounted MCP servers: still usable, arguments an object, approval unless
// the server declares the tool read-only (MCP tools always pass the policy, in Code Mode
// too), the policy read again, then the call raced against the turn's stop.
#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/mcp_mount.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "platform/async/select.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using approval::Policy;

namespace {

// Counted in bytes and applied only to the redacted text shown for approval; the tool still
// receives its arguments whole.
constexpr std::size_t kDetailLimit = 4096;

}  // namespace

async::Task<AdapterResult> mcp_adapter(ToolCallScope& scope) {
  std::shared_ptr<McpTool> tool = scope.context.mcp ? scope.context.mcp->get(scope.call.name) : nullptr;
  if (!tool) co_return AdapterResult::failure(texts::kUnknownTool);
  // Each exit after the lookup goes through this, refusals and cancellations included, so the
  // result carries the tool's usage source. The unknown-tool exit has no tool to ask.
  auto tagged = [&tool](AdapterResult r) {
    r.usage_source = tool->usage_source();
    return r;
  };
  if (auto gone = tool->check_available()) co_return tagged(AdapterResult::failure(*gone));
  auto parsed = json::parse(scope.call.arguments);
  if (!parsed || !parsed->is_object()) co_return tagged(AdapterResult::failure(mcp_texts::kArgumentsNotObject));

  if (!tool->read_only()) {
    Approvals& approvals = *scope.context.approvals;
    Policy policy = approvals.with_policy();
    if (policy == Policy::Never) co_return tagged(AdapterResult::failure(mcp_texts::kUnattended));
    bool asked = policy != Policy::Bypass;
    if (asked) {
      // Redaction comes before the cut, so it works on the whole arguments and not on a value
      // sliced in two.
      std::string detail = tool->redact(scope.call.arguments);
      if (detail.size() > kDetailLimit) {
        // Backs up to the start of a character to keep the UTF-8 valid: if a three-byte character
        // begins at offset 4095, the text is cut at 4095.
        detail.resize(tovira::platform::text::floor_char_boundary(detail, kDetailLimit));
        detail += "…";
      }
      Decision decision =
          co_await approvals.confirm_tool(std::string(mcp_texts::kApprovalTitle) + tool->target(), detail, scope.stop);
      if (decision == Decision::Declined) co_return tagged(AdapterResult::declined(texts::kDeclined));
      if (decision == Decision::Canceled) co_return tagged(AdapterResult::canceled(mcp_texts::kCallInterrupted));
    }
    // The wait above may be long. An approved call goes on under any policy but Never; a call that
    // skipped the question goes on only if the policy is still Bypass.
    Policy now = approvals.with_policy();
    if (now == Policy::Never || (!asked && now != Policy::Bypass))
      co_return tagged(AdapterResult::failure(mcp_texts::kPolicyChanged));
  }

  // Checked again because the server may have gone while the user was deciding.
  if (auto gone = tool->check_available()) co_return tagged(AdapterResult::failure(*gone));
  auto raced = co_await async::select(scope.stop, tool->call(std::move(*parsed), scope.from_code_mode));
  if (!raced.is_done()) {
    // The stop won the race, so the tool is told to interrupt the call that was under way.
    tool->interrupt();
    co_return tagged(AdapterResult::canceled(mcp_texts::kCallInterrupted));
  }
  auto output = std::move(raced).value();
  if (!output) co_return tagged(AdapterResult::failure(output.error().message));
  // An error reported by the tool itself keeps its text as the failure, and its completeness is
  // passed on just as for a success.
  AdapterResult result = output->is_error ? AdapterResult::failure(std::move(output->text))
                                          : AdapterResult::success(std::move(output->text));
  result.complete = output->complete;
  co_return tagged(std::move(result));
}

}  // namespace tovira_app_server::turn
