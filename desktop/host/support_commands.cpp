// Update, diagnostics and extension-page commands: each hands its work to the blocking
// pool and answers from there.
#include "desktop/host/support_commands.hpp"

#include <glib.h>

#include <thread>

#include "desktop/browser/extension/bridge.hpp"
#include "desktop/browser_install/browser_install.hpp"
#include "desktop/browser_install/texts.hpp"
#include "desktop/diagnostics/diagnostics.hpp"
#include "desktop/diagnostics/texts.hpp"
#include "desktop/host/preferences.hpp"
#include "desktop/host/pool.hpp"
#include "desktop/host/texts.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_desktop {

using tovira::platform::Result;

void desktop_update(DesktopHost& host, const shell::Window& window, std::string action, shell::Responder responder) {
  auto updates = host.updates;
  auto settings = host.update_settings;
  if (!updates || !settings) {
    responder.reject(texts::kJobLost);
    return;
  }
  // A download may take many minutes: every update action gets a thread of its own rather
  // than one of the few threads of the blocking pool.
  auto work = [updates, settings, window, action]() -> Result<Json> {
    updater::Context context;
    context.settings = *settings;
    context.current = updater::current_version();
    context.cache_dir = []() -> Result<Path> {
      const char* dir = g_get_user_cache_dir();
      if (!dir || !*dir) return std::unexpected(std::string("the application cache directory is unknown"));
      return Path(dir) / "com.tovira.desktop";
    };
    context.emit = [window](const Json& payload) { window.emit("tovira://update-progress", payload); };
    context.reveal = [](const Path& path) { return shell::Shell::reveal(path.string()); };
    context.now_ms = [] {
      auto now = tovira::platform::time::system_clock().now_ms();
      return now < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(now);
    };
    return updater::run_action(*updates, context, action);
  };
  std::thread([work = std::move(work), responder] {
    try {
      auto result = work();
      if (result)
        responder.resolve(*result);
      else
        responder.reject(result.error().message);
    } catch (const std::exception&) {
      responder.reject(texts::kJobLost);
    }
  }).detach();
}

// The report counts the extension as connected while the bridge has a selected peer.
bool extension_connected(const DesktopHost& host) {
  return host.bridge && host.bridge->current_status().value("browser", std::string()) != "";
}

Result<Json> diagnostic_settings(DesktopHost& host) {
  // Held only for the two reads, so it never waits on the network or a dialog.
  std::lock_guard lock(host.settings_lock);
  auto config = read_object(host.config_dir / "config.json");
  if (!config) return std::unexpected(config.error());
  auto preferences = read_object(host.preferences_path);
  if (!preferences) return std::unexpected(preferences.error());
  for (auto& [key, value] : preferences->items()) (*config)[key] = value;
  return std::move(*config);
}

void desktop_diagnostics(DesktopHost& host, std::string action, shell::Responder responder) {
  namespace dt = diagnostics::texts;
  auto database = host.runtime.database();
  if (action == "export") {
    // The report is built on the pool, the dialog runs on the window's thread, and the
    // archive is written on the pool again.
    host.executor->spawn([&host, responder]() -> tovira::platform::async::Task<void> {
      Result<std::string> report = std::unexpected(std::string(texts::kJobLost));
      try {
        auto build = [&host]() -> Result<std::string> {
          auto settings = diagnostic_settings(host);
          if (!settings) return std::unexpected(settings.error());
          return diagnostics::report(updater::current_version(), *settings, extension_connected(host));
        };
        report = co_await host.executor->spawn_blocking(std::move(build));
      } catch (const std::exception&) {
      }
      if (!report) {
        responder.reject(report.error().message);
        co_return;
      }
      std::string name = tovira::platform::text::fill(dt::kFileName, updater::current_version());
      shell::Shell::run_on_main([&host, responder, name, text = std::move(*report)] {
        shell::Shell::save_file(
            dt::kFilterName, {"zip"}, name,
            [&host, responder, text](std::optional<std::string> path, std::optional<std::string> error) {
              if (error) return responder.reject(*error);
              if (!path) return responder.resolve(nullptr);
              answer_on_pool(
                  host, responder,
                  [target = *path, text]() -> Result<Json> {
                    auto written = diagnostics::archive(target, text);
                    if (!written) return std::unexpected(written.error());
                    return Json(tovira::platform::text::lossy_utf8(target));
                  },
                  texts::kJobLost);
            });
      });
    });
    return;
  }
  answer_on_pool(
      host, responder,
      [&host, action, database]() -> Result<Json> {
        auto settings = diagnostic_settings(host);
        if (!settings) return std::unexpected(settings.error());
        if (action == "network") return Json(diagnostics::network_check(database, *settings));
        std::string report = diagnostics::report(updater::current_version(), *settings, extension_connected(host));
        if (action == "read") return Json(report);
        return std::unexpected(std::string(dt::kBadAction));
      },
      texts::kJobLost);
}

void desktop_open_browser_extensions(DesktopHost& host, std::string browser_id, shell::Responder responder) {
  std::optional<Path> home;
  if (!host.home.empty()) home = host.home;
  answer_on_pool(
      host, responder,
      [browser_id, home]() -> Result<Json> {
        auto opened = browser_install::open_extensions(browser_id, home);
        if (!opened) return std::unexpected(opened.error());
        return Json(nullptr);
      },
      browser_install::texts::kOpenFailed);
}

}  // namespace tovira_desktop
