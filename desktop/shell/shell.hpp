// Our webview shell over GTK 3 and WebKitGTK 4.1: labelled windows, the application scheme
// tovira://localhost/ serving the packaged page, commands invoked by the page (JSON
// arguments through a script-message handler, raw bodies with headers through POST on the
// scheme), events pushed to a window's page, and the navigation policy. No GTK or WebKit
// header leaks out of this file: callers see windows and invocations only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::shell {

using Json = tovira::platform::json::Json;

inline constexpr std::string_view kScheme = "tovira";
inline constexpr std::string_view kOrigin = "tovira://localhost";
// Sent to a window whose page had a link followed that nothing could open: {url, unhandled
// (no application for its scheme), reason (the system's words)}.
inline constexpr std::string_view kLinkUnopenedEvent = "tovira://link-unopened";

// One packaged file.
struct Asset {
  std::string_view path;  // without the leading slash, e.g. "index.html"
  std::string_view mime;
  std::string_view bytes;
};
// The table of packaged files compiled into the executable.
const std::vector<Asset>& packaged_assets();

struct WindowImpl;

// A handle of one shell window. Cheap to copy; every method may be called from any thread
// unless it says otherwise (calls are carried over to the GTK thread where needed).
class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}
  const std::string& label() const;
  // The URL the window's view currently shows. GTK thread only.
  std::optional<std::string> url() const;
  // Pushes a named event with its payload to the window's page; a failed push is ignored.
  void emit(std::string_view event, const Json& payload) const;
  // As emit, with the payload already printed as compact JSON.
  void emit_printed(std::string_view event, std::string_view payload) const;
  // GTK thread only.
  void show() const;
  // Shows the window without giving it the focus.
  void show_inactive() const;
  bool visible() const;
  void hide() const;
  void destroy() const;
  void present() const;
  void load(std::string_view url) const;
  // Geometry, GTK thread only. Sizes are the inner size in logical pixels.
  std::pair<int, int> inner_size() const;
  void set_inner_size(int width, int height) const;
  int scale_factor() const;
  bool maximized_or_fullscreen() const;
  // The work area of the window's monitor in logical pixels: x, y, width, height.
  std::optional<std::array<int, 4>> work_area() const;
  std::pair<int, int> position() const;
  void move(int x, int y) const;
  std::pair<int, int> decoration() const;
  bool valid() const { return impl_ != nullptr; }
  WindowImpl* impl() const { return impl_.get(); }

  // Built-in browser windows, GTK thread only. `done` runs once, on the GTK thread, with the
  // script's value as JSON text (undefined reads as null) or an error text; false when the
  // window cannot take the request (then `done` never runs).
  using Answer = std::function<void(tovira::platform::Result<std::string>)>;
  bool evaluate(std::string_view script, Answer done) const;
  // The visible region of the view as PNG bytes; the error is kSnapshotFailed or
  // kSnapshotUnencoded.
  bool snapshot(Answer done) const;
  static constexpr std::string_view kSnapshotFailed = "snapshot failed";
  static constexpr std::string_view kSnapshotUnencoded = "snapshot could not be encoded";

 private:
  std::shared_ptr<WindowImpl> impl_;
};

// Answers one invocation exactly once; may be used from any thread.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(const Json& value) const;
  void reject(std::string_view text) const;

 private:
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  Window window;
  Json args = Json::object();                  // the JSON arguments (script-message form)
  std::optional<std::string> body;             // the raw body (POST form)
  std::map<std::string, std::string> headers;  // request headers, names lower-cased
};

// Returns false when the command name is unknown (the shell then refuses the call).
using CommandHandler = std::function<bool(Invocation, Responder)>;

// What the owner of a built-in browser window decides. Every hook runs on the GTK thread;
// such a window opens no other window and is granted no permission.
struct BrowserHooks {
  // Whether the view may go to this address (a link, a form, a script, a redirect).
  std::function<bool(std::string_view uri)> allow;
  // A page load started (finished false) or ended (finished true) at this address.
  std::function<void(std::string_view uri, bool finished)> load;
  // A download began: the absolute path to write it to, or nothing to cancel it. `id`
  // names it in the later `download_ended` call.
  std::function<std::optional<std::string>(uint64_t id, std::string_view uri, std::string_view suggested)>
      download_started;
  // The download ended: `error` empty when the file was written completely.
  std::function<void(uint64_t id, std::string_view error)> download_ended;
  // The window was destroyed (by its owner, the user or the application's end).
  std::function<void()> destroyed;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // path under the application origin, e.g. "index.html"
  int width = 800;
  int height = 600;
  bool bridge = true;  // built-in browser windows get no bridge at all
  // A floating control window: no frame, a size only set_inner_size changes, above every
  // other window, never focused, on every workspace, kept out of the taskbar; it shows only
  // its own page.
  bool overlay = false;
  // A built-in browser window: its own ephemeral web context (no application scheme, no
  // cookies shared with the application), the hooks above, and `page` as its first address.
  std::shared_ptr<BrowserHooks> browser;
};

// One monitor in physical pixels: its rectangle, its work area and its scale factor.
struct Monitor {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  int work_x = 0, work_y = 0;
  unsigned work_width = 0, work_height = 0;
  double scale = 1;
};

enum class WindowEvent { CloseRequested, Resized, Destroyed };
struct WindowEventInfo {
  WindowEvent kind;
  int width = 0;
  int height = 0;
};
// Return true to let a close request go ahead.
using WindowEventHandler = std::function<bool(const Window&, const WindowEventInfo&)>;

struct ShellOptions {
  std::string application_id = "com.tovira.desktop";
  // Test builds only: lets WebKitWebDriver drive the main view.
  bool automation = false;
  // Test builds only: lets the main window be navigated to another origin, so the window
  // check can be exercised in a real window.
  bool allow_foreign_navigation = false;
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void on_command(CommandHandler handler);
  void on_window_event(WindowEventHandler handler);
  // Called once, on the GTK thread, when the application starts as the primary instance.
  // A returned text ends start-up.
  void on_setup(std::function<std::optional<std::string>(Shell&)> setup);
  // Called on every exit request (quit action, tray item).
  void on_exit_requested(std::function<void()> handler);
  // Called when the application's quit action is activated (the desktop's quit item for the
  // application); without a handler the action asks the application to exit at once.
  void on_quit_action(std::function<void()> handler);

  // GTK thread only.
  Window create_window(const WindowConfig& config);
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // The monitors of the default display. GTK thread only.
  static std::vector<Monitor> monitors();
  // Asks the application to exit with this status; the exit handler runs first.
  void request_exit(int code);
  // Runs fn on the GTK thread (now, when already there).
  static void run_on_main(std::function<void()> fn);
  static bool on_main_thread();
  // A one-shot timer on the GTK thread; cancelling an id that already ran does nothing.
  static unsigned timeout(unsigned ms, std::function<void()> fn);
  static void cancel_timeout(unsigned id);
  // The native folder dialog, without title, start folder, filters or parent. `done` runs
  // on the GTK thread with the chosen local path, nothing when cancelled, or an error.
  static void pick_folder(std::function<void(std::optional<std::string> path, std::optional<std::string> error)> done);
  // The native open-file dialog with one named filter of extensions (without the dot,
  // matched in either letter case). `done` as for pick_folder, with the file's local path.
  static void pick_file(std::string filter_name, std::vector<std::string> extensions,
                        std::function<void(std::optional<std::string> path, std::optional<std::string> error)> done);
  // The native save dialog proposing a file name, with one named filter (none when the
  // name is empty); it asks before an existing file is chosen. `done` as for pick_file,
  // with the chosen local path.
  static void save_file(std::string filter_name, std::vector<std::string> extensions, std::string proposed_name,
                        std::function<void(std::optional<std::string> path, std::optional<std::string> error)> done);
  // Why a file could not be opened or shown: `unhandled` when nothing on this desktop takes
  // it (no application for its type, no file manager), else the desktop's own error text.
  struct OpenFailure {
    bool unhandled = false;
    std::string message;
  };
  // Shows this one item in the file manager: selected, where the desktop's file manager
  // answers on the session bus, else its folder opened with the application for folders.
  static std::optional<OpenFailure> show_item(const std::string& path);
  // The same, with the failure as its text.
  static std::optional<std::string> reveal(const std::string& path);
  // Opens a local file or folder with the application for its type, without waiting.
  static std::optional<OpenFailure> open_file(const std::string& path);
  // A native desktop notification with this title and body, everything else at the
  // facility's defaults; any thread. An error text when no application can send it.
  static std::optional<std::string> notify(std::string title, std::string body);
  // Opens a URL or path with the system's handler, without waiting.
  static std::optional<std::string> open_uri(std::string_view uri);
  // Opens a link the user followed with the system's handler for its scheme; what failed, with
  // "no handler" told apart, when nothing could.
  static std::optional<OpenFailure> open_link(std::string_view uri);
  // The languages the pages are shown in, most wanted first: what the engine draws in its own
  // words and orders (date and time fields, number formats), and what the pages read as their
  // preferred languages. Any thread; it takes effect on the main thread.
  static void set_page_languages(std::vector<std::string> languages);

  // Runs the application; returns the process exit status.
  int run(int argc, char** argv);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Chooses how the web processes hand their frames to the windows, before WebKit starts: in
// shared memory rather than as DMA-BUF buffers, whose set-up in the window's own process (an
// EGL display and its GL driver, before any web process is launched) was the largest single
// step before the first paint, while the main window draws without the GPU. Web pages keep
// WebGL and 3D transforms. A choice in the user's environment is kept. Called before any
// thread starts: it sets an environment variable, which the web processes inherit.
void choose_frame_transport();

// Percent-decodes the path of an application URL; nullopt when the URL is not under the
// application origin or the path leaves the package.
std::optional<std::string> asset_path(std::string_view url);

}  // namespace tovira_desktop::shell
