#include "agent_server/mail/mailbox.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/app_config/app_config.hpp"
#include "agent_server/mcp/oauth_manager.hpp"
#include "agent_server/mcp/oauth_source.hpp"
#include "agent_server/runtime/mcp_oauth.hpp"
#include "agent_server/runtime/runtime.hpp"

#include <cstdio>
#include <mutex>

#include "agent_server/app_server/server.hpp"
#include "agent_server/goal/texts.hpp"
#include "agent_server/office/office.hpp"
#include "platform/text/text.hpp"
#include "agent_server/session_search/searches.hpp"

namespace tovira_app_server::runtime {

Runtime Runtime::create(Path home, std::optional<Path> database) {
  // The Office tools are plain functions of their inputs: one installation serves every runtime.
  static std::once_flag office_tools;
  std::call_once(office_tools, [] { office::install(); });
  // No goal stays "active" across a restart without someone taking it up again.
  // A runtime without an agent home (some tests) has no sessions database to look at, and
  // must not take one from the working directory.
  if (auto paused = home.empty() ? std::expected<void, std::string>() : goal::pause_on_open(home); !paused)
    std::fprintf(stderr, "%s\n", tovira::platform::text::fill(goal::texts::kPauseFailed, paused.error()).c_str());
  Runtime rt;
  rt.home_ = std::move(home);
  rt.database_ = std::move(database);
  rt.shared_ = std::make_shared<Shared>();
  rt.shared_->searches = std::make_shared<session_search::Searches>();
  rt.shared_->copilot = new_copilot_slot();
  return rt;
}

session_search::Searches& Runtime::searches() const { return *shared_->searches; }

Runtime Runtime::with_code_worker(Path executable) && {
  code_worker_ = std::move(executable);
  return std::move(*this);
}

Runtime Runtime::with_executor(tovira::platform::async::Runtime& executor) && {
  shared_->executor = &executor;
  shared_->mcp_oauth = make_mcp_oauth(home_, database_, executor);
  // Every connection to an HTTP server with OAuth on takes its token from the manager.
  shared_->mcp =
      std::make_shared<mcp::Config>(home_ / mcp::kFileName, executor, mcp::oauth::bearer_source(*shared_->mcp_oauth));
  // Installed plugins contribute their servers to every turn's mount.
  shared_->mcp->set_desktop_database(database_);
  return std::move(*this);
}

Runtime Runtime::with_user_input() && {
  shared_->user_input = true;
  return std::move(*this);
}

std::optional<std::string> Runtime::set_desktop_policy(std::string_view name) const {
  auto policy = approval::parse_policy(name);
  if (!policy) return std::string(approval::kInvalidPolicy);
  shared_->approvals.desktop_policy(*policy);
  return std::nullopt;
}

std::optional<approval::Policy> Runtime::desktop_policy() const { return shared_->approvals.desktop(); }

void Runtime::set_command_sandbox(std::optional<bool> on) const {
  std::unique_lock lock(shared_->command_sandbox_lock);
  shared_->command_sandbox = on;
}

std::optional<bool> Runtime::command_sandbox() const {
  std::shared_lock lock(shared_->command_sandbox_lock);
  return shared_->command_sandbox;
}

void Runtime::set_desktop_roles(const std::optional<Json>& roles) const {
  std::unique_lock lock(shared_->roles_lock);
  if (roles && roles->is_object())
    shared_->desktop_roles = *roles;
  else
    shared_->desktop_roles.reset();
}

void Runtime::set_desktop_chat_preferences(bool code_mode, bool english) const {
  std::unique_lock lock(shared_->preferences_lock);
  shared_->chat_preferences = DesktopChatPreferences{code_mode, english};
}

bool Runtime::desktop_english() const {
  std::shared_lock lock(shared_->preferences_lock);
  return !shared_->chat_preferences || shared_->chat_preferences->english;
}

TurnServices Runtime::turn_services() const {
  TurnServices s;
  {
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
  s.executor = shared_->executor;
  s.skills = skills_;
  s.cards = cards_;
  s.has_schedules = cards_ != nullptr;
  s.plugin_cards = cards_ && cards_->plugins;
  s.computer = shared_->computer;
  // A conversation reaches mail through the desktop's e-mail plugin, read anew each turn.
  if (database_) s.mailbox = [db = *database_](std::string_view) { return mail::Mailbox::desktop(db); };
  s.mail_tls = mail_tls_;
  s.transcription = true;
  return s;
}

turn::RuntimeServices Runtime::run_services() const {
  turn::RuntimeServices s;
  s.shells = std::shared_ptr<shell_sessions::Pool>(shared_, &shared_->shells);
  s.questions = std::shared_ptr<const question::Registry>(shared_, &shared_->questions);
  if (shared_->mobile) s.mobile = std::shared_ptr<const attachments::mobile::Mobile>(shared_, &*shared_->mobile);
  s.command_sandbox = [rt = *this] { return rt.command_sandbox(); };
  s.with_command_sandbox = [rt = *this](const std::function<void(std::optional<bool>)>& step) {
    rt.with_command_sandbox(step);
  };
  s.executor = executor();
  return s;
}

bool Runtime::user_input() const { return shared_->user_input.load(); }
bool Runtime::live_timeline() const { return shared_->live_timeline.load(); }

Dispatch Runtime::dispatch(std::string_view frame) const { return dispatch_frame(rpc::decode(frame)); }

Dispatch Runtime::dispatch(const rpc::Frame& frame) const { return dispatch_frame(frame); }

namespace {
Dispatch of_outcome(app_server::Outcome outcome) {
  Dispatch d;
  d.response = std::move(outcome.response);
  d.shutdown = outcome.shutdown;
  return d;
}
}  // namespace

Dispatch Runtime::dispatch_base(std::string_view frame) const {
  return of_outcome(app_server::handle_frame(frame, home_, database_));
}

Dispatch Runtime::front(const rpc::Frame& frame) const {
  return of_outcome(app_server::handle_decoded(frame, home_, database_));
}

Dispatch Runtime::dispatch_front(const Json& id, std::string_view method, const Json& params) const {
  return of_outcome(app_server::dispatch(id, method, params, home_, database_));
}

// A request the server sends to itself runs through the whole entry as the page's would,
// without being written out and read back: its id is always 1.
Dispatch Runtime::dispatch_local_request(std::string_view method, const Json& params) const {
  rpc::Frame frame;
  frame.kind = rpc::FrameKind::Request;
  frame.request = rpc::Request{int64_t{1}, std::string(method), params};
  return dispatch_frame(frame);
}

std::expected<Json, std::string> Runtime::configuration_plugin(std::string_view method, const Json& params) const {
  Dispatch d = dispatch_local_request(method, params);
  return local_result(d);
}

}  // namespace tovira_app_server::runtime

namespace tovira_app_server::runtime {
tovira::platform::async::Runtime* Runtime::executor() const { return shared_->executor; }
}  // namespace tovira_app_server::runtime
