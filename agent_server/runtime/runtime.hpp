// Runtime: the agent server's handle. A clone is cheap and shares every mutable part
// (running turns, pending page requests, settings); databases are opened per operation.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/approval/approvals.hpp"
#include "agent_server/collaboration/hub.hpp"
#include "agent_server/attachments/mobile.hpp"
#include "agent_server/attachments/attachments.hpp"
#include "agent_server/approval/policy.hpp"
#include "agent_server/question/question.hpp"
#include "agent_server/shell_sessions/shell_sessions.hpp"
#include "agent_server/code_mode/state.hpp"
#include "agent_server/runtime/active_turn.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "agent_server/schedule/schedule.hpp"
#include "agent_server/timeline/timeline.hpp"
#include "agent_server/turn/services.hpp"
#include "platform/async/task.hpp"
#include "platform/time/time.hpp"

namespace tovira::platform::async {
class Runtime;
}
namespace tovira_app_server::turn {
struct StartParams;
}  // namespace tovira_app_server::turn

namespace tovira_app_server::turn {
struct Turn;
}
namespace tovira_app_server::app_config {
struct Cards;
class Schedules;
}  // namespace tovira_app_server::app_config
namespace tovira_app_server::skills {
class Store;
class Plugins;
}  // namespace tovira_app_server::skills
namespace tovira_app_server::computer {
class ComputerHost;
class Desktop;
struct WindowFrame;
}  // namespace tovira_app_server::computer
namespace tovira_app_server::session_search {
class Searches;
struct Accepted;
}  // namespace tovira_app_server::session_search

namespace tovira_app_server::mcp {
class Config;
}
namespace tovira_app_server::mcp::oauth {
class Manager;
}

namespace tovira_app_server::runtime {
struct RecoverParams;
}  // namespace tovira_app_server::runtime

namespace tovira_app_server::runtime {

struct CopilotSlot;
std::shared_ptr<CopilotSlot> new_copilot_slot();

using Path = std::filesystem::path;

// The turn declares what it takes from the runtime; these names stay for the runtime's callers.
using DesktopChatPreferences = turn::DesktopChatPreferences;
using TurnServices = turn::TurnServices;

class Runtime {
 public:
  static Runtime create(Path home, std::optional<Path> database);

  Runtime with_code_worker(Path executable) &&;
  Runtime with_user_input() &&;
  // Installs computer use over the desktop's host; without a database path the host is
  // dropped and the runtime has none.
  Runtime with_computer(std::shared_ptr<const computer::ComputerHost> host) &&;
  // The server-side computer-use state; null without computer use.
  const std::shared_ptr<computer::Desktop>& computer() const;

  std::optional<std::string> set_desktop_policy(std::string_view name) const;
  void set_desktop_roles(const std::optional<Json>& roles) const;
  void set_desktop_chat_preferences(bool code_mode, bool english) const;
  bool desktop_english() const;
  std::optional<approval::Policy> desktop_policy() const;
  TurnServices turn_services() const;
  // The shared parts a running turn uses, holding this handle's state alive.
  turn::RuntimeServices run_services() const;

  // Whether the frame is a request this table answers later (Dispatch::later): one that
  // reaches outside services. Hosts serve those at once, off their queues of frames.
  static bool answers_later(const rpc::Frame& frame);
  // Every method name the runtime's table and the server front answer.
  static std::vector<std::string_view> method_names();
  // One frame in, its outcome out. Blocking: runs SQLite and file work on the caller's thread.
  Dispatch dispatch(std::string_view frame) const;
  // The same for a frame the host has decoded already (see rpc::decode).
  Dispatch dispatch(const rpc::Frame& frame) const;
  // The server front alone.
  Dispatch dispatch_base(std::string_view frame) const;
  // One method of the server front, called directly by this table's handlers.
  Dispatch dispatch_front(const Json& id, std::string_view method, const Json& params) const;
  // A request the server sends to itself, with id 1.
  Dispatch dispatch_local_request(std::string_view method, const Json& params) const;
  std::expected<Json, std::string> configuration_plugin(std::string_view method, const Json& params) const;

  // Turn start and reservation.
  Dispatch start_turn(const Json& id, turn::StartParams&& params) const;
  // An admitted (or claimed) turn whose first request may already be on its way under
  // `cancel`, handed out before its commit: the token becomes the turn's interrupt.
  Dispatch launch(const Json& id, turn::Turn turn, bool notify,
                  tovira::platform::async::CancellationToken cancel) const;
  void reserve(const turn::Turn& turn, std::vector<std::string> queue,
               const tovira::platform::async::CancellationToken& cancel) const;

  // The queue view and "session/queueUpdated".
  std::expected<Json, turn::TurnError> queue_snapshot(std::string_view session_id) const;
  void emit_queue(std::string_view session_id, const EventSink& events) const;
  void notify_queue(std::string_view session_id, const EventSink& events) const;

  // "goal/set" and "goal/update" for the page: through the running turn's clock, else a fresh one.
  Dispatch goal_request(const Json& id, std::string_view method, std::string_view session_id, const Json& params) const;
  // The goal of a session for the queue view: with the running period of its turn; null
  // when there is none or it cannot be read.
  Json session_goal(std::string_view session_id) const;
  // Called when a running turn's goal deadline passed: charges the time and, when the budget
  // is spent, stops the turn and tells the page. True when it stopped the turn.
  bool expire_goal(std::string_view session_id, std::string_view turn_id, goal::Clock& clock,
                   const EventSink& events) const;

  // Interruption, retirement and recovery.
  void interrupt_all() const;
  // Waits until no turn is registered any more, at most `limit`; true when none is left.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // Stops the running work of these sessions before they are archived or deleted.
  void retire_tree(const std::vector<std::string>& session_ids) const;
  Dispatch recover(const Json& id, const RecoverParams& params) const;
  // Stops the session's running turn (only when it is `turn_id`, unless that is empty).
  Dispatch interrupt(const Json& id, std::string_view session_id, std::string_view turn_id) const;

  // Computer-use control and status.
  std::expected<std::vector<std::string>, std::string> control_computer(std::string_view word) const;
  std::vector<std::string> interrupt_computer() const;
  Json computer_status() const;
  // The page's plugin requests that concern the built-in Computer Use plugin; nullopt for
  // the others.
  std::optional<Dispatch> computer_plugin_request(const Json& id, std::string_view method, const Json& params) const;
  // The frame of the window computer use is acting on, when it still is; at most 250 ms.
  tovira::platform::async::Task<std::optional<computer::WindowFrame>> active_computer_window_bounds(
      uint32_t pid, uint32_t window_id) const;

  // The registry of running session searches, shared by every clone.
  session_search::Searches& searches() const;
  // A "session/search" frame taken for the bridge (none: it follows the normal route); the
  // bridge awaits `session_search::answer` of the result on its asynchronous runtime.
  std::optional<session_search::Accepted> session_search_request(std::string_view frame, EventSink events) const;
  // The MCP configuration ("mcp-servers.json" in the agent home), once the runtime has its
  // executor; every turn mounts its servers.
  std::shared_ptr<mcp::Config> mcp_config() const;
  // The OAuth manager of the HTTP MCP servers (its sealed file beside the database), once
  // the runtime has its executor; the MCP configuration takes its bearer tokens from it.
  std::shared_ptr<mcp::oauth::Manager> mcp_oauth() const;
  // An "mcp/oauth/login", "mcp/oauth/status" or "mcp/oauth/logout" request frame taken off
  // the request tables (none: not one of them). The answer is the whole JSON-RPC response;
  // a login's result still holds the `authorizationUrl` the desktop opens.
  std::optional<tovira::platform::async::Task<Json>> mcp_oauth_request(const rpc::Frame& frame) const;
  // Withdraws the pending sign-in of a server whose authorization page could not be opened.
  void cancel_mcp_oauth(std::string_view url) const;
  // An "mcp/read", "mcp/write" or "mcp/probe" request frame taken off the request tables
  // (none: not one of them). The answer is the whole JSON-RPC response.
  std::optional<tovira::platform::async::Task<Json>> mcp_request(const rpc::Frame& frame) const;
  // A "search/list", "search/create", "search/update", "search/delete" or "search/test"
  // request frame, or a "configuration/respond" for a pending search card, taken off the
  // request tables (none: not one of them). The answer is the whole JSON-RPC response.
  std::optional<tovira::platform::async::Task<Json>> search_request(const rpc::Frame& frame) const;
  // A picked Markdown or text file for the memory editor: {"path", "content"} or the message.
  std::expected<Json, std::string> memory_import(const Path& picked) const;
  // The desktop's direct service calls. Blocking unless said otherwise; each answers a
  // value or the user-facing text the desktop shows unchanged.
  // The folder a command the user types for a session runs in.
  std::expected<Path, std::string> command_workspace(std::string_view session_id) const;
  // (absolute path, open directly) of an entry of the session's workspace, or of a file
  // outside it that a change record of the session marks as an external output.
  std::expected<std::pair<Path, bool>, std::string> workspace_open_target(std::string_view session_id,
                                                                          std::string_view path) const;
  // Asynchronous: a WAV recording transcribed by the "stt" role model.
  tovira::platform::async::Task<std::expected<std::string, std::string>> transcribe_recording(std::string bytes) const;
  // The staged name of a Base64 audio upload under the agent home's "audio" folder.
  std::expected<std::string, std::string> stage_audio(std::string_view name, std::string_view data) const;
  std::expected<Json, std::string> stage_attachment(std::string_view session_id, std::string_view name,
                                                    std::string_view bytes) const;
  std::expected<attachments::Original, std::string> attachment_original(std::string_view session_id,
                                                                        std::string_view id) const;
  static std::expected<void, std::string> require_attachment_session(const Path& home, std::string_view session_id);
  // Scheduled tasks. The poll's due ids, whether the file changed, and completions that a
  // failed write held back: {"ids", "changed", "completed"}.
  std::expected<Json, std::string> schedules_due() const;
  Runtime with_schedules(Path file) &&;
  const std::optional<schedule::Store>& schedules() const { return schedules_; }
  // Claims a run of the task, binds it to its session and starts its turn; the session id
  // and the turn for the caller to run, or the text the run failed with (recorded).
  std::expected<std::pair<std::string, PendingTurn>, std::string> run_schedule(std::string_view task_id, bool due,
                                                                               const Json& model,
                                                                               const Path& default_workdir) const;
  // "schedule/changed" with the whole list; nothing without a store or when it cannot be read.
  void emit_schedules(const EventSink& events) const;
  // Records the end of a turn a schedule started and tells the page.
  void complete_schedule(std::string_view session_id, std::string_view turn_id, std::optional<std::string> error,
                         const EventSink& events) const;
  // The page's "schedule/..." requests; none for other methods.
  std::optional<Dispatch> schedule_method(std::string_view name, const Json& id, const Json& params) const;
  std::expected<Path, std::string> open_skills_dir() const;

  Runtime with_attachment_root(Path root) &&;
  Runtime with_skills(Path user_home, Path data_home) &&;
  // Turns read attachments through the paired phone (the page relays "attachment/request").
  Runtime with_phone_bridge() &&;
  // The desktop plugin store the skills read their plugin skills and settings from.
  Runtime with_plugins(std::shared_ptr<const skills::Plugins> plugins) &&;
  const std::shared_ptr<const skills::Store>& skills() const { return skills_; }
  // The schedule store the configuration cards read and write; with it the cards are served.
  Runtime with_schedules(std::shared_ptr<const app_config::Schedules> schedules) &&;
  // The configuration cards (none without a schedule store); tests set its clock and wait.
  const std::shared_ptr<app_config::Cards>& cards() const { return cards_; }
  // "configuration/respond" and "configuration/pending", served on the desktop only.
  std::optional<Dispatch> configuration_method(const Json& id, std::string_view method, const Json& params) const;
  // "skills/list", "skills/toggle" and "skills/remove".
  Dispatch skills_request(const Json& id, std::string_view method, const Json& params) const;
  // The page's "plugin/…" requests over the installed desktop plugins of the database.
  // Starts from `others`, the answer of an owner asked first: a failure or a taken request
  // stands; a listing or the contributions gather it with the installed plugins' part. None
  // when the request is no installed plugin's.
  std::optional<Dispatch> plugins_request(const Json& id, std::string_view method, const Json& params,
                                          std::optional<Dispatch> others = std::nullopt) const;
  const std::optional<attachments::Store>& attachments() const { return attachments_; }
  // How long a dictation may take; tests shorten it.
  void set_transcribe_limit(std::chrono::milliseconds limit) { transcribe_limit_ = limit; }
  // Extra CA certificates for the speech service's client; tests only.
  void set_media_ca_file(std::optional<Path> file) { media_ca_file_ = std::move(file); }
  const std::optional<Path>& media_ca_file() const { return media_ca_file_; }
  std::chrono::milliseconds transcribe_limit() const { return transcribe_limit_; }
  // The TLS trust of the mail tools' connections; tests only (the system's roots otherwise).
  void set_mail_tls(std::shared_ptr<const mail::TlsConfig> tls);

  // Whether commands run in the command sandbox (the desktop's "sandboxCommands"); unset
  // means no.
  void set_command_sandbox(std::optional<bool> on) const;
  std::optional<bool> command_sandbox() const;
  // Runs `step` with the setting held for reading, so a change never interleaves with a
  // command start.
  template <typename F>
  auto with_command_sandbox(F&& step) const;

  // The session's Code Mode state, made on first use; the 16 most recently used are kept.
  code_mode::State code_state(std::string_view session_id) const;
  // Drops the Code Mode states (and so the script stores) of these sessions.
  void forget_code_states(const std::vector<std::string>& session_ids) const;
  // Whether the session has a live turn (an entry whose turn is not retired).
  bool session_live(std::string_view session_id) const;

  // "provider/copilot/connect" for the phases "begin", "finish", "cancel" and "refresh".
  // Blocking: waits for the Copilot command-line agent (and for the user, in "finish").
  std::expected<Json, std::string> connect_copilot_provider(const Json& params) const;
  // The Copilot command-line agent to start: a path, or a name looked up in PATH.
  Runtime with_copilot_cli(std::string program) &&;
  // How long a started device sign-in waits for "finish" before it is dropped.
  void set_copilot_expiry(std::chrono::milliseconds after) const;

  // The process's asynchronous runtime, on which turns and their blocking steps run.
  Runtime with_executor(tovira::platform::async::Runtime& executor) &&;
  tovira::platform::async::Runtime* executor() const;

  const Path& home() const { return home_; }
  const std::optional<Path>& database() const { return database_; }
  const std::vector<Path>& protected_paths() const { return protected_paths_; }
  const std::optional<Path>& code_worker() const { return code_worker_; }
  bool desktop() const { return desktop_; }
  void set_desktop(bool on) { desktop_ = on; }
  bool channel_mark() const { return channel_mark_; }
  void set_channel_mark(bool on) { channel_mark_ = on; }
  bool user_input() const;
  bool live_timeline() const;

  // Shared state; guarded by the locks named beside each part.
  struct Shared;
  Shared& shared() const { return *shared_; }

 private:
  Runtime() = default;
  Dispatch dispatch_frame(const rpc::Frame& frame) const;
  Dispatch front(const rpc::Frame& frame) const;
  // Answers to the requests waiting for the page; none for other frames.
  std::optional<Dispatch> host_request_frame(const rpc::Frame& frame) const;

  Path home_;
  std::optional<Path> database_;
  std::optional<Path> code_worker_;
  std::vector<Path> protected_paths_;
  bool desktop_ = false;
  bool channel_mark_ = false;
  std::optional<attachments::Store> attachments_;
  std::optional<Path> skills_home_;
  std::optional<Path> skills_data_;
  std::shared_ptr<const skills::Plugins> plugins_;
  std::shared_ptr<const skills::Store> skills_;
  std::shared_ptr<app_config::Cards> cards_;
  // The configuration cards, made on first use by a store that offers them.
  void ensure_cards();
  void ensure_plugin_cards();
  std::chrono::milliseconds transcribe_limit_{300'000};
  std::optional<Path> media_ca_file_;
  std::shared_ptr<const mail::TlsConfig> mail_tls_;
  std::optional<schedule::Store> schedules_;
  // A run of a task made from a chat session keeps that session's own policy.
  bool session_policy_only_ = false;
  std::shared_ptr<Shared> shared_;
};

struct Runtime::Shared {
  // Serialises spawning, messaging and interrupting sub-agents, the page's goal edits and
  // the expiry of a goal's time budget; taken before queue_lock and active_turns.
  std::mutex collaborator_lock;
  collaboration::Hub hub;  // the sub-agent trees of every conversation, in memory only
  // Per sub-agent session, the policy its later turns may not run weaker than: the strictest
  // of those who started or tasked it. A queued follow-up starts from it. Its own lock, held
  // alone, for a lookup or an update.
  std::mutex agent_floors_lock;
  std::map<std::string, approval::Policy, std::less<>> agent_floors;
  std::mutex queue_lock;  // taken before active_turns, never while holding it
  std::mutex active_turns_lock;
  std::map<std::string, ActiveTurn, std::less<>> active_turns;
  std::atomic<bool> user_input{false};
  std::atomic<bool> live_timeline{false};
  approval::Approvals approvals;  // approval requests, the desktop policy, write grants
  question::Registry questions;   // "userInput/request" questions waiting for the page
  // Phone-side attachment reads waiting for the page; set only when a phone bridge runs.
  std::optional<attachments::mobile::Mobile> mobile;
  shell_sessions::Pool shells;  // persistent shells of every session
  mutable std::shared_mutex command_sandbox_lock;
  std::optional<bool> command_sandbox;
  mutable std::shared_mutex roles_lock;
  std::optional<Json> desktop_roles;
  mutable std::shared_mutex preferences_lock;
  std::optional<DesktopChatPreferences> chat_preferences;
  timeline::Timeline timeline;  // the live turns, shared by every clone
  tovira::platform::async::Runtime* executor = nullptr;
  std::shared_ptr<mcp::Config> mcp;                // made with the executor
  std::shared_ptr<mcp::oauth::Manager> mcp_oauth;  // made with the executor, before mcp
  std::shared_ptr<session_search::Searches> searches;
  std::mutex code_states_lock;  // most recently used last
  std::vector<std::pair<std::string, code_mode::State>> code_states;
  std::shared_ptr<CopilotSlot> copilot;  // the one Copilot sign-in in progress, if any
  // Set once while the runtime is built, before any clone is handed out.
  std::shared_ptr<computer::Desktop> computer;
  // Handing freed memory back after a burst of turns (idle_memory.hpp).
  struct IdleMemory {
    std::mutex lock;
    bool pending = false;   // a hand-back waits for the runtime to go idle
    std::size_t turns = 0;  // ended since the last hand-back
    std::chrono::steady_clock::time_point last{};
  } idle_memory;
};

template <typename F>
auto Runtime::with_command_sandbox(F&& step) const {
  std::shared_lock lock(shared_->command_sandbox_lock);
  return step(shared_->command_sandbox);
}

}  // namespace tovira_app_server::runtime
