#include "agent_server/turn/tool_call.hpp"

#include "agent_server/turn/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;

namespace {

// For load_skill the usage row names the skill.
std::string usage_detail(const chat_model::ToolCall& call) {
  if (call.name != "load_skill") return "";
  auto args = json::parse(call.arguments);
  if (!args) return "";
  if (auto name = json::get_str(*args, "name")) return std::string(tovira::platform::text::trim(*name));
  return "";
}

}  // namespace

async::Task<ToolOutcome> run_tool(const chat_model::ToolCall& call, const Emitter& emitter, uint64_t& seq,
                                  async::CancellationToken stop, ToolFlags& flags) {
  seq += 1;
  int64_t started_ms = wall_ms();
  auto started = std::chrono::steady_clock::now();
  Json item = Json::object();
  item["id"] = fresh_id("tool_");
  item["kind"] = "toolCall";
  item["callId"] = call.id;
  item["toolName"] = call.name;
  item["toolArgs"] = call.arguments;
  item["seq"] = seq;
  item["startedAt"] = started_ms;
  emitter.item("item/started", item);

  if (!flags.interrupted && stop.is_cancelled()) flags.interrupted = true;
  bool interrupted_at_start = flags.interrupted;
  std::string failure = interrupted_at_start ? texts::kInterrupted : texts::kUnknownTool;

  ToolOutcome out;
  out.text = std::string(texts::kToolFailurePrefix) + failure;
  int64_t duration = elapsed_ms(started);
  item["toolResult"] = out.text;
  item["toolFailed"] = true;
  item["durationMs"] = static_cast<uint64_t>(std::max<int64_t>(duration, 0));
  Json message = Json::object();
  message["ID"] = item["id"];
  message["Role"] = "tool";
  message["Content"] = out.text;
  message["ToolCallID"] = call.id;
  message["At"] = started_ms;
  emitter.item("item/completed", item);
  message["sampling"] = std::move(item);
  out.message = std::move(message);
  if (!interrupted_at_start)
    out.usage = usage::Event{usage::ToolUse{call.name, "builtin"}, usage_detail(call), started_ms, duration, true};
  co_return out;
}

}  // namespace tovira_app_server::turn
