// The commands for the application version, support and the browser extension's
// installation: `desktop_update`, `desktop_diagnostics` and
// `desktop_open_browser_extensions`. Each runs as a task; file, network and dialog work
// never blocks the window's thread. The window check is the caller's.
#pragma once

#include <string>

#include "desktop/host/host.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop {

void desktop_update(DesktopHost& host, const shell::Window& window, std::string action, shell::Responder responder);
void desktop_diagnostics(DesktopHost& host, std::string action, shell::Responder responder);
void desktop_open_browser_extensions(DesktopHost& host, std::string browser_id, shell::Responder responder);

// The effective diagnostic settings: config.json with every preferences member laid over it.
tovira::platform::Result<Json> diagnostic_settings(DesktopHost& host);

}  // namespace tovira_desktop
