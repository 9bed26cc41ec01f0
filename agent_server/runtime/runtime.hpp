// Runtime: the agent server's handle. A clone is cheap and shares every mutable part
// (running turns, pending page requests, settings); databases are opened per operation.
// The handle holds the configuration its builder (RuntimeBuilder) set; its work is done by
// services, each a view of the handle: stores() (what it was given to keep), devices()
// (computer use and the browser), config() (how it runs its turns), turns() (turn control),
// requests() (the host's frame entry and request entries), desktop_services() (the
// desktop's settings and direct calls) and sign_in() (the Copilot and MCP sign-ins); the
// chat channels' side is ChannelSide. The shared state itself is the runtime's own
// (internal/shared.hpp).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/attachments/attachments.hpp"
#include "agent_server/channels/agent.hpp"
#include "agent_server/runtime/desktop_services.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "agent_server/runtime/host_requests.hpp"
#include "agent_server/runtime/sign_in.hpp"
#include "agent_server/runtime/turn_control.hpp"
#include "agent_server/schedule/schedule.hpp"
#include "agent_server/turn/services.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/time/time.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}
namespace tovira_app_server::app_config {
struct Cards;
class Schedules;
}  // namespace tovira_app_server::app_config
namespace tovira_app_server::skills {
class Store;
class Plugins;
}  // namespace tovira_app_server::skills
namespace tovira_app_server::browser {
class BrowserHost;
}
namespace tovira_app_server::computer {
class ComputerHost;
class Desktop;
}  // namespace tovira_app_server::computer
namespace tovira_app_server::session_search {
class Searches;
}  // namespace tovira_app_server::session_search

namespace tovira_app_server::mcp {
class Config;
}

namespace tovira_app_server::runtime {

struct CopilotSlot;
struct SharedState;
std::shared_ptr<CopilotSlot> new_copilot_slot();

using Path = std::filesystem::path;

// The turn declares what it takes from the runtime; these names stay for the runtime's callers.
using DesktopChatPreferences = turn::DesktopChatPreferences;
using TurnServices = turn::TurnServices;

// The answer to one chat message: the reply text, nothing to send, or a fixed failure text.
using ChannelReply = channels::Reply;

// What the channel admission made of one chat message: a turn to run in the chat's session,
// nothing to report, a fixed refusal text, or the stored answer of a turn of it that had
// completed already (a message resumed after its earlier run ended before the chat had it).
struct ChannelAdmission {
  // Busy: the session runs a turn now (from the window, a schedule, or an earlier run of
  // this same message winding down); the message waits its turn.
  enum class Kind { Admitted, Skipped, Refused, Answered, Busy };
  Kind kind = Kind::Skipped;
  std::string session_id;              // Admitted, Answered
  std::optional<PendingTurn> pending;  // Admitted
  std::string message;                 // Refused: the refusal; Answered: the answer's text
  std::string cause;                   // Refused: what failed, for the worker's last error
  bool passing = false;                // Refused: the cause may pass; the message is tried again
  channels::InboundMedia media;        // Busy, Refused: what the message brought, back for the next try
  // A session made for the message that the chat is not bound to (its binding failed): the
  // next try takes it again, and it is removed when no try binds it.
  std::string made;
};

// One channel kind's supervisor as the channel runner drives it, with the runner's agent.
using ChannelSupervisor = channels::Supervisor;

class Runtime;
class RuntimeBuilder;

// What the runtime was given to keep: the scheduled tasks, the skills, the configuration
// cards, the attachments, the chat channels, the MCP configuration and the running session
// searches. A view of a Runtime (Runtime::stores()), valid while that runtime lives.
class Stores {
 public:
  explicit Stores(const Runtime& rt) : rt_(rt) {}

  // The scheduled tasks' store (turns().run_schedule runs them).
  const std::optional<schedule::Store>& schedules() const;
  const std::shared_ptr<const skills::Store>& skills() const;
  // The configuration cards (none without a schedule store); tests set its clock and wait.
  const std::shared_ptr<app_config::Cards>& cards() const;
  const std::optional<attachments::Store>& attachments() const;
  // Null without channels. Copies of the store share its status map, token and logins.
  const std::shared_ptr<const channels::Store>& channels() const;
  // None without RuntimeBuilder::with_mcp_config (and the executor): the page's MCP requests
  // are refused.
  std::shared_ptr<mcp::Config> mcp_config() const;
  // The registry of running session searches, shared by every clone.
  session_search::Searches& searches() const;

 private:
  const Runtime& rt_;
};

// The desktop's devices the turns reach: computer use and the built-in browser. A view of a
// Runtime (Runtime::devices()), valid while that runtime lives.
class Devices {
 public:
  explicit Devices(const Runtime& rt) : rt_(rt) {}

  // The server-side computer-use state; null without computer use.
  const std::shared_ptr<computer::Desktop>& computer() const;
  const std::shared_ptr<const browser::BrowserHost>& browser() const;

 private:
  const Runtime& rt_;
};

// How this handle runs its turns, as its builder and its channel copy set it. A view of a
// Runtime (Runtime::config()), valid while that runtime lives.
class RuntimeConfig {
 public:
  explicit RuntimeConfig(const Runtime& rt) : rt_(rt) {}

  const std::vector<Path>& protected_paths() const;
  const std::optional<Path>& code_worker() const;
  // A chat channel's copy: its turns are marked and reach no desktop-only part.
  bool channel_mark() const;
  bool user_input() const;
  bool live_timeline() const;
  // How long a dictation may take, and the extra CA certificates of the speech service's
  // client (none: the system's roots).
  std::chrono::milliseconds transcribe_limit() const;
  const std::optional<Path>& media_ca_file() const;
  // The approval registry the turns of this handle ask through: the shared one, or the
  // channel copy's own (no desktop policy, no write grants, never listed to the page).
  const approval::Approvals& turn_approvals() const;

 private:
  const Runtime& rt_;
};

// The channel side of a runtime: the runner of the channel supervisors and the answer to
// one chat message, each on a restricted copy of the runtime it is given.
class ChannelSide {
 public:
  // Runs the channel supervisors together until every one has returned (they return once
  // the store's token is cancelled); returns at once without a channel store.
  static tovira::platform::async::Task<void> run_desktop_channels(Runtime rt, EventSink events);
  // The agent the channel runner hands its supervisors: this runtime's channel replies, the
  // turns' notifications going to `events`.
  static std::shared_ptr<const channels::Agent> channel_agent(Runtime rt, EventSink events);

  // Blocking: admits one chat message into the chat's "c_" session (made on first use and
  // whenever the bound one is archived or gone), binding the chat to it while its route is
  // unchanged, staging the received files and starting the turn without queueing it. `rt` is
  // the restricted channel copy the turn runs on.
  // `resumed`: see channel_reply. `made`: the session an earlier try made for the message
  // and could not bind the chat to; taken again before a new one is made.
  static ChannelAdmission admit_channel(Runtime rt, const channels::Store& store, channels::bindings::Route route,
                                        std::string text, std::string message_id, channels::InboundMedia media,
                                        const tovira::platform::async::CancellationToken& cancel, bool resumed = false,
                                        std::string made = {}, channels::bindings::Seen seen = {});
  // Removes the drafts staged for a message that never became a turn.
  static void discard_channel_drafts(const Runtime& rt, std::string_view session_id,
                                     const std::vector<std::string>& ids);

  // Answers one chat message of an approved chat: admits it into the chat's "c_" session on a
  // restricted copy of this runtime, runs the turn in the calling task (every notification
  // goes to `events`) and gives the text of its last completed agent message. `route` then
  // holds the admitted session as its bound session. Sends nothing to the chat itself; a
  // fired `cancel` stops the turn and gives no reply.
  // `resumed`: the transport kept the message from an earlier run that ended before its
  // delivery did, so a turn of it that completed then has an answer the chat never got; that
  // stored answer is given again instead of running the message a second time.
  // While the session runs another turn the message waits (until `cancel`), then runs.
  // `seen`: the route as the delivery last read it (see Store::attach_session).
  static tovira::platform::async::Task<ChannelReply> channel_reply(
      const Runtime& rt, const channels::Store& store, channels::bindings::Route& route, std::string_view text,
      std::string_view message_id, tovira::platform::async::CancellationToken cancel, EventSink events,
      channels::InboundMedia media, bool resumed = false, channels::bindings::Seen seen = {});
  // Appends a note for the user to the chat session's conversation once no turn runs there
  // (the model never sees it); nothing when `cancel` fires first or the session is gone.
  static tovira::platform::async::Task<void> note_channel_session(const Runtime& rt, std::string session_id,
                                                                  std::string text,
                                                                  tovira::platform::async::CancellationToken cancel);

 private:
  // The copy of the runtime a chat message runs on.
  static Runtime channel_runtime(const Runtime& rt, const channels::bindings::Route& route);
};

class Runtime {
 public:
  static Runtime create(Path home, std::optional<Path> database);
  // The builder that gives this handle its parts (RuntimeBuilder's with_* steps); it turns
  // back into the runtime once done.
  RuntimeBuilder builder() &&;

  const Path& home() const { return home_; }
  const std::optional<Path>& database() const { return database_; }
  // The process's asynchronous runtime, on which turns and their blocking steps run.
  tovira::platform::async::Runtime* executor() const;
  bool desktop() const { return desktop_; }
  void set_desktop(bool on) { desktop_ = on; }
  // The TLS trust of the mail tools' connections; tests only (the system's roots otherwise).
  void set_mail_tls(std::shared_ptr<const mail::TlsConfig> tls);

  TurnServices turn_services() const;
  // The shared parts a running turn uses, holding this handle's state alive.
  turn::RuntimeServices run_services() const;

  // The runtime's services, each a view of this handle (valid while it lives) over the
  // state every clone shares.
  Stores stores() const { return Stores(*this); }
  Devices devices() const { return Devices(*this); }
  RuntimeConfig config() const { return RuntimeConfig(*this); }
  TurnControl turns() const { return TurnControl(*this); }
  HostRequests requests() const { return HostRequests(*this); }
  DesktopServices desktop_services() const { return DesktopServices(*this); }
  SignIn sign_in() const { return SignIn(*this); }

 private:
  friend class RuntimeBuilder;
  friend class Stores;
  friend class Devices;
  friend class RuntimeConfig;
  friend class ChannelSide;
  friend class TurnControl;
  friend class HostRequests;
  friend class DesktopServices;
  friend class SignIn;
  friend SharedState& shared_state(const Runtime& rt);

  Runtime() = default;

  Path home_;
  std::optional<Path> database_;
  std::optional<Path> code_worker_;
  std::optional<Path> mcp_file_;
  bool mcp_cli_layout_ = false;
  bool phone_bridge_ = false;
  void install_mcp();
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
  std::shared_ptr<const skills::Store> skill_store() const;
  std::chrono::milliseconds transcribe_limit_{300'000};
  std::optional<Path> media_ca_file_;
  std::shared_ptr<const mail::TlsConfig> mail_tls_;
  bool phone_mail_ = false;  // the phone side's mail settings are read (with a phone bridge)
  std::optional<schedule::Store> schedules_;
  std::shared_ptr<const channels::Store> channels_;
  // A run of a task made from a chat session keeps that session's own policy.
  bool session_policy_only_ = false;
  // The supervisors the channel runner drives; null: the built-in ones.
  std::shared_ptr<const std::vector<ChannelSupervisor>> channel_supervisors_;
  // A channel copy's own parts: its approval registry, its role map (set: replaces the
  // shared one), the chat's policy as the floor of its turns and the chat's tool restriction.
  std::shared_ptr<const approval::Approvals> own_approvals_;
  std::optional<std::optional<Json>> channel_roles_;
  std::optional<approval::Policy> channel_policy_;
  std::optional<std::vector<std::string>> channel_tools_;
  std::shared_ptr<SharedState> shared_;
};

// A runtime after its chat channels were attached, or left without them (`failure` says
// why): the caller gets its runtime back in both cases.
struct WithChannels {
  Runtime runtime;
  std::optional<tovira::platform::Error> failure;
};

// Gives a runtime its parts, one step at a time; each step takes the builder and gives it
// back. The result is the runtime itself (a builder converts to it once done).
class RuntimeBuilder {
 public:
  explicit RuntimeBuilder(Runtime rt) : rt_(std::move(rt)) {}
  operator Runtime() && { return std::move(rt_); }

  RuntimeBuilder with_code_worker(Path executable) &&;
  RuntimeBuilder with_user_input() &&;
  // Installs computer use over the desktop's host; without a database path the host is
  // dropped and the runtime has none.
  RuntimeBuilder with_computer(std::shared_ptr<const computer::ComputerHost> host) &&;
  // Installs the desktop's browser host: the turns offer the browser tools while it is
  // enabled, and deleting or archiving a session closes its browser.
  RuntimeBuilder with_browser(std::shared_ptr<const browser::BrowserHost> host) &&;
  // The MCP configuration: the server file `file` (mcp-servers.json of the configuration
  // directory), with the OAuth credentials beside the application database; made once the
  // runtime has its executor too. A file an earlier version kept in the agent home moves
  // to `file` once, never over a file already there. Every turn mounts its servers.
  // With `command_line_layout` the file is read as command-line MCP clients keep theirs
  // ({"mcpServers": {name: server}}) and never written.
  RuntimeBuilder with_mcp_config(Path file, bool command_line_layout = false) &&;
  // The scheduled tasks' store.
  RuntimeBuilder with_schedules(Path file) &&;
  RuntimeBuilder with_attachment_root(Path root) &&;
  RuntimeBuilder with_skills(Path user_home, Path data_home) &&;
  // Turns read attachments through the paired phone (the page relays "attachment/request"),
  // mount the phone's MCP servers (the session's "mcpServers" selection of its saved or
  // inline connections) in place of the desktop's, and sessions whose configuration has
  // "enableEmail" reach the mail account the phone side saved in the application database
  // when the desktop's e-mail plugin offers none.
  RuntimeBuilder with_phone_bridge() &&;
  // The desktop plugin store the skills read their plugin skills and settings from.
  RuntimeBuilder with_plugins(std::shared_ptr<const skills::Plugins> plugins) &&;
  // The schedule store the configuration cards read and write; with it the cards are served.
  RuntimeBuilder with_schedules(std::shared_ptr<const app_config::Schedules> schedules) &&;
  // The Copilot command-line agent to start, for sign-ins and for the model requests of
  // Copilot providers (one program for the process): a path, or a name looked up in PATH.
  RuntimeBuilder with_copilot_cli(std::string program) &&;
  // The process's asynchronous runtime, on which turns and their blocking steps run.
  RuntimeBuilder with_executor(tovira::platform::async::Runtime& executor) &&;
  // The supervisors the channel runner drives: by default those of the kinds whose
  // transport is built; tests give their own.
  RuntimeBuilder with_channel_supervisors(std::vector<ChannelSupervisor> supervisors) &&;

  // The chat channels' store over the application database, attached at start-up after
  // an older database was brought to the current schema; without a database path the
  // runtime is returned unchanged and has no channels. A failed migration leaves the
  // runtime without channels and says why; the runtime comes back either way.
  WithChannels with_desktop_channels() &&;

 private:
  Runtime rt_;
};

inline RuntimeBuilder Runtime::builder() && { return RuntimeBuilder(std::move(*this)); }

inline const std::optional<schedule::Store>& Stores::schedules() const { return rt_.schedules_; }
inline const std::shared_ptr<const skills::Store>& Stores::skills() const { return rt_.skills_; }
inline const std::shared_ptr<app_config::Cards>& Stores::cards() const { return rt_.cards_; }
inline const std::optional<attachments::Store>& Stores::attachments() const { return rt_.attachments_; }
inline const std::shared_ptr<const channels::Store>& Stores::channels() const { return rt_.channels_; }

inline const std::vector<Path>& RuntimeConfig::protected_paths() const { return rt_.protected_paths_; }
inline const std::optional<Path>& RuntimeConfig::code_worker() const { return rt_.code_worker_; }
inline bool RuntimeConfig::channel_mark() const { return rt_.channel_mark_; }
inline std::chrono::milliseconds RuntimeConfig::transcribe_limit() const { return rt_.transcribe_limit_; }
inline const std::optional<Path>& RuntimeConfig::media_ca_file() const { return rt_.media_ca_file_; }

inline TurnControl::TurnControl(const Runtime& rt) : rt_(rt), shared_(rt.shared_.get()) {}
inline HostRequests::HostRequests(const Runtime& rt) : rt_(rt), shared_(rt.shared_.get()) {}
inline DesktopServices::DesktopServices(const Runtime& rt) : rt_(rt), shared_(rt.shared_.get()) {}
inline SignIn::SignIn(const Runtime& rt) : rt_(rt), shared_(rt.shared_.get()) {}

}  // namespace tovira_app_server::runtime
