// The runtime's operations behind the desktop's direct commands: the folder of a user
// command, the file a workspace entry opens, dictation, audio and attachment uploads, the
// original of an attachment, the due schedules and the skills folder.
#include <sys/stat.h>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/audio/audio.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/skills/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::runtime {

namespace files = agent_tools::files;
namespace json = tovira::platform::json;
namespace async = tovira::platform::async;

namespace {

template <typename T>
using Msg = std::expected<T, std::string>;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

}  // namespace

Runtime Runtime::with_attachment_root(Path root) && {
  attachments_.emplace(std::move(root));
  return std::move(*this);
}

Runtime Runtime::with_phone_bridge() && {
  shared_->mobile.emplace();
  return std::move(*this);
}

Runtime Runtime::with_skills(Path user_home, Path data_home) && {
  skills_home_ = std::move(user_home);
  skills_data_ = std::move(data_home);
  skills_ = std::make_shared<const skills::Store>(*skills_home_, *skills_data_, plugins_);
  return std::move(*this);
}

Runtime Runtime::with_plugins(std::shared_ptr<const skills::Plugins> plugins) && {
  plugins_ = std::move(plugins);
  ensure_plugin_cards();
  if (skills_home_) skills_ = std::make_shared<const skills::Store>(*skills_home_, *skills_data_, plugins_);
  return std::move(*this);
}

Dispatch Runtime::skills_request(const Json& id, std::string_view method, const Json& params) const {
  auto answer = [&]() -> Msg<Json> {
    if (!skills_) return fail(skills::texts::kNoSkillStore);
    std::optional<std::string> workspace;
    if (auto sid = json::get_str(params, "sessionId"); sid && !sid->empty()) {
      auto dir = session_store::workdir(home_, *sid);
      if (!dir) return fail(skills::texts::kCannotReadWorkspace);
      workspace = std::move(*dir);
    }
    return skills::handle_request(skills_.get(), method, params, workspace);
  }();
  if (!answer) return Dispatch{failure(id, rpc::ErrorCode::InvalidParams, answer.error())};
  return Dispatch{reply(id, std::move(*answer))};
}

std::optional<Dispatch> Runtime::plugins_request(const Json& id, std::string_view method, const Json& params,
                                                 std::optional<Dispatch> others) const {
  bool gathered = method == "plugin/list" || method == "plugin/contributions";
  // Another owner's failure stands; its answer is the start of a gathered one.
  if (others && (!gathered || !others->response || !others->response->contains("result"))) return others;
  auto answer = [&]() -> Msg<std::optional<Json>> {
    if (!gathered) {
      if (!database_) return std::optional<Json>();
      auto owned = [&] { return desktop_plugins::owned_request(*database_, method, params); };
      // A toggle or a removal changes the servers plugins contribute: it runs under the MCP
      // configuration lock and the pooled connections of the changed rows are retired.
      if (shared_->mcp && (method == "plugin/toggle" || method == "plugin/delete"))
        return shared_->mcp->change_plugins(owned);
      return owned();
    }
    Json out = others ? (*others->response)["result"] : Json::object();
    if (!database_) return std::optional<Json>(std::move(out));
    Json installed = TRY(desktop_plugins::handle_request(*database_, method, params));
    if (method == "plugin/contributions") {
      for (auto& [key, value] : installed.items())
        if (key != "computerUse" || !out.contains(key)) out[key] = value;
      return std::optional<Json>(std::move(out));
    }
    if (!out.contains("plugins") || !out["plugins"].is_array()) out["plugins"] = Json::array();
    for (Json& p : installed["plugins"]) out["plugins"].push_back(std::move(p));
    return std::optional<Json>(std::move(out));
  }();
  if (!answer) return Dispatch{failure(id, rpc::ErrorCode::InvalidParams, answer.error())};
  if (!*answer) return std::nullopt;
  return Dispatch{reply(id, std::move(**answer))};
}

Msg<Path> Runtime::command_workspace(std::string_view session_id) const {
  std::string dir = TRY(files::session_workdir(home_, session_id));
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

Msg<std::pair<Path, bool>> Runtime::workspace_open_target(std::string_view session_id, std::string_view path) const {
  auto inside = [&]() -> Msg<std::pair<Path, bool>> {
    std::string dir = TRY(files::session_workdir(home_, session_id));
    auto workspace = agent_tools::Workspace::open(dir, home_, database_);
    if (!workspace) return fail(texts::kNoUsableWorkspace);
    for (const Path& p : protected_paths_) workspace->add_protected(p);
    return files::open_target(*workspace, path);
  }();
  if (inside || !desktop_ || !Path(std::string(path)).is_absolute()) return inside;
  return changes::open_external_output(home_, database_, protected_paths_, session_id, path);
}

Msg<std::string> Runtime::stage_audio(std::string_view name, std::string_view data) const {
  std::string bytes = TRY(audio::decode(data));
  return audio::stage(home_, name, std::move(bytes));
}

Msg<Json> Runtime::stage_attachment(std::string_view session_id, std::string_view name, std::string_view bytes) const {
  if (!attachments_) return fail(texts::kNoAttachmentStore);
  return attachments_->stage(session_id, name, bytes);
}

Msg<void> Runtime::require_attachment_session(const Path& home, std::string_view session_id) {
  auto found = session_store::exists(home, session_id);
  if (!found) return fail(texts::kSessionUnreadable);
  if (!*found) return fail(texts::kAttachmentSessionMissing);
  return {};
}

Msg<attachments::Original> Runtime::attachment_original(std::string_view session_id, std::string_view id) const {
  TRY(require_attachment_session(home_, session_id));
  if (!attachments_) return fail(texts::kNoAttachmentStore);
  return attachments_->original(session_id, id);
}

Msg<Path> Runtime::open_skills_dir() const {
  if (!skills_home_) return fail(texts::kNoSkills);
  Path dir = *skills_home_ / ".agents" / "skills";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return fail(texts::kSkillsDirFailed);
  return dir;
}

async::Task<Msg<std::string>> Runtime::transcribe_recording(std::string bytes) const {
  auto recording = audio::Audio::validated("wav", std::move(bytes));
  if (!recording) co_return std::unexpected(recording.error());
  std::optional<providers::RoleModel> role;
  {
    std::shared_lock lock(shared_->roles_lock);
    if (shared_->desktop_roles)
      if (const Json* stt = tovira::platform::json::get(*shared_->desktop_roles, "stt"))
        role = providers::RoleModel::configured(*stt);
  }
  if (!role) co_return fail(texts::kNoSttModel);
  if (!database_) co_return fail(texts::kNoProviderDatabase);
  auto* executor = shared_->executor;
  if (!executor) co_return fail(texts::kSpeechUnavailable);
  Msg<std::shared_ptr<audio::Service>> service = fail(texts::kSpeechUnavailable);
  try {
    audio::ServiceOptions options{media_ca_file_};
    // Named first: a capturing lambda in the same full-expression as a co_await is
    // destroyed twice by g++ 12.
    auto build = [role = *role, database = database_, options]() {
      return audio::Service::for_role(role, database, options);
    };
    service = co_await executor->spawn_blocking(std::move(build));
  } catch (const std::exception&) {
    service = fail(texts::kSpeechUnavailable);
  }
  if (!service) co_return std::unexpected(service.error());
  std::shared_ptr<audio::Service> held = *service;
  co_return co_await held->transcribe(std::move(*recording), transcribe_limit_);
}

}  // namespace tovira_app_server::runtime
