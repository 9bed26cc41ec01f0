#include "agent_server/mail/mailbox.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/app_config/app_config.hpp"
#include "agent_server/mcp/oauth_manager.hpp"
#include "agent_server/mcp/oauth_source.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/mcp_oauth.hpp"
#include "agent_server/runtime/runtime.hpp"

#include <cstdio>
#include <mutex>

#include "agent_server/code_mode/process/spare.hpp"
#include "agent_server/goal/texts.hpp"
#include "agent_server/agent_tools/office.hpp"
#include "agent_server/attachments/reader_part.hpp"
#include "agent_server/skills/skills.hpp"
#include "platform/text/text.hpp"
#include "agent_server/session_search/searches.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::runtime {

using tovira::platform::Result;

namespace {

// The Office tools live in the document readers' part, opened on their first call; a part
// that cannot be opened makes each call fail with its reason.
void install_office_tools() {
  using tovira::platform::json::Json;
  agent_tools::office::Seam seam;
  seam.read = [](const std::string& bytes, const Json& request) -> Result<Json> {
    const attachments::ReaderTable* part = TRY(attachments::reader_part());
    return part->read_office(bytes, request);
  };
  seam.target = [](std::string_view tool, std::string_view arguments) -> Result<std::string> {
    const attachments::ReaderTable* part = TRY(attachments::reader_part());
    return part->write_target(tool, arguments);
  };
  seam.render = [](std::string_view tool, std::string_view arguments, const std::optional<std::string>& before,
                   const std::function<bool()>& stop) -> Result<std::string> {
    const attachments::ReaderTable* part = TRY(attachments::reader_part());
    return part->write_render(tool, arguments, before, stop);
  };
  agent_tools::office::install(std::move(seam));
}

}  // namespace

Runtime Runtime::create(Path home, std::optional<Path> database) {
  // The Office tools are plain functions of their inputs: one installation serves every runtime.
  static std::once_flag office_tools;
  std::call_once(office_tools, install_office_tools);
  // No goal stays "active" across a restart without someone taking it up again.
  // A runtime without an agent home (some tests) has no sessions database to look at, and
  // must not take one from the working directory.
  if (auto paused = home.empty() ? Result<void>() : goal::pause_on_open(home); !paused)
    std::fprintf(stderr, "%s\n",
                 tovira::platform::text::fill(goal::texts::kPauseFailed, paused.error().message).c_str());
  Runtime rt;
  rt.home_ = std::move(home);
  rt.database_ = std::move(database);
  rt.shared_ = std::make_shared<SharedState>();
  rt.shared_->searches = std::make_shared<session_search::Searches>();
  rt.shared_->code_shelf = std::make_shared<code_mode::process::Shelf>();
  rt.shared_->copilot = new_copilot_slot();
  attach_page_requests(*rt.shared_);
  return rt;
}

session_search::Searches& Stores::searches() const { return *rt_.shared_->searches; }

RuntimeBuilder RuntimeBuilder::with_code_worker(Path executable) && {
  rt_.code_worker_ = std::move(executable);
  return std::move(*this);
}

RuntimeBuilder RuntimeBuilder::with_executor(tovira::platform::async::Runtime& executor) && {
  rt_.shared_->executor = &executor;
  rt_.shared_->mcp_oauth = make_mcp_oauth(rt_.home_, rt_.database_, executor);
  rt_.install_mcp();
  return std::move(*this);
}

RuntimeBuilder RuntimeBuilder::with_mcp_config(Path file, bool command_line_layout) && {
  if (!rt_.home_.empty()) mcp::move_old_file(rt_.home_ / mcp::kFileName, file);
  rt_.mcp_file_ = std::move(file);
  rt_.mcp_cli_layout_ = command_line_layout;
  rt_.install_mcp();
  return std::move(*this);
}

void Runtime::install_mcp() {
  if (!mcp_file_ || !shared_->executor || !shared_->mcp_oauth) return;
  // Every connection to an HTTP server with OAuth on takes its token from the manager.
  shared_->mcp =
      std::make_shared<mcp::Config>(*mcp_file_, *shared_->executor, mcp::oauth::bearer_source(*shared_->mcp_oauth));
  // Installed plugins contribute their servers to every turn's mount.
  shared_->mcp->set_desktop_database(database_);
  shared_->mcp->set_cli_format(mcp_cli_layout_);
  // The phone's MCP servers, saved beside its other settings in the application database.
  if (phone_bridge_) shared_->mcp->set_mobile(database_);
}

RuntimeBuilder RuntimeBuilder::with_user_input() && {
  rt_.shared_->user_input = true;
  return std::move(*this);
}

TurnServices Runtime::turn_services() const {
  TurnServices s;
  if (channel_roles_) {
    s.roles = *channel_roles_;
  } else {
    std::shared_lock lock(shared_->roles_lock);
    s.roles = shared_->desktop_roles;
  }
  {
    std::shared_lock lock(shared_->preferences_lock);
    s.chat_preferences = shared_->chat_preferences;
  }
  s.protected_paths = &protected_paths_;
  if (attachments_) s.attachment_root = attachments_->root();
  s.user_input = shared_->user_input.load();
  if (!session_policy_only_) s.desktop_policy = shared_->approvals.desktop();
  s.schedules = schedules_;
  s.desktop = desktop_;
  s.channel_mark = channel_mark_;
  // A chat's turns never run under a weaker policy than its route names, and offer only
  // the tools the route allows.
  s.policy_floor = channel_policy_;
  s.channel_tools = channel_tools_;
  s.executor = shared_->executor;
  s.skills = skills_;
  s.cards = cards_;
  s.has_schedules = cards_ != nullptr;
  s.plugin_cards = cards_ && cards_->plugins;
  s.computer = shared_->computer;
  s.browser = shared_->browser;
  // A conversation reaches mail through the desktop's e-mail plugin, read anew each turn, and
  // otherwise, where a phone is bridged and the session asks for it, through the mail
  // settings the phone side saved.
  if (database_ && !channel_mark_)
    s.mailbox = [db = *database_, phone = phone_mail_](bool enable_email) -> std::optional<mail::Mailbox> {
      if (auto desktop = mail::Mailbox::desktop(db)) return desktop;
      if (phone && enable_email) return mail::Mailbox::phone(mail::Settings(db));
      return std::nullopt;
    };
  s.mail_tls = mail_tls_;
  s.transcription = true;
  return s;
}

turn::RuntimeServices Runtime::run_services() const {
  turn::RuntimeServices s;
  s.shells = std::shared_ptr<shell_sessions::Pool>(shared_, &shared_->shells);
  s.questions = std::shared_ptr<const question::Registry>(shared_, &shared_->questions);
  if (shared_->mobile && !channel_mark_)
    s.mobile = std::shared_ptr<const attachments::mobile::Mobile>(shared_, &*shared_->mobile);
  s.command_sandbox = [state = shared_] {
    std::shared_lock lock(state->command_sandbox_lock);
    return state->command_sandbox;
  };
  // The setting is held for reading while the step runs, so a change never interleaves with
  // a command start.
  s.with_command_sandbox = [state = shared_](const std::function<void(std::optional<bool>)>& step) {
    std::shared_lock lock(state->command_sandbox_lock);
    step(state->command_sandbox);
  };
  s.executor = executor();
  s.tools_shown = shared_->tools_shown;
  return s;
}

const approval::Approvals& RuntimeConfig::turn_approvals() const {
  return rt_.own_approvals_ ? *rt_.own_approvals_ : rt_.shared_->approvals;
}

bool RuntimeConfig::user_input() const { return rt_.shared_->user_input.load(); }
bool RuntimeConfig::live_timeline() const { return rt_.shared_->live_timeline.load(); }

tovira::platform::async::Runtime* Runtime::executor() const { return shared_->executor; }

RuntimeBuilder RuntimeBuilder::with_attachment_root(Path root) && {
  rt_.attachments_.emplace(std::move(root));
  return std::move(*this);
}

RuntimeBuilder RuntimeBuilder::with_phone_bridge() && {
  if (!rt_.shared_->mobile) {
    rt_.shared_->mobile.emplace();
    attach_phone_reads(*rt_.shared_);
  }
  rt_.phone_bridge_ = true;
  rt_.phone_mail_ = true;
  rt_.install_mcp();
  return std::move(*this);
}

// The skills are read against the protected list of this runtime's sessions.
std::shared_ptr<const skills::Store> Runtime::skill_store() const {
  return std::make_shared<const skills::Store>(*skills_home_, *skills_data_, plugins_,
                                               skills::Protection{home_, database_, protected_paths_});
}

RuntimeBuilder RuntimeBuilder::with_skills(Path user_home, Path data_home) && {
  rt_.skills_home_ = std::move(user_home);
  rt_.skills_data_ = std::move(data_home);
  rt_.skills_ = rt_.skill_store();
  return std::move(*this);
}

RuntimeBuilder RuntimeBuilder::with_plugins(std::shared_ptr<const skills::Plugins> plugins) && {
  rt_.plugins_ = std::move(plugins);
  rt_.ensure_plugin_cards();
  if (rt_.skills_home_) rt_.skills_ = rt_.skill_store();
  return std::move(*this);
}

}  // namespace tovira_app_server::runtime
