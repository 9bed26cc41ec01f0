// What one tool call of a turn may use: the turn's tool context (home, session, the
// workspace tools, the approvals the write tools ask, the page's event sink, the blocking
// pool), the adapter's outcome, and the call scope that every adapter receives.
//
// `Approvals` is the seam between the adapters and the approval registry: the adapters
// only read the effective policy, ask the page, and act under the policy's read lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/approval/policy.hpp"
#include "agent_server/common/shown.hpp"
#include "agent_server/mail/mailbox.hpp"
#include "agent_server/mail/stream.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/schedule/schedule.hpp"
#include "agent_server/usage/event.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}
namespace tovira_app_server::agent_tools {
struct Tools;
}
namespace tovira_app_server::app_config {
struct Cards;
}
namespace tovira_app_server::skills {
class Catalog;
class Plugins;
class Store;
namespace executable {
class Tools;
}
}  // namespace tovira_app_server::skills
namespace tovira_app_server::browser {
class BrowserHost;
}
namespace tovira_app_server::computer {
class Desktop;
}

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;
class Emitter;
struct ToolFlags;
class CodeContext;
class GoalClock;
class McpMounted;
class Collaborators;
class Transcriber;
class VisionDescriber;

// The user's answer to an approval request.
enum class Decision { Approved, ApprovedForSession, Declined, Canceled };

// A registered computer-use activity; dropping it removes the activity.
class ComputerActivity {
 public:
  virtual ~ComputerActivity() = default;
  // Moves the activity on ("observing", "controlling").
  virtual void executing(std::string_view phase) = 0;
};

// The turn's approval state as the tool adapters see it.
class Approvals {
 public:
  virtual ~Approvals() = default;
  virtual const std::string& session_id() const = 0;
  virtual const std::string& turn_id() const = 0;
  // The effective policy of the turn now.
  virtual approval::Policy with_policy() const = 0;
  // Runs `act` holding the read side of the policy lock, with the effective policy read
  // under that lock, so a policy change lands either before the check or after the act.
  virtual void under_policy(const std::function<void(approval::Policy)>& act) const = 0;
  // A write request {kind "write", title, detail, cwd} for a file inside the workspace.
  virtual tovira::platform::async::Task<Decision> confirm_write(Json request,
                                                                tovira::platform::async::CancellationToken stop) = 0;
  // Any other request object, sent as given (`scopePath` allows the "session" answer).
  virtual tovira::platform::async::Task<Decision> confirm(Json request,
                                                          tovira::platform::async::CancellationToken stop) = 0;
  // A tool request {kind "tool", title, detail, cwd ""}: the form of every tool approval.
  virtual tovira::platform::async::Task<Decision> confirm_tool(std::string title, std::string detail,
                                                               tovira::platform::async::CancellationToken stop);
  // Whether an earlier session-wide grant covers writing `target`.
  virtual bool granted_write(const std::filesystem::path& target) const = 0;
  virtual void grant_write(const std::filesystem::path& target) = 0;
  // True once the turn was asked to stop.
  virtual bool stopped() const = 0;
  // Shows a computer-use activity while the call runs; none where the turn has no page.
  virtual std::unique_ptr<ComputerActivity> begin_computer_action(Json) { return nullptr; }
};

// Approvals of a turn that has no page to ask: the policy decides alone and every
// request is answered as declined.
std::shared_ptr<Approvals> policy_only_approvals(std::string session_id, std::string turn_id, approval::Policy policy,
                                                 const std::atomic<bool>* stopped);

struct CommandServices;

struct ToolContext {
  std::filesystem::path home;  // the agent home (sessions.db lies there)
  std::string session_id;
  std::string turn_id;
  std::shared_ptr<agent_tools::Tools> tools;             // never null while a turn runs
  std::shared_ptr<Approvals> approvals;                  // never null while a turn runs
  std::function<void(const Json&)> sink;                 // complete JSON-RPC frames for the page
  tovira::platform::async::Runtime* executor = nullptr;  // the blocking pool; inline when absent
  bool code_mode = false;                                // the session has Code Mode on
  std::shared_ptr<CodeContext> code;                     // present while a Code Mode turn runs
  bool images = false;                                   // the turn's model takes images directly
  // Keeps the whole text of a long output (text, complete) and gives its output id; absent
  // until output retention is attached, and then the preview says it was not saved.
  std::function<tovira::platform::Result<std::string>(const std::string&, bool)> retain;
  // Whether a session has a turn running now (the thread tools' status); absent: none runs.
  std::function<bool(std::string_view)> session_active;
  std::shared_ptr<CommandServices> commands;  // run_command, ask_user, read_tool_output; absent in bare turns
  std::optional<schedule::Store> schedules;   // the task store of the schedule tools; absent when off
  std::shared_ptr<const skills::Catalog> skill_catalog;          // load_skill, read_skill_file
  std::shared_ptr<const skills::executable::Tools> skill_tools;  // the "skill__" tools
  std::shared_ptr<const skills::Plugins> plugins;                // what their runs check against
  std::chrono::milliseconds skill_limit{30'000};                 // a skill script's time limit
  std::shared_ptr<const app_config::Cards> cards;                // app_config_list, app_configure
  McpMounted* mcp = nullptr;                            // the turn's mounted MCP servers, while they are mounted
  std::shared_ptr<computer::Desktop> computer;          // the computer tools' state; absent without computer use
  std::shared_ptr<const browser::BrowserHost> browser;  // the browser tools' host; absent without one
  std::optional<mail::Mailbox> mailbox;  // the mail tools' account; absent: "当前会话未配置邮箱"
  std::shared_ptr<const mail::TlsConfig> mail_tls;
  GoalClock* goal = nullptr;                     // the turn's goal clock; the goal tools use a fresh one without
  std::shared_ptr<Collaborators> collaborators;  // the sub-agent tools; absent without a runtime
  std::shared_ptr<Transcriber> transcriber;      // transcribe_audio; absent: the service is unavailable
  std::shared_ptr<VisionDescriber> vision;       // describes tool images for a model without image input
};

// How an adapter ended.
enum class Ending { Success, Failure, Declined, Canceled };

// An adapter's text given as one of the server's constants (a `const char*` or a view) is
// a text of the server's with no values, and the page shows it in the user's language; a
// composed or outside text (a std::string) is shown as it is, unless the adapter gives its
// form with `shown`.
struct AdapterResult {
  Ending ending = Ending::Failure;
  std::string text;                    // success text or failure message (the dispatcher adds "错误：")
  std::optional<common::Shown> shown;  // the text's key and values, when the page may show it translated
  bool complete = true;                // false when the tool already cut its output
  std::vector<std::string> artifacts;  // files the tool produced
  std::vector<Json> content;           // content parts for the model
  std::vector<usage::Event> nested;    // model requests the tool made itself (the command reviewer)
  int64_t input = 0, output = 0, total = 0;
  std::vector<std::string> previews;  // images for the model, standard Base64
  std::vector<Json> code_children;    // the tool items of a Code Mode run's cells, in order
  bool context_changed = false;
  std::optional<std::string> usage_source;  // the usage row's source when it is not "builtin"

  static AdapterResult success(std::string text) { return {Ending::Success, std::move(text)}; }
  static AdapterResult failure(std::string text) { return {Ending::Failure, std::move(text)}; }
  static AdapterResult declined(std::string text) { return {Ending::Declined, std::move(text)}; }
  static AdapterResult canceled(std::string text) { return {Ending::Canceled, std::move(text)}; }
  static AdapterResult success(const char* text) { return fixed(Ending::Success, text); }
  static AdapterResult failure(const char* text) { return fixed(Ending::Failure, text); }
  static AdapterResult declined(const char* text) { return fixed(Ending::Declined, text); }
  static AdapterResult canceled(const char* text) { return fixed(Ending::Canceled, text); }
  static AdapterResult success(std::string_view text) { return fixed(Ending::Success, text); }
  static AdapterResult failure(std::string_view text) { return fixed(Ending::Failure, text); }
  static AdapterResult declined(std::string_view text) { return fixed(Ending::Declined, text); }
  static AdapterResult canceled(std::string_view text) { return fixed(Ending::Canceled, text); }
  // A text of the server's made from a template and its values.
  static AdapterResult said(Ending ending, common::Shown text) {
    AdapterResult r{ending, text.text()};
    r.shown = std::move(text);
    return r;
  }

 private:
  static AdapterResult fixed(Ending ending, std::string_view text) {
    return said(ending, common::Shown(std::string(text)));
  }
};

// What an adapter receives for one call.
struct ToolCallScope {
  const chat_model::ToolCall& call;
  ToolContext& context;
  const Emitter& emitter;
  tovira::platform::async::CancellationToken stop;  // the turn's interruption
  ToolFlags& flags;                                 // flags.interrupted is the cancelled flag
  bool from_code_mode = false;
  Json& item;               // the call's tool item (a Code Mode run sets `title`)
  uint64_t* seq = nullptr;  // the turn's item counter, for the calls a Code Mode run makes
};

using Adapter = std::function<tovira::platform::async::Task<AdapterResult>(ToolCallScope&)>;

}  // namespace tovira_app_server::turn
