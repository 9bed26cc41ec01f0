// Start-up of the desktop host, the window-event and exit handlers (closing the window hides
// it where a tray can bring it back, and quits otherwise), quitting, and the global stop
// shortcut (an X11 key grab on the root window).
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/runtime/start_check.hpp"
#include "desktop/browser/extension/bridge.hpp"
#include "desktop/host/browser_bridge.hpp"
#include "desktop/host/channels.hpp"
#include "desktop/host/schedules.hpp"
#include "desktop/browser/desktop.hpp"
#include "desktop/computer/desktop.hpp"
#include "desktop/computer/texts.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/preferences.hpp"
#include "desktop/host/stop_chord.hpp"
#include "desktop/host/texts.hpp"
#include "desktop/host/tray.hpp"
#include "desktop/host/overlay.hpp"
#include "desktop/host/window_layout.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/sqlite/store.hpp"

namespace tovira_desktop {

namespace rt = tovira_app_server::runtime;
namespace desktop_plugins = tovira_app_server::desktop_plugins;
namespace json = tovira::platform::json;

namespace {

using tovira::platform::text::fill;

// ---- Stop shortcut ----------------------------------------------------------------------

void on_stop_pressed(DesktopHost& host) {
  auto runtime = host.runtime;
  auto sessions = runtime.desktop_services().control_computer("stop");
  auto main = host.shell->window("main");
  // The page shows the computer-use status after every press: without a computer-use
  // service it still reads "stopped".
  if (main) main->emit("tovira://computer-status", runtime.desktop_services().computer_status());
  if (!sessions || sessions->empty() || !main) return;
  auto window = *main;
  auto ids = *sessions;
  host.executor->spawn([&host, runtime, window, ids]() -> tovira::platform::async::Task<void> {
    // Named first: a capturing lambda in the same full-expression as a co_await is
    // destroyed twice by g++ 12.
    auto notify = [runtime, window, ids] {
      for (const auto& id : ids)
        runtime.turns().notify_queue(id, [window](const Json& v) { window.emit("tovira://agent-event", v); });
      return 0;
    };
    co_await host.executor->spawn_blocking(std::move(notify));
  });
}

bool install_stop_shortcut(DesktopHost& host) {
  auto grabbed = stop_chord::grab([&host] { on_stop_pressed(host); });
  if (!grabbed) {
    std::cerr << fill(grabbed.error().taken ? texts::kShortcutTaken : texts::kShortcutInitFailed,
                      grabbed.error().message);
    return false;
  }
  return true;
}

void unregister_stop_shortcut() {
  if (auto err = stop_chord::ungrab()) std::cerr << fill(texts::kShortcutUnregisterFailed, *err);
}

// ---- Quitting with work under way -------------------------------------------------------

// The question asked while it is open; a second quit request brings it forward.
GtkWidget* quit_question = nullptr;

// The language the tray speaks, read now: the preferences may have changed since start-up.
bool chinese_now(const DesktopHost& host) {
  auto preferences = read_object(host.preferences_path);
  auto config = read_object(host.config_dir / "config.json");
  for (const auto* file : {&preferences, &config})
    if (*file)
      if (const Json* v = json::get(**file, "language")) return v->is_string() && *v == "zh-CN";
  return false;
}

void on_quit_answer(GtkDialog* dialog, int response, gpointer data) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  quit_question = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) static_cast<DesktopHost*>(data)->shell->request_exit(0);
}

// ---- Start-up ---------------------------------------------------------------------------

// What the window says when the chat channels could not be set up over a readable database.
Json channels_notice(const Path& database, const std::string& detail) {
  Json out = Json::object();
  out["kind"] = "channels";
  out["database"] = "application";
  out["path"] = database.string();
  out["keptAs"] = nullptr;
  out["detail"] = detail;
  return out;
}

struct HostState {
  std::unique_ptr<DesktopHost> host;
  std::unique_ptr<window_layout::WindowSizeStore> sizes;
  window_layout::PreviewLayout preview;
};

std::optional<std::string> setup(shell::Shell& shell, HostState& state, tovira::platform::async::Runtime& executor,
                                 const StartOptions& options) {
  Path config_root = g_get_user_config_dir();
  Path home = g_get_home_dir();
  if (config_root.empty() || home.empty()) return std::string("no configuration or home directory");
  // The home directory is the user's and may be reached through links of their own; below
  // it, the application's data directories are never links.
  std::error_code canonical_error;
  if (Path canonical = std::filesystem::weakly_canonical(home, canonical_error); !canonical_error) home = canonical;
  Path config_dir = config_root / "tovira";

  shell::Window main = shell.create_window({"main", "Tovira", "index.html", 800, 600, true});
  state.sizes = std::make_unique<window_layout::WindowSizeStore>(config_dir / "window-size.json");
  if (auto restored = state.sizes->restore(main); !restored)
    std::cerr << fill(texts::kRestoreFailed, restored.error().message);
  auto updates = std::make_shared<updater::Updates>(config_dir / "release-notes.json");

  Path preferences_path = config_root / "com.tovira.desktop" / "desktop-preferences.json";
  Path data_home = home / ".tovira";
  if (auto r = tovira::platform::fs::create_private_dirs(home, ".tovira"); !r) return r.error().message;

  std::error_code ec;
  Path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ec.message();

  Path database = data_home / "tovira.db";
  const Path agent_home = config_dir / "agent-home";
  // A database that cannot be read is moved aside before anything opens it: the desktop
  // starts with a fresh one, and the window tells the user where the old one is kept.
  Json notices = Json::array();
  for (const auto& found : rt::set_aside_unreadable_databases(agent_home, database)) {
    std::cerr << rt::unreadable_line(found) << "\n";
    notices.push_back(rt::unreadable_json(found));
  }
  rt::Runtime runtime = rt::Runtime::create(agent_home, database)
                            .builder()
                            .with_code_worker(executable)
                            .with_user_input()
                            .with_skills(home, data_home)
                            .with_plugins(std::make_shared<const desktop_plugins::Store>(database))
                            .with_schedules(config_dir / "schedules.json")
                            .with_attachment_root(config_dir / "attachments" / "documents")
                            .with_executor(executor)
                            .with_mcp_config(config_dir / tovira_app_server::mcp::kFileName)
                            .with_copilot_cli(options.copilot_cli.value_or("copilot"));
  runtime.set_desktop(true);
  // The agent's browser: built-in windows, switched by the preferences below.
  auto browser = tovira_desktop::browser::DesktopBrowser::create(&shell);
  // The extension bridge's listener is the application's own: its browser never opens it.
  browser->refuse_loopback_port(17891);
  runtime = std::move(runtime).builder().with_browser(browser);
  // Computer use, where this session can have it; the desktop goes on without it otherwise.
  if (auto host = tovira_desktop::computer::Desktop::create())
    runtime = std::move(runtime).builder().with_computer(std::move(*host));
  else
    std::cerr << fill(tovira_desktop::computer::texts::kStartFailed, host.error().message);
  // The chat channels over the application database; an older database that cannot be
  // brought up to date leaves the desktop without channels rather than without a window.
  auto with_channels = std::move(runtime).builder().with_desktop_channels();
  runtime = std::move(with_channels.runtime);
  if (with_channels.failure) {
    std::cerr << *with_channels.failure << "\n";
    notices.push_back(channels_notice(database, with_channels.failure->message));
  }

  auto preferences = read_object(preferences_path);
  auto config = read_object(config_dir / "config.json");
  auto lookup = [&](std::string_view key) -> const Json* {
    if (preferences)
      if (const Json* v = json::get(*preferences, key)) return v;
    if (config)
      if (const Json* v = json::get(*config, key)) return v;
    return nullptr;
  };
  std::string policy = preferences && config ? desktop_policy(lookup("profile")) : "always";
  if (auto err = runtime.desktop_services().set_desktop_policy(policy)) return *err;
  const Json* roles = lookup("roles");
  runtime.desktop_services().set_desktop_roles(roles && valid_roles(*roles) ? std::optional<Json>(*roles)
                                                                            : std::nullopt);
  const Json* code_mode = lookup("codeMode");
  const Json* language = lookup("language");
  bool chinese = language && language->is_string() && *language == "zh-CN";
  runtime.desktop_services().set_desktop_chat_preferences(
      code_mode && code_mode->is_boolean() && code_mode->get<bool>(), !chinese);
  show_pages_in(chinese);

  auto host = std::make_unique<DesktopHost>(std::move(runtime));
  host->start_notices = std::move(notices);
  host->config_dir = config_dir;
  host->preferences_path = preferences_path;
  host->projects_root = home / "tovira";
  host->home = home;
  host->executor = &executor;
  host->shell = &shell;
  host->sizes = state.sizes.get();
  host->preview = &state.preview;
  host->updates = std::move(updates);
  host->update_settings =
      options.update_settings ? options.update_settings : std::make_shared<const updater::Settings>();
  if (preferences && config)
    host->sandbox_commands.store(
        sandbox_commands(effective_settings(settings_only(*config), settings_only(*preferences))));
  host->runtime.desktop_services().set_command_sandbox(host->sandbox_commands.load());
  host->shortcut_registered = install_stop_shortcut(*host);
  if (auto err = tray::install(*host, chinese)) std::cerr << fill(texts::kTrayFailed, *err);
  host->overlay_controls = std::make_shared<computer_overlay::Controls>();
  host->browser = browser;
  if (preferences && config)
    sync_builtin_browser(*host, effective_settings(settings_only(*config), settings_only(*preferences)));
  start_bridge(*host, executor, options, preferences && config ? &*config : nullptr,
               preferences && config ? &*preferences : nullptr);
  state.host = std::move(host);
  executor.spawn(schedules::poll_schedules(*state.host));
  executor.spawn(computer_overlay::run(*state.host));
  executor.spawn(channels::run_channels(*state.host));

  main.show();
  main.present();
  return std::nullopt;
}

// SIGTERM, SIGINT and SIGHUP quit the application the way the tray's quit item does:
// running turns are interrupted and store what they have before the process ends. The first
// one removes the handlers and puts the default actions back, so a second one, while the
// application is still winding down, ends the process at once. The handlers also go when the
// main loop ends by itself: the orderly end is under way then, and nothing would read them.
struct QuitOnSignals {
  shell::Shell* shell = nullptr;
  std::vector<guint> sources;
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

  void install(shell::Shell& s) {
    shell = &s;
    for (int sig : kSignals) sources.push_back(g_unix_signal_add(sig, &QuitOnSignals::on_signal, this));
  }
  void remove() {
    for (guint id : sources) g_source_remove(id);
    sources.clear();
  }
  static gboolean on_signal(gpointer data) {
    auto* self = static_cast<QuitOnSignals*>(data);
    self->remove();
    for (int sig : kSignals) std::signal(sig, SIG_DFL);
    self->shell->request_exit(0);
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void show_main_window(DesktopHost& host) {
  if (auto main = host.shell->window("main")) main->present();
}

void request_quit(DesktopHost& host) {
  // Nothing runs, or the quit is already under way: no question to ask.
  if (host.quitting.load() || host.runtime.turns().wait_idle(std::chrono::milliseconds(0))) {
    host.shell->request_exit(0);
    return;
  }
  if (quit_question) {
    gtk_window_present(GTK_WINDOW(quit_question));
    return;
  }
  bool zh = chinese_now(host);
  show_main_window(host);
  quit_question = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                         zh ? texts::kQuitBusyZh : texts::kQuitBusy);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(quit_question), "%s",
                                           zh ? texts::kQuitBusyDetailZh : texts::kQuitBusyDetail);
  gtk_dialog_add_buttons(GTK_DIALOG(quit_question), zh ? texts::kKeepRunningZh : texts::kKeepRunning,
                         GTK_RESPONSE_CANCEL, zh ? texts::kQuitAnywayZh : texts::kQuitAnyway, GTK_RESPONSE_ACCEPT,
                         nullptr);
  // Enter keeps the work running: quitting takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(quit_question), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(quit_question), "Tovira");
  gtk_window_set_keep_above(GTK_WINDOW(quit_question), TRUE);
  g_signal_connect(quit_question, "response", G_CALLBACK(on_quit_answer), &host);
  gtk_widget_show_all(quit_question);
  gtk_window_present(GTK_WINDOW(quit_question));
}

void quit_from_window(DesktopHost& host, bool confirmed, shell::Responder responder) {
  bool idle = host.quitting.load() || host.runtime.turns().wait_idle(std::chrono::milliseconds(0));
  if (!confirmed && !idle) {
    responder.resolve(Json::object({{"quitting", false}, {"running", true}}));
    return;
  }
  responder.resolve(Json::object({{"quitting", true}}));
  // The answer reaches the page before the windows go.
  shell::Shell* shell = host.shell;
  shell::Shell::timeout(0, [shell] { shell->request_exit(0); });
}

void exit_requested(DesktopHost& host) {
  if (host.sizes) host.sizes->flush();
  bool was = host.quitting.exchange(true);
  if (!was && host.shortcut_registered) unregister_stop_shortcut();
  host.runtime.turns().interrupt_all();
  command_runner::stop_all(*host.jobs);
  if (host.bridge) host.bridge->configure(std::nullopt);
  if (host.browser) host.browser->configure(false);
}

int run_desktop(int argc, char** argv, const StartOptions& options) {
  if (!display_available()) {
    std::cerr << texts::kNoDisplay << "\n";
    return 1;
  }
  // The Wayland backend cannot grab the stop chord; X11 (or XWayland) serves every window.
  gdk_set_allowed_backends("x11");
  shell::choose_frame_transport();
  tovira::platform::async::Runtime executor;
  HostState state;
  int status = 0;
  {
    shell::Shell shell(options.shell);
    shell.on_setup([&](shell::Shell& s) { return setup(s, state, executor, options); });
    shell.on_command([&](shell::Invocation inv, shell::Responder responder) {
      if (!state.host) {
        responder.reject("the desktop host is still starting");
        return true;
      }
      return handle_command(*state.host, std::move(inv), std::move(responder));
    });
    shell.on_window_event([&](const shell::Window& window, const shell::WindowEventInfo& info) {
      if (!state.host) return true;
      DesktopHost& host = *state.host;
      if (window.label() == computer_overlay::kLabel) {
        // Closing the overlay stops computer use; the overlay hides itself on the next ticks.
        if (info.kind != shell::WindowEvent::CloseRequested || host.quitting.load()) return true;
        auto main = host.shell->window("main");
        host.executor->spawn([&host, main]() -> tovira::platform::async::Task<void> {
          auto stop = [&host, main] { return apply_desktop_control_now(host, "stop", main); };
          co_await host.executor->spawn_blocking(std::move(stop));
        });
        return false;
      }
      if (window.label() != "main") return true;
      switch (info.kind) {
        case shell::WindowEvent::Resized:
          state.sizes->resized(window, info.width, info.height, state.preview);
          return true;
        case shell::WindowEvent::CloseRequested:
          state.sizes->flush();
          if (host.quitting.load()) return true;
          if (tray::shown(host)) {
            window.hide();
            return false;
          }
          // Nothing would bring a hidden window back: closing it quits. While turns run the
          // page asks first, in its own dialog, and quits through `desktop_quit`.
          if (host.runtime.turns().wait_idle(std::chrono::milliseconds(0)))
            host.shell->request_exit(0);
          else
            window.emit(kQuitQuestion, Json::object());
          return false;
        case shell::WindowEvent::Destroyed: computer_overlay::destroy(host); return true;
      }
      return true;
    });
    shell.on_exit_requested([&] {
      if (state.host) exit_requested(*state.host);
    });
    // The desktop's quit item for the application asks first, like the tray's, while turns run.
    shell.on_quit_action([&] {
      if (state.host)
        request_quit(*state.host);
      else
        shell.request_exit(0);
    });
    QuitOnSignals quit_on_signals;
    quit_on_signals.install(shell);
    status = shell.run(argc, argv);
    quit_on_signals.remove();
  }
  if (state.host) {
    // Interrupted turns get a bounded time to store what they have before the process ends.
    state.host->runtime.turns().interrupt_all();
    state.host->runtime.turns().wait_idle(std::chrono::seconds(10));
  }
  executor.shutdown();
  // Every store's log goes into its database file: a copy of the file alone then holds it all.
  tovira::platform::sqlite::close_stores();
  return status;
}

}  // namespace tovira_desktop
