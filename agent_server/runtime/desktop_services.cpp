// Desktop services: the desktop's settings the turns read (policy, roles, chat preferences,
// command sandbox) and the operations behind its direct commands: the folder of a user
// command, the file a workspace entry opens, dictation, audio and attachment uploads, the
// original of an attachment, the memory import and the skills folder. (Computer-use status
// and control are in computer.cpp.)
#include <sys/stat.h>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/audio/audio.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/memory/memory.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::runtime {

namespace files = agent_tools::files;
namespace json = tovira::platform::json;
namespace async = tovira::platform::async;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

}  // namespace

std::optional<std::string> DesktopServices::set_desktop_policy(std::string_view name) const {
  auto policy = approval::parse_policy(name);
  if (!policy) return std::string(approval::kInvalidPolicy);
  shared_->approvals.desktop_policy(*policy);
  return std::nullopt;
}

std::optional<approval::Policy> DesktopServices::desktop_policy() const { return shared_->approvals.desktop(); }

void DesktopServices::set_command_sandbox(std::optional<bool> on) const {
  std::unique_lock lock(shared_->command_sandbox_lock);
  shared_->command_sandbox = on;
}

std::optional<bool> DesktopServices::command_sandbox() const {
  std::shared_lock lock(shared_->command_sandbox_lock);
  return shared_->command_sandbox;
}

void DesktopServices::set_desktop_roles(const std::optional<Json>& roles) const {
  std::unique_lock lock(shared_->roles_lock);
  if (roles && roles->is_object())
    shared_->desktop_roles = *roles;
  else
    shared_->desktop_roles.reset();
}

void DesktopServices::set_desktop_chat_preferences(bool code_mode, bool english) const {
  std::unique_lock lock(shared_->preferences_lock);
  shared_->chat_preferences = DesktopChatPreferences{code_mode, english};
}

bool DesktopServices::desktop_english() const {
  std::shared_lock lock(shared_->preferences_lock);
  return !shared_->chat_preferences || shared_->chat_preferences->english;
}

Result<Path> DesktopServices::command_workspace(std::string_view session_id) const {
  std::string dir = TRY(files::session_workdir(rt_.home(), session_id));
  if (tovira::platform::text::trim(dir).empty()) {
    auto home = agent_tools::home_directory();
    if (!home) return fail(texts::kNoUserHome);
    return *home;
  }
  auto resolved = agent_tools::canonical_path(Path(dir));
  struct stat st {};
  if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(texts::kNoCommandFolder);
  return *resolved;
}

Result<std::pair<Path, bool>> DesktopServices::workspace_open_target(std::string_view session_id,
                                                                     std::string_view path) const {
  auto inside = [&]() -> Result<std::pair<Path, bool>> {
    std::string dir = TRY(files::session_workdir(rt_.home(), session_id));
    auto workspace = agent_tools::Workspace::open(dir, rt_.home(), rt_.database());
    if (!workspace) return fail(texts::kNoUsableWorkspace);
    for (const Path& p : rt_.config().protected_paths()) workspace->add_protected(p);
    return files::open_target(*workspace, path);
  }();
  if (inside || !rt_.desktop() || !Path(std::string(path)).is_absolute()) return inside;
  return changes::open_external_output(rt_.home(), rt_.database(), rt_.config().protected_paths(), session_id, path);
}

Result<std::string> DesktopServices::stage_audio(std::string_view name, std::string_view data) const {
  std::string bytes = TRY(audio::decode(data));
  return audio::stage(rt_.home(), name, std::move(bytes));
}

Result<Json> DesktopServices::stage_attachment(std::string_view session_id, std::string_view name,
                                               std::string_view bytes) const {
  if (!rt_.stores().attachments()) return fail(texts::kNoAttachmentStore);
  return rt_.stores().attachments()->stage(session_id, name, bytes);
}

Result<void> DesktopServices::require_attachment_session(const Path& home, std::string_view session_id) {
  auto found = session_store::exists(home, session_id);
  if (!found) return fail(texts::kSessionUnreadable);
  if (!*found) return fail(texts::kAttachmentSessionMissing);
  return {};
}

Result<attachments::Original> DesktopServices::attachment_original(std::string_view session_id,
                                                                   std::string_view id) const {
  TRY(require_attachment_session(rt_.home(), session_id));
  if (!rt_.stores().attachments()) return fail(texts::kNoAttachmentStore);
  return rt_.stores().attachments()->original(session_id, id);
}

Result<Path> DesktopServices::open_skills_dir() const {
  if (!rt_.skills_home_) return fail(texts::kNoSkills);
  Path dir = *rt_.skills_home_ / ".agents" / "skills";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return fail(texts::kSkillsDirFailed);
  return dir;
}

async::Task<Result<std::string>> DesktopServices::transcribe(Runtime rt, std::string bytes) {
  SharedState& shared = shared_state(rt);
  auto recording = audio::Audio::validated("wav", std::move(bytes));
  if (!recording) co_return std::unexpected(recording.error());
  std::optional<providers::RoleModel> role;
  {
    std::shared_lock lock(shared.roles_lock);
    if (shared.desktop_roles)
      if (const Json* stt = tovira::platform::json::get(*shared.desktop_roles, "stt"))
        role = providers::RoleModel::configured(*stt);
  }
  if (!role) co_return fail(texts::kNoSttModel);
  if (!rt.database()) co_return fail(texts::kNoProviderDatabase);
  auto* executor = shared.executor;
  if (!executor) co_return fail(texts::kSpeechUnavailable);
  Result<std::shared_ptr<audio::Service>> service = fail(texts::kSpeechUnavailable);
  try {
    audio::ServiceOptions options{rt.media_ca_file_};
    // Named first: a capturing lambda in the same full-expression as a co_await is
    // destroyed twice by g++ 12.
    auto build = [role = *role, database = rt.database(), options]() {
      return audio::Service::for_role(role, database, options);
    };
    service = co_await executor->spawn_blocking(std::move(build));
  } catch (const std::exception&) {
    service = fail(texts::kSpeechUnavailable);
  }
  if (!service) co_return std::unexpected(service.error());
  std::shared_ptr<audio::Service> held = *service;
  co_return co_await held->transcribe(std::move(*recording), rt.transcribe_limit_);
}

// The service is a view that may be gone before the task first runs: the task holds a copy
// of the handle.
async::Task<Result<std::string>> DesktopServices::transcribe_recording(std::string bytes) const {
  return transcribe(rt_, std::move(bytes));
}

Result<Json> DesktopServices::memory_import(const Path& picked) const {
  return memory::import(rt_.home(), rt_.database(), picked);
}

}  // namespace tovira_app_server::runtime
