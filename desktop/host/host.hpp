// The desktop host: the state every webview command, the window and exit handlers and the
// stop shortcut look up, and the entry that builds the shell and wires the agent server
// to it. Heavy headers (GTK, WebKit, Asio) stay out of here.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/serve.hpp"
#include "desktop/host/command_runner.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_desktop {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

namespace window_layout {
class WindowSizeStore;
class PreviewLayout;
}  // namespace window_layout
namespace browser::extension {
class Bridge;
}  // namespace browser::extension
namespace browser {
class DesktopBrowser;
}  // namespace browser
namespace computer_overlay {
struct Controls;
}  // namespace computer_overlay
namespace updater {
struct Updates;
struct Settings;
}  // namespace updater

struct DesktopHost {
  explicit DesktopHost(tovira_app_server::runtime::Runtime r) : runtime(std::move(r)) {}
  tovira_app_server::runtime::Runtime runtime;
  Path config_dir;
  Path preferences_path;
  Path projects_root;
  Path home;
  std::mutex settings_lock;
  bool shortcut_registered = false;
  std::atomic<bool> quitting{false};
  // A status-notifier host shows the tray icon (the indicator says so when it connects).
  std::atomic<bool> tray_connected{false};
  // The effective `sandboxCommands` setting, read by the user-command runner when it starts
  // a command; kept current by start-up and every preferences call.
  std::atomic<bool> sandbox_commands{true};
  // The running user commands.
  std::shared_ptr<command_runner::Jobs> jobs = std::make_shared<command_runner::Jobs>();
  // Held while session-groups.json is read and rewritten.
  std::mutex groups_lock;

  // Where the host's asynchronous work runs and the shell it answers through.
  tovira::platform::async::Runtime* executor = nullptr;
  shell::Shell* shell = nullptr;
  window_layout::WindowSizeStore* sizes = nullptr;
  window_layout::PreviewLayout* preview = nullptr;
  // The release updater's state and where its feeds are.
  std::shared_ptr<updater::Updates> updates;
  std::shared_ptr<const updater::Settings> update_settings;
  // The link to the companion browser extension; switched by the browser settings.
  std::shared_ptr<browser::extension::Bridge> bridge;
  // What the computer-use overlay shows; registered empty at start-up.
  std::shared_ptr<computer_overlay::Controls> overlay_controls;
  // The agent's browser: the built-in windows, and the extension path once the bridge is set.
  std::shared_ptr<browser::DesktopBrowser> browser;
  // The page's requests waiting in their lanes (made on the first request, on the GTK thread).
  std::shared_ptr<tovira_app_server::runtime::Lanes> request_lanes;
  // What this start could not read and did about it (a database moved aside, the chat
  // channels left out), for the page to show; set once before the window opens.
  Json start_notices = Json::array();
};

// Switches the built-in browser windows by the effective settings: on when `browser` is
// true and `browserBackend` is not "extension".
void sync_builtin_browser(DesktopHost& host, const Json& effective);

// Options of one start of the desktop host.
struct StartOptions {
  shell::ShellOptions shell;
  // Where the release feeds are; unset: the public ones.
  std::shared_ptr<const updater::Settings> update_settings;
  // The extension bridge's port (0: any free one) and the extension's identifier; unset:
  // the application's own.
  std::optional<std::uint16_t> bridge_port;
  std::optional<std::string> extension_id;
  // The Copilot command-line agent; unset: "copilot" from PATH.
  std::optional<std::string> copilot_cli;
};

// Runs the desktop host to its end; returns the exit status.
int run_desktop(int argc, char** argv, const StartOptions& options);

// True when a graphical display is reachable by name.
bool display_available();

// The window check: the call must come from the window "main" showing the application's
// own page. Reads only the window's label and its current URL.
tovira::platform::Result<void> verify_window(const shell::Window& window);
// True only for the application's own custom-scheme origin, tovira://localhost.
bool trusted_application_url(std::string_view url);

// The command table. Returns false for a name that is not in it.
bool handle_command(DesktopHost& host, shell::Invocation invocation, shell::Responder responder);

// The desktop request bridge.
bool method_allowed(std::string_view method);
// Every method the page may send through the bridge.
std::span<const std::string_view> allowed_methods();
// The methods the bridge answers itself, without the agent server's tables.
std::span<const std::string_view> bridge_methods();
tovira::platform::Result<Json> decode_rpc_response(Json response);
void desktop_rpc(DesktopHost& host, const shell::Window& window, std::string method, Json params,
                 shell::Responder responder);

// Applies "pause", "resume" or "stop" to computer use on the blocking pool, empties the
// queues of the interrupted turns and sends the new status to the main window; answers with
// that status. The page's control command, the overlay's and the overlay's close come here.
void apply_desktop_control(DesktopHost& host, std::string action, shell::Responder responder);
// The same, on the calling thread, sending the status to `main` when there is one.
tovira::platform::Result<Json> apply_desktop_control_now(DesktopHost& host, const std::string& action,
                                                         const std::optional<shell::Window>& main);

// Exit request: size flush, quitting flag, shortcut, interruption.
void exit_requested(DesktopHost& host);
void show_main_window(DesktopHost& host);
// A quit the user asked for (the tray's item, the application's quit action): while turns run
// it asks first, and quits only when the user says so.
void request_quit(DesktopHost& host);
// The event that asks the page to put the quit question, when the window was closed without a
// tray while turns run.
inline constexpr const char* kQuitQuestion = "tovira://quit-question";
// `desktop_quit` from the window (its Quit entry, Ctrl+Q, the answer to that question): quits,
// unless turns run and the user has not confirmed; the answer says which.
void quit_from_window(DesktopHost& host, bool confirmed, shell::Responder responder);

}  // namespace tovira_desktop
