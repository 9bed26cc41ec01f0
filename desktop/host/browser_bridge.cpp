#include "desktop/host/browser_bridge.hpp"

#include <unistd.h>

#include <iostream>

#include "desktop/browser/desktop.hpp"
#include "desktop/browser/extension/bridge.hpp"
#include "desktop/browser/extension/sessions.hpp"
#include "desktop/browser/page_control.hpp"
#include "desktop/browser/requests.hpp"
#include "desktop/browser_install/browser_install.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/preferences.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop {

namespace json = tovira::platform::json;
namespace extension = browser::extension;
using tovira::platform::Result;

namespace {

const Json* setting(const Json& config, const Json& preferences, std::string_view key) {
  if (const Json* v = json::get(preferences, key)) return v;
  return json::get(config, key);
}

bool has_manifest(const Path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "manifest.json", ec);
}

}  // namespace

Result<void> sync_browser(DesktopHost& host, const Json& config, Json& preferences, bool save) {
  const Json* control = setting(config, preferences, "browser");
  const Json* backend = setting(config, preferences, "browserBackend");
  bool on = control && control->is_boolean() && control->get<bool>();
  bool extension_backend = backend && backend->is_string() && *backend == "extension";
  std::optional<std::string> token;
  if (on && extension_backend) {
    const Json* stored = setting(config, preferences, "browserPairToken");
    if (stored && stored->is_string() && extension::usable_token(stored->get_ref<const std::string&>())) {
      token = stored->get<std::string>();
    } else {
      auto made = extension::new_token();
      if (!made) return std::unexpected(made.error());
      token = *made;
      preferences["browserPairToken"] = *made;
      save = true;
    }
  }
  if (save)
    if (auto written = write_preferences(host.preferences_path, preferences); !written)
      return std::unexpected(written.error());
  if (host.bridge) host.bridge->configure(on && extension_backend ? token : std::nullopt);
  // The built-in browser windows are switched by the desktop browser, which holds the
  // other back end; it reads the same two settings.
  return {};
}

std::optional<Path> browser_extension_path() {
  // Installed beside the executable, else the source tree of a development build.
  std::error_code ec;
  Path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    Path installed = executable.parent_path() / "browser-extension";
    if (has_manifest(installed)) return installed;
  }
#ifdef TOVIRA_EXTENSION_SOURCE_DIR
  Path source = std::filesystem::canonical(TOVIRA_EXTENSION_SOURCE_DIR, ec);
  if (!ec && has_manifest(source)) return source;
#endif
  return std::nullopt;
}

Json extension_view(const DesktopHost& host, Json status) {
  status["extensionManualSetup"] = true;
  status["browsers"] = browser_install::installed(host.home.empty() ? std::nullopt : std::optional<Path>(host.home));
  auto dir = browser_extension_path();
  std::string text = dir ? dir->string() : std::string();
  status["extensionDir"] = tovira::platform::text::valid_utf8(text) ? text : std::string();
  return status;
}

Result<Json> desktop_browser_bridge(DesktopHost& host, const std::string& action,
                                    const std::optional<std::string>& code) {
  if (!host.bridge) return std::unexpected(std::string(texts::kBadBridgeAction));
  if (action == "status") return extension_view(host, host.bridge->current_status());
  if (action == "confirm" || action == "reject") {
    // The page shows the code the extension shows; the user's answer names it, so an answer
    // to a pairing that has since been replaced approves nothing.
    auto decided = host.bridge->decide_pairing(code.value_or(""), action == "confirm");
    if (!decided) return std::unexpected(decided.error());
    return extension_view(host, host.bridge->current_status());
  }
  if (action == "repair") {
    std::lock_guard lock(host.settings_lock);
    auto config = read_object(host.config_dir / "config.json");
    if (!config) return std::unexpected(config.error());
    auto stored = read_object(host.preferences_path);
    if (!stored) return std::unexpected(stored.error());
    Json preferences = settings_only(*stored);
    auto token = extension::new_token();
    if (!token) return std::unexpected(token.error());
    preferences["browserPairToken"] = *token;
    if (auto synced = sync_browser(host, settings_only(*config), preferences, true); !synced)
      return std::unexpected(synced.error());
    // The new token stays in the owner-only preferences file; the extension receives it
    // only through a pairing the user confirms.
    return extension_view(host, host.bridge->current_status());
  }
  if (action == "reveal") {
    auto dir = browser_extension_path();
    if (!dir) return std::unexpected(std::string(texts::kNoExtensionDir));
    if (shell::Shell::open_uri(dir->string())) return std::unexpected(std::string(texts::kExtensionDirFailed));
    return Json(nullptr);
  }
  return std::unexpected(std::string(texts::kBadBridgeAction));
}

void start_bridge(DesktopHost& host, tovira::platform::async::Runtime& executor, const StartOptions& options,
                  const Json* config, const Json* preferences) {
  extension::BridgeConfig bridge_config;
  if (options.bridge_port) bridge_config.port = *options.bridge_port;
  if (options.extension_id) bridge_config.extension_id = *options.extension_id;
  host.bridge = extension::Bridge::create(std::move(bridge_config));
  executor.spawn([bridge = host.bridge, &executor]() { return bridge->run(executor); });
  executor.spawn(forward_bridge_status(host));
  // The desktop browser sends every action to the extension's sessions while the bridge is on.
  if (host.browser) {
    auto sessions = extension::sessions::Sessions::create(host.bridge, executor);
    extension::sessions::PageScript script;
    script.script = browser::kPageControlScript;
    script.format_snapshot = [](Json result, const tovira::platform::url::Url& address) {
      return browser::format_snapshot(std::move(result), address);
    };
    script.element_request = [](std::uint64_t index, const tovira_app_server::browser::ElementAction& action,
                                bool more) { return browser::element_request(index, action, more); };
    script.condition_request = [](const tovira_app_server::browser::workflow::Condition& condition) {
      return browser::condition_request(condition);
    };
    script.verification_result = [](std::optional<std::string> matched, const std::string& snapshot) {
      return browser::verification_result(std::move(matched), snapshot);
    };
    sessions->set_page_script(std::move(script));
    host.browser->set_extension(std::move(sessions));
  }
  if (!config || !preferences) return;
  Json settings = settings_only(*preferences);
  if (auto synced = sync_browser(host, settings_only(*config), settings, false); !synced)
    std::cerr << synced.error() << "\n";
}

tovira::platform::async::Task<void> forward_bridge_status(DesktopHost& host) {
  auto bridge = host.bridge;
  if (!bridge) co_return;
  auto statuses = bridge->status();
  for (;;) {
    bool more = co_await statuses.changed();
    if (!more) co_return;
    // After the exit request the shell is going away; nothing is shown any more.
    if (host.quitting.load()) co_return;
    Json status = extension_view(host, statuses.borrow_and_mark());
    shell::Shell::run_on_main([&host, status = std::move(status)] {
      if (host.quitting.load()) return;
      if (auto main = host.shell->window("main")) main->emit("tovira://browser-bridge", status);
    });
  }
}

}  // namespace tovira_desktop
