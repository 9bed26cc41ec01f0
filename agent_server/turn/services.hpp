// What a turn takes from the runtime that runs it, handed down by the runtime so the turn
// never sees the runtime's own headers: the settings admission and preparation read, and
// the shared services (shell pool, question registry, sandbox setting, executor) a
// running turn's commands use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent_server/attachments/mobile.hpp"
#include "agent_server/question/question.hpp"
#include "agent_server/schedule/schedule.hpp"
#include "agent_server/turn/turn.hpp"
#include "platform/time/time.hpp"

namespace tovira::platform::async {
class Runtime;
}
namespace tovira_app_server::shell_sessions {
class Pool;
}
namespace tovira_app_server::app_config {
struct Cards;
}
namespace tovira_app_server::skills {
class Store;
}
namespace tovira_app_server::browser {
class BrowserHost;
}
namespace tovira_app_server::computer {
class Desktop;
}

namespace tovira_app_server::turn {

struct DesktopChatPreferences {
  bool code_mode = false;
  bool english = false;
};

// The per-turn view of the runtime's services that admission and preparation take.
struct TurnServices {
  std::optional<Json> roles;
  const std::vector<std::filesystem::path>* protected_paths = nullptr;
  std::optional<std::filesystem::path> attachment_root;
  bool has_schedules = false;
  bool plugin_cards = false;                 // the cards take the plugin category
  std::optional<schedule::Store> schedules;  // the task store, when schedules are on: its tools join the turn
  // The clock turns read; tests pin it.
  const tovira::platform::time::Clock* clock = &tovira::platform::time::system_clock();
  std::optional<DesktopChatPreferences> chat_preferences;
  bool mobile_attachments = false;
  bool user_input = false;
  // The policy chosen in the desktop application; when set it is the effective policy of
  // the turn, over the session's own.
  std::optional<approval::Policy> desktop_policy;
  // The weakest policy the turn may run under: a sub-agent's parent's. The session's own
  // policy gives way to it when weaker, before the tool list is built.
  std::optional<approval::Policy> policy_floor;
  bool desktop = false;
  bool channel_mark = false;
  // The tools a chat's route allows its turns; none: no restriction.
  std::optional<std::vector<std::string>> channel_tools;
  // The skill store a turn's catalog comes from; without it only the session's configured
  // skill folders are offered.
  std::shared_ptr<const skills::Store> skills;
  // The runtime's configuration cards; present when it has a schedule store.
  std::shared_ptr<const app_config::Cards> cards;
  // The server-side computer-use state; absent without computer use.
  std::shared_ptr<computer::Desktop> computer;
  // The desktop's browser host; absent without browser windows.
  std::shared_ptr<const browser::BrowserHost> browser;
  // The conversation's mail account handle, given whether the session's configuration has
  // "enableEmail" true (the phone side's settings are asked only then); absent or empty: no
  // mail tools.
  std::function<std::optional<mail::Mailbox>(bool enable_email)> mailbox;
  // The TLS trust of mail connections; null: the system's roots (tests set their own CA).
  std::shared_ptr<const mail::TlsConfig> mail_tls;
  // The process's asynchronous runtime: its blocking pool serves the model client.
  tovira::platform::async::Runtime* executor = nullptr;
  // The runtime attaches a transcriber to its turns: transcribe_audio may be offered.
  bool transcription = false;
};

// The runtime's shared parts a running turn uses. The pointers share ownership of the
// runtime's state, so they stay valid for as long as the turn holds them, as a clone of
// the runtime's handle would.
struct RuntimeServices {
  std::shared_ptr<shell_sessions::Pool> shells;
  std::shared_ptr<const question::Registry> questions;
  // The phone bridge, when the runtime has one: read_attachment then asks the phone.
  std::shared_ptr<const attachments::mobile::Mobile> mobile;
  // The desktop's "sandboxCommands" setting; unset means no.
  std::function<std::optional<bool>()> command_sandbox;
  // Runs `step` with the setting held for reading, so a change never interleaves with a
  // command start.
  std::function<void(const std::function<void(std::optional<bool>)>& step)> with_command_sandbox;
  tovira::platform::async::Runtime* executor = nullptr;
};

}  // namespace tovira_app_server::turn
