/*
 * Turns the media a script emitted into attachments, saved files and content parts, one item after
 * another. code_media_step resolves each item on the pool, checks the running size total and sends
 * everything but plain images through save_code_media. That helper checks the target directory,
 * asks for approval if the write gate demands it, and commits the file through the gate. Results
 * go straight into the caller's text and evidence, so what earlier items added stays there when a
 * later one fails.
 */
#include "agent_server/turn/code_media.hpp"

#include <exception>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/turn/write_gate.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace cm = code_mode;
using approval::Policy;
using tovira::platform::Result;

namespace {

using Resolved = Result<cm::media::Data>;
using Saved = Result<std::string>;

struct SaveEnd {
  std::optional<std::string> path;  // saved
  std::string error;                // failed, unless interrupted
  bool interrupted = false;
};

SaveEnd failed(std::string text) { return SaveEnd{std::nullopt, std::move(text), false}; }
SaveEnd interrupted() { return SaveEnd{std::nullopt, {}, true}; }

async::Task<SaveEnd> save_code_media(ToolCallScope& scope, const cm::media::Data& data, cm::media::Kind kind) {
  ToolContext& ctx = scope.context;
  if (scope.stop.is_cancelled()) co_return interrupted();
  if (!ctx.tools || !ctx.tools->workspace) co_return failed(texts::kNoWorkspace);
  std::function<Result<void>()> check = [tools = ctx.tools]() -> Result<void> {
    return agent_tools::write::check_generated_dir(*tools->workspace);
  };
  // Starts as a failure, so that an exception from the pool, swallowed below, ends as "uncertain"
  // and not as a usable directory.
  Result<void> usable = std::unexpected(std::string(texts::kCodeMediaUncertain));
  try {
    usable = co_await on_pool(ctx.executor, std::move(check));
  } catch (const std::exception&) {
  }
  if (!usable) co_return failed(usable.error().message);
  std::shared_ptr<Approvals> approvals = ctx.approvals;
  WriteGate gate = WriteGate::in(approvals, approval::WriteKind::Media, ctx.tools->workspace, "generated/media");
  approval::WriteNeed need = gate.need();
  // Refuse ends the save without a question; Ask puts one to the user; any other need goes
  // straight to the commit.
  if (need == approval::WriteNeed::Refuse) co_return failed(texts::kCodeMediaUnattended);
  if (need == approval::WriteNeed::Ask) {
    Json request = Json::object();
    request["kind"] = "write";
    request["title"] = texts::kCodeMediaSaveTitle;
    request["detail"] = texts::kCodeMediaSaveDetail;
    request["cwd"] = ctx.tools->workspace_path();
    Decision d = co_await approvals->confirm_write(std::move(request), scope.stop);
    if (d == Decision::Declined) co_return failed(texts::kCodeMediaDeclined);
    if (d == Decision::Canceled) co_return interrupted();
    // The gate has to learn of the approval before it is moved into the job below.
    gate.approved();
  }
  const char* prefix = cm::media::kind_name(kind);
  // The job owns the gate and its own `bytes` and `extension`, as it runs on a pool thread. The
  // write happens inside commit, which has a text ready for a policy that changed since the
  // approval.
  std::function<Saved()> act = [gate = std::move(gate), prefix, bytes = data.bytes,
                                extension = data.extension]() -> Saved {
    return gate.commit<std::string>(texts::kCodeMediaPolicyChanged, [&](ClearedWrite& cleared) {
      return cleared.save_media(prefix, extension, bytes);
    });
  };
  // A started save is awaited to its end, whatever happens to the turn meanwhile.
  std::optional<Saved> saved = co_await guarded_on_pool(ctx.executor, std::move(act));
  if (!saved) co_return failed(texts::kCodeMediaUncertain);
  if (!*saved) {
    // An error that arrives once the turn's approvals have stopped is reported as an interruption,
    // not as a failed save.
    if (approvals->stopped()) co_return interrupted();
    co_return failed(saved->error().message);
  }
  co_return SaveEnd{std::move(**saved), {}, false};
}

}  // namespace

async::Task<CodeMediaEnd> code_media_step(ToolCallScope& scope, std::vector<cm::event::Media> items,
                                          CodeEvidence& evidence, std::string& text) {
  using End = CodeMediaEnd::Kind;
  std::size_t total = 0;
  for (cm::event::Media& item : items) {
    // Holds its own media and tools, because a stop ends the wait below while the job may still be
    // running.
    std::function<Resolved()> job = [media = item.media, tools = scope.context.tools]() -> Resolved {
      return media.resolve(tools ? tools->workspace.get() : nullptr);
    };
    auto raced = co_await async::select(scope.stop, guarded_on_pool(scope.context.executor, std::move(job)));
    if (!raced.is_done()) co_return CodeMediaEnd{End::Interrupted, {}};
    std::optional<Resolved> resolved = std::move(raced).value();
    if (!resolved) co_return CodeMediaEnd{End::Failed, texts::kCodeMediaUnreadable};
    if (!*resolved) co_return CodeMediaEnd{End::Failed, resolved->error().message};
    // Refers into `resolved`, which lives until the end of this pass and so outlasts the awaited
    // save.
    const cm::media::Data& data = **resolved;
    // Counted from lengths alone: an item over the total is refused before it is encoded.
    total += data.data_url_length();
    // With data URLs of 9,000,000 and 8,000,000 characters the second item brings the total to
    // 17,000,000, over 16,777,216, and fails; the first stays recorded.
    if (total > kCodeMediaTotal) co_return CodeMediaEnd{End::Failed, texts::kCodeMediaTooLarge};
    const cm::media::Kind kind = item.media.kind;
    // Previews from child calls already in `evidence.images` use up the two places too. An item
    // that isn't attached is still listed as a content part.
    bool attach = kind != cm::media::Kind::Audio && evidence.images.size() < kCallImages &&
                  data.bytes.size() <= kCodeMediaAttachBytes;
    std::string url = data.data_url();
    if (kind != cm::media::Kind::Image) {
      SaveEnd saved = co_await save_code_media(scope, data, kind);
      if (saved.interrupted) co_return CodeMediaEnd{End::Interrupted, {}};
      if (!saved.path) co_return CodeMediaEnd{End::Failed, std::move(saved.error)};
      text += "\n";
      text += kind == cm::media::Kind::Audio ? "audio" : "image";
      text += " output: " + *saved.path;
      if (!item.media.hint.empty()) text += "\n" + item.media.hint;
      evidence.artifacts.push_back(*saved.path);
    }
    // Only the Base64 part travels to the model.
    if (attach) evidence.images.push_back(url.substr(url.find(',') + 1));
    Json part = Json::object();
    part["type"] = cm::media::kind_name(kind);
    part["url"] = std::move(url);
    part["hint"] = item.media.hint;
    evidence.content.push_back(std::move(part));
    // Hands the item's share of the cell's media allowance back to a still-running script.
    item.count.release();
    item.bytes.release();
  }
  co_return CodeMediaEnd{};
}

std::optional<std::string> code_title(const chat_model::ToolCall& call) {
  if (call.name != "exec") return std::nullopt;
  auto parsed = json::parse(call.arguments);
  if (!parsed) return std::nullopt;
  const Json* title = json::get(*parsed, "title");
  if (!title || !title->is_string()) return std::nullopt;
  // Counts characters, not bytes, so a multibyte title isn't split.
  return std::string(tovira::platform::text::take_chars(title->get_ref<const std::string&>(), kCodeTitleChars));
}

}  // namespace tovira_app_server::turn
