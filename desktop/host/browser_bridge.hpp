// Browser control settings and the page's view of the companion-extension bridge: applying
// `browser`, `browserBackend` and `browserPairToken` to the bridge (a token is made and
// saved when one is needed), the `desktop_browser_bridge` command (status, repair, reveal,
// and the user's answer to a pairing code), and the task that forwards every status change
// to the main window as "tovira://browser-bridge".
//
// The token lives only in desktop-preferences.json, which is always written owner-only
// (0600) in a 0700 directory, and is never printed or logged.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_desktop {

struct DesktopHost;
struct StartOptions;

// Applies the settings read from `preferences` when present there, else from `config`.
// Writes `preferences` to the host's preferences file when `save` is set or a token was made.
tovira::platform::Result<void> sync_browser(DesktopHost& host, const tovira::platform::json::Json& config,
                                            tovira::platform::json::Json& preferences, bool save);

// The unpacked companion extension shipped with the application, when there is one.
std::optional<std::filesystem::path> browser_extension_path();
// The bridge status with the installation help the page shows beside it.
tovira::platform::json::Json extension_view(const DesktopHost& host, tovira::platform::json::Json status);

// The command body (window check done by the caller). `code` is the pairing code the page
// showed, for "confirm" and "reject".
tovira::platform::Result<tovira::platform::json::Json> desktop_browser_bridge(DesktopHost& host,
                                                                              const std::string& action,
                                                                              const std::optional<std::string>& code);

// Start-up: creates the bridge, starts its listener and the status forwarder, and applies
// the settings when both settings files could be read (`config` and `preferences` set).
void start_bridge(DesktopHost& host, tovira::platform::async::Runtime& executor, const StartOptions& options,
                  const tovira::platform::json::Json* config, const tovira::platform::json::Json* preferences);

// Forwards every later status of the bridge to the main window; runs for the host's life.
tovira::platform::async::Task<void> forward_bridge_status(DesktopHost& host);

}  // namespace tovira_desktop
