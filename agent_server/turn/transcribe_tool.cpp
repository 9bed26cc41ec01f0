// transcribe_audio: the model names an audio file, the user approves sending it to the
// configured speech-to-text service (it may cost money and sends the user's content out),
// and the transcript is the call's answer. Never in unattended mode; the policy is read
// again before the recording goes out, so a change made while the file was read stops it.
#include <exception>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "agent_server/turn/transcribe_texts.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using approval::Policy;
using tovira::platform::Result;

namespace {

using Clip = Result<AudioClip>;

// Reads the named file, then connects the service, on the pool; none when the job failed.
async::Task<std::optional<Clip>> prepare(async::Runtime* executor, std::shared_ptr<Transcriber> audio,
                                         std::string path) {
  std::function<Clip()> job = [audio, path = std::move(path)]() -> Clip {
    auto clip = audio->read_named(path);
    if (!clip) return clip;
    auto connected = audio->connect();
    if (!connected) return std::unexpected(connected.error());
    return clip;
  };
  co_return co_await guarded_on_pool(executor, std::move(job));
}

}  // namespace

async::Task<AdapterResult> transcribe_audio_adapter(ToolCallScope& scope) {
  const ToolContext& ctx = scope.context;
  auto args = json::parse(scope.call.arguments);
  if (!args || !args->is_object()) co_return AdapterResult::failure(transcribe_texts::kBadArguments);
  auto value = json::get_str(*args, "path");
  std::string_view trimmed = value ? text::trim(*value) : std::string_view();
  if (trimmed.empty()) co_return AdapterResult::failure(text::fill(transcribe_texts::kEmptyArgument, "path"));
  std::string path(trimmed);
  auto role = ctx.tools->audio_role("stt");
  if (!role) co_return AdapterResult::failure(role.error().message);

  Policy policy = ctx.approvals->with_policy();
  if (policy == Policy::Never) co_return AdapterResult::failure(transcribe_texts::kUnattended);
  bool approved = false;
  if (policy != Policy::Bypass) {
    std::string detail = text::fill(transcribe_texts::kDetail, text::take_chars(path, 200));
    Decision d = co_await ctx.approvals->confirm_tool(text::fill(transcribe_texts::kTitle, role->model),
                                                      std::move(detail), scope.stop);
    if (d == Decision::Declined) co_return AdapterResult::declined(texts::kDeclined);
    if (d == Decision::Canceled) co_return AdapterResult::canceled(transcribe_texts::kInterrupted);
    approved = true;
  }
  if (!ctx.transcriber) co_return AdapterResult::failure(transcribe_texts::kUnavailable);

  auto raced = co_await async::select(scope.stop, prepare(ctx.executor, ctx.transcriber, path));
  if (!raced.is_done()) co_return AdapterResult::canceled(transcribe_texts::kInterrupted);
  std::optional<Clip> clip = std::move(raced).value();
  if (!clip) co_return AdapterResult::failure(transcribe_texts::kUnavailable);
  if (!*clip) co_return AdapterResult::failure(clip->error().message);

  bool allowed = false;
  ctx.approvals->under_policy(
      [&](Policy now) { allowed = now == Policy::Bypass || (now != Policy::Never && approved); });
  if (!allowed) co_return AdapterResult::failure(transcribe_texts::kPolicyChanged);

  auto heard = co_await async::select(scope.stop, ctx.transcriber->transcribe(std::move(**clip)));
  if (!heard.is_done()) co_return AdapterResult::canceled(transcribe_texts::kInterrupted);
  Result<std::string> transcript = std::move(heard).value();
  if (!transcript) co_return AdapterResult::failure(transcript.error().message);
  co_return AdapterResult::success(std::move(*transcript));
}

}  // namespace tovira_app_server::turn
