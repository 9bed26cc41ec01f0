// The dispatcher's adapters of generate_image and speak: both can cost money at the service
// and send the user's content out, so they ask before calling, never call in unattended
// mode, and look at the policy again before the service call and before saving. The
// service call is raced against the turn's interruption; a started save runs to its end.
#include <exception>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/approval/writes.hpp"
#include "agent_server/audio/audio.hpp"
#include "agent_server/image_generation/image_generation.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/media_texts.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/write_gate.hpp"
#include "agent_server/workspace/write.hpp"
#include "platform/async/select.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
using approval::Policy;
using tovira::platform::Result;

namespace {

// Compared with the raw size, limit included. Base64 grows by a third, so a picture of exactly
// this size becomes about 5.6 million characters.
constexpr std::size_t kPreviewCap = 4'194'304;  // pictures handed to the model as Base64
// Limits only the excerpt of the spoken text in the approval question; the service receives the
// full text.
constexpr std::size_t kDetailChars = 200;

// The texts of one media tool.
struct Kind {
  const char* unattended;
  const char* policy_before;
  const char* policy_save;
  // Used when the pool job that builds the service client yields no result at all, as opposed to
  // an error of its own.
  const char* channel_failed;
  // Used when the save job yields no result, so it is unknown whether the file was written.
  const char* save_uncertain;
  const char* interrupted;
  const char* prefix;  // the saved file's kind
};

// Both tables have static storage, which lets the save job keep a plain reference to one while it
// runs on the pool.
constexpr Kind kImage{texts::kImageUnattended,
                      texts::kImagePolicyBefore,
                      texts::kImagePolicySave,
                      texts::kImageChannelFailed,
                      texts::kImageSaveUncertain,
                      texts::kImageInterrupted,
                      "image"};
constexpr Kind kSpeech{texts::kSpeechUnattended,
                       texts::kSpeechPolicyBefore,
                       texts::kSpeechPolicySave,
                       texts::kSpeechChannelFailed,
                       texts::kSpeechSaveUncertain,
                       texts::kSpeechInterrupted,
                       "speech"};

// Where generated media lands, as the write rules see it.
WriteGate media_gate(const ToolContext& ctx) {
  return WriteGate::in(ctx.approvals, approval::WriteKind::Media, ctx.tools->workspace, "generated/media");
}

// Asks unless the policy decides alone; nothing when the call may go on.
async::Task<std::optional<AdapterResult>> ask(ToolCallScope& scope, const Kind& kind, std::string title,
                                              std::string detail, WriteGate& gate) {
  // An empty return means go on; a value is the finished answer that the caller must return at
  // once. The gate is taken by reference because the approval is recorded in it.
  std::shared_ptr<Approvals> approvals = scope.context.approvals;
  approval::WriteNeed need = gate.need();
  if (need == approval::WriteNeed::Refuse) co_return AdapterResult::failure(kind.unattended);
  if (need == approval::WriteNeed::Run) co_return std::nullopt;
  Decision d = co_await approvals->confirm_tool(std::move(title), std::move(detail), scope.stop);
  if (d == Decision::Declined) co_return AdapterResult::declined(texts::kMediaDeclined);
  if (d == Decision::Canceled) co_return AdapterResult::canceled(kind.interrupted);
  // The caller's later may_write() and commit() use this same gate, so they know that the user
  // agreed. Without this mark they could not tell an approved write from one that was not asked
  // about.
  gate.approved();
  co_return std::nullopt;
}

// The preview is Base64 text. It stays empty for speech and for a picture above kPreviewCap, which
// is still saved.
struct Saved {
  std::string path;
  std::optional<std::string> preview;
};

// Saves the bytes as generated media under the policy's read lock, so a policy changed
// from the page during a long generation keeps the result out of the workspace.
async::Task<Result<Saved>> save(ToolCallScope& scope, const Kind& kind, const WriteGate& gate, std::string bytes,
                                std::string extension, bool preview) {
  ToolContext& ctx = scope.context;
  // The job owns the bytes, the extension and a copy of the gate, so it needs nothing from the
  // waiting coroutine's frame. The gate is copied after ask() has marked it, so the approval
  // travels along.
  std::function<Result<Saved>()> act = [&kind, gate, bytes = std::move(bytes), extension = std::move(extension),
                                        preview]() -> Result<Saved> {
    // The file is written inside the commit callback, and the ClearedWrite handed to it is the
    // only way this code reaches save_media.
    return gate.commit<Saved>(kind.policy_save, [&](ClearedWrite& cleared) -> Result<Saved> {
      auto path = cleared.save_media(kind.prefix, extension, bytes);
      if (!path) return std::unexpected(path.error());
      Saved saved{std::move(*path), std::nullopt};
      // Encoded only after the file is saved, so a failed save costs no encoding. The bytes are
      // still here because save_media was not given ownership through a move.
      if (preview && bytes.size() <= kPreviewCap) saved.preview = tovira::platform::base64::encode(bytes);
      return saved;
    });
  };
  // Not raced against scope.stop, unlike the build and service steps: the coroutine waits for the
  // outcome of a write once it has been handed over.
  std::optional<Result<Saved>> done = co_await guarded_on_pool(ctx.executor, std::move(act));
  if (!done) co_return std::unexpected(std::string(kind.save_uncertain));
  co_return std::move(*done);
}

media_http::Settings media_settings(const ToolContext& ctx) {
  media_http::Settings settings;
  settings.pool = ctx.executor;
  return settings;
}

// Checks that need no service come first, so the user is not asked about a call that cannot run.
// Then follow the approval, the build of the generator on the pool, validation, a policy check,
// the paid call and the save.
async::Task<AdapterResult> generate_image(ToolCallScope& scope) {
  ToolContext& ctx = scope.context;
  const agent_tools::Tools& tools = *ctx.tools;
  auto input = image_generation::Input::parse(scope.call.arguments);
  if (!input) co_return AdapterResult::failure(input.error().message);
  if (!tools.workspace) co_return AdapterResult::failure(texts::kNoWorkspace);
  if (!tools.image_role) co_return AdapterResult::failure(texts::kNoImageModel);
  std::string label = tools.image_role->model;

  // One gate serves the whole call: ask() marks it, may_write() checks it before the service call
  // and save() commits through it. A fresh gate at a later step would lack the approval.
  WriteGate gate = media_gate(ctx);
  auto refused = co_await ask(scope, kImage, ptext::fill(texts::kGenerateImageTitle, label),
                              ptext::fill(texts::kImageDetail, input->prompt), gate);
  if (refused) co_return std::move(*refused);

  using Built = Result<image_generation::Generator>;
  // Holds its own share of the tools and a copy of the settings, since the job may outlast a turn
  // that stops waiting. Its checks guard the dereferences made inside it.
  std::function<Built()> build = [tools = ctx.tools, settings = media_settings(ctx)]() -> Built {
    if (!tools->workspace) return std::unexpected(std::string(texts::kNoWorkspace));
    // Tested before the service is called, so an unusable target directory ends the call before a
    // picture is paid for.
    if (auto usable = agent_tools::write::check_generated_dir(*tools->workspace); !usable)
      return std::unexpected(usable.error());
    if (!tools->image_role) return std::unexpected(std::string(texts::kNoImageModel));
    if (!tools->database) return std::unexpected(std::string(texts::kNoChannelDatabase));
    return image_generation::Generator::for_role(*tools->image_role, tools->database, settings);
  };
  auto raced = co_await async::select(scope.stop, guarded_on_pool(ctx.executor, std::move(build)));
  if (!raced.is_done()) co_return AdapterResult::canceled(kImage.interrupted);
  // Three layers are peeled off in turn: the race (stopped or done), the optional (the job gave no
  // result) and the Result (the build failed with its own message).
  std::optional<Built> built = std::move(raced).value();
  if (!built) co_return AdapterResult::failure(kImage.channel_failed);
  if (!*built) co_return AdapterResult::failure(built->error().message);
  const image_generation::Generator& generator = **built;
  if (auto ok = generator.validate(*input); !ok) co_return AdapterResult::failure(ok.error().message);
  // Last look at the policy before anything is sent out; the approval and the build may both have
  // taken a while.
  if (!gate.may_write()) co_return AdapterResult::failure(kImage.policy_before);

  // The input is given away here, so code that needs the prompt, such as the approval detail, must
  // come earlier.
  auto generated = co_await async::select(scope.stop, generator.generate(std::move(*input)));
  if (!generated.is_done()) co_return AdapterResult::canceled(kImage.interrupted);
  Result<image_generation::Generated> picture = std::move(generated).value();
  if (!picture) co_return AdapterResult::failure(picture.error().message);

  auto saved = co_await save(scope, kImage, gate, std::move(picture->bytes), picture->extension, true);
  if (!saved) {
    // A save can fail because the turn was stopped; that is reported as a cancellation and not as
    // a failure of the tool.
    if (ctx.approvals->stopped()) co_return AdapterResult::canceled(kImage.interrupted);
    co_return AdapterResult::failure(saved.error().message);
  }
  AdapterResult out = AdapterResult::success(ptext::fill(texts::kImageSaved, saved->path));
  out.artifacts.push_back(saved->path);
  if (saved->preview) out.previews.push_back(std::move(*saved->preview));
  co_return out;
}

// Takes the same path as generate_image, but without a validation step after the build and without
// a preview.
async::Task<AdapterResult> speak(ToolCallScope& scope) {
  ToolContext& ctx = scope.context;
  auto arguments = json::parse(scope.call.arguments);
  if (!arguments) co_return AdapterResult::failure(texts::kSpeechBadArguments);
  auto raw = json::get_str(*arguments, "text");
  // A missing text ends up empty just like a blank one, so both get the same error. The trimmed
  // text is what is shown and spoken: "  hi  " becomes "hi".
  std::string text = raw ? std::string(ptext::trim(*raw)) : std::string();
  if (text.empty()) co_return AdapterResult::failure(ptext::fill(texts::kArgumentEmpty, "text"));
  // Stays unset when the call names no voice, and the service receives it that way.
  std::optional<std::string> voice;
  if (auto v = json::get_str(*arguments, "voice")) voice = std::string(*v);
  // Resolved before the question because the approval title names the model.
  auto role = ctx.tools->audio_role("tts");
  if (!role) co_return AdapterResult::failure(role.error().message);

  WriteGate gate = media_gate(ctx);
  auto refused = co_await ask(scope, kSpeech, ptext::fill(texts::kSpeechTitle, role->model),
                              ptext::fill(texts::kSpeechDetail, ptext::take_chars(text, kDetailChars)), gate);
  if (refused) co_return std::move(*refused);

  using Built = Result<std::shared_ptr<audio::Service>>;
  // The role is copied into the job, so the job does not depend on the local variable if the turn
  // stops waiting for it.
  std::function<Built()> build = [tools = ctx.tools, role = *role, settings = media_settings(ctx)]() -> Built {
    if (!tools->workspace) return std::unexpected(std::string(texts::kNoWorkspace));
    if (auto usable = agent_tools::write::check_generated_dir(*tools->workspace); !usable)
      return std::unexpected(usable.error());
    if (!tools->database) return std::unexpected(std::string(texts::kNoChannelDatabase));
    audio::ServiceOptions options;
    options.media = settings;
    return audio::Service::for_role(role, tools->database, options);
  };
  auto raced = co_await async::select(scope.stop, guarded_on_pool(ctx.executor, std::move(build)));
  if (!raced.is_done()) co_return AdapterResult::canceled(kSpeech.interrupted);
  std::optional<Built> built = std::move(raced).value();
  if (!built) co_return AdapterResult::failure(kSpeech.channel_failed);
  if (!*built) co_return AdapterResult::failure(built->error().message);
  // Held in this coroutine's frame so that the service lives through the awaited speak call below.
  std::shared_ptr<audio::Service> service = std::move(**built);
  if (!gate.may_write()) co_return AdapterResult::failure(kSpeech.policy_before);

  auto spoken = co_await async::select(scope.stop, service->speak(std::move(text), std::move(voice)));
  if (!spoken.is_done()) co_return AdapterResult::canceled(kSpeech.interrupted);
  Result<audio::Audio> sound = std::move(spoken).value();
  if (!sound) co_return AdapterResult::failure(sound.error().message);

  auto saved = co_await save(scope, kSpeech, gate, std::move(sound->bytes), sound->extension, false);
  if (!saved) {
    if (ctx.approvals->stopped()) co_return AdapterResult::canceled(kSpeech.interrupted);
    co_return AdapterResult::failure(saved.error().message);
  }
  AdapterResult out = AdapterResult::success(ptext::fill(texts::kSpeechSaved, saved->path));
  out.artifacts.push_back(saved->path);
  co_return out;
}

}  // namespace

// Whatever is not generate_image is treated as speech, so routing another tool name here requires
// a branch of its own.
async::Task<AdapterResult> media_adapter(ToolCallScope& scope) {
  if (scope.call.name == "generate_image") co_return co_await generate_image(scope);
  co_return co_await speak(scope);
}

}  // namespace tovira_app_server::turn
