/*
 * Implements the transcriber and the image describer behind the two factory functions at the end.
 * The transcriber works in stages: connect() builds the audio service from the "stt" role, load()
 * or read_named() produces a clip, and transcribe() sends it. The service is shared state guarded
 * by a mutex, as connecting and transcribing may happen on different threads. The describer keeps
 * no service between calls and builds its model anew for each one.
 */
#include "agent_server/turn/media_services.hpp"

#include <mutex>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/audio/audio.hpp"
#include "agent_server/turn/media_texts.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/vision/vision.hpp"
#include "platform/async/runtime.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
using tovira::platform::Result;

namespace {

inline constexpr const char* kNoDatabase = texts::kNoChannelDatabase;

// Passes a read error through unchanged; otherwise the clip is named after the reference the
// caller used.
Result<AudioClip> clip_of(Result<audio::Audio> read, std::string_view name) {
  if (!read) return std::unexpected(read.error());
  return AudioClip{std::string(name), std::move(read->mime), std::move(read->bytes), std::move(read->extension)};
}

// connect() must have succeeded before transcribe() can work; loading clips does not need it.
class RoleTranscriber final : public Transcriber {
 public:
  RoleTranscriber(std::shared_ptr<agent_tools::Tools> tools, MediaOptions options)
      : tools_(std::move(tools)), options_(std::move(options)) {}

  Result<void> connect() override {
    if (!tools_->database) return std::unexpected(std::string(kNoDatabase));
    auto role = tools_->audio_role("stt");
    if (!role) return std::unexpected(role.error());
    auto service = audio::Service::for_role(*role, tools_->database, audio::ServiceOptions{options_.extra_ca_file});
    if (!service) return std::unexpected(service.error());
    // The service is built outside the lock, which covers only the replacement. A connect that
    // fails returns earlier and leaves any previous service in place.
    std::lock_guard lock(mutex_);
    service_ = std::move(*service);
    return {};
  }

  Result<AudioClip> load(const Path& home, std::string_view reference, bool workspace) override {
    if (!workspace) return clip_of(audio::load_staged(home, reference), reference);
    if (!tools_->workspace) return std::unexpected(std::string(texts::kNoWorkspace));
    return clip_of(audio::read_workspace(*tools_->workspace, reference), reference);
  }

  Result<AudioClip> read_named(std::string_view path) override {
    // The step can only return a string, so the audio is carried out through this variable and the
    // string stays empty. It is filled when read_target runs the step, which the final dereference
    // relies on.
    std::optional<Result<audio::Audio>> read;
    auto step = [&read](const agent_tools::Workspace& workspace, std::string_view text) -> Result<std::string> {
      read = audio::read_workspace(workspace, text);
      if (!*read) return std::unexpected(read->error());
      return std::string();
    };
    auto done = tools_->read_target(path, step);
    if (!done) return std::unexpected(done.error());
    return clip_of(std::move(*read), path);
  }

  async::Task<Result<std::string>> transcribe(AudioClip clip) override {
    std::shared_ptr<audio::Service> service;
    {
      // Copies the pointer and releases the lock before anything is awaited. The copy keeps the
      // service alive even if another connect() replaces it meanwhile.
      std::lock_guard lock(mutex_);
      service = service_;
    }
    if (!service) co_return std::unexpected(std::string(texts::kAudioServiceUnavailable));
    // The audio is rebuilt from the clip's extension and bytes alone; its name and MIME type play
    // no part.
    auto recording = audio::Audio::validated(clip.extension, std::move(clip.bytes));
    if (!recording) co_return std::unexpected(recording.error());
    co_return co_await service->transcribe(std::move(*recording), options_.transcribe_limit);
  }

 private:
  std::shared_ptr<agent_tools::Tools> tools_;
  MediaOptions options_;
  std::mutex mutex_;
  std::shared_ptr<audio::Service> service_;
};

class RoleDescriber final : public VisionDescriber {
 public:
  RoleDescriber(std::optional<Path> database, async::Runtime* executor)
      : database_(std::move(database)), executor_(executor) {}

  async::Task<Result<std::string>> describe(const Json& fallback, const Json& images,
                                            chat_model::TokenUsage& usage) override {
    // An unusable role and a missing database give the same message.
    auto model = providers::RoleModel::configured(fallback);
    if (!model || !database_) co_return std::unexpected(std::string(texts::kNoVisionModel));
    // Lives in the coroutine frame, so it outlasts the awaited call that uses it.
    vision::Fallback described{std::move(*model), *database_};
    co_return co_await described.describe(images, usage, executor_);
  }

 private:
  std::optional<Path> database_;
  // Not owned, so the runtime must outlive the describer.
  async::Runtime* executor_;
};

}  // namespace

std::shared_ptr<Transcriber> transcriber(std::shared_ptr<agent_tools::Tools> tools, MediaOptions options) {
  // Null becomes an empty set of tools, so the class can dereference tools_ without testing it.
  if (!tools) tools = std::make_shared<agent_tools::Tools>();
  return std::make_shared<RoleTranscriber>(std::move(tools), std::move(options));
}

std::shared_ptr<VisionDescriber> vision_describer(std::optional<Path> database, async::Runtime* executor) {
  return std::make_shared<RoleDescriber>(std::move(database), executor);
}

}  // namespace tovira_app_server::turn
