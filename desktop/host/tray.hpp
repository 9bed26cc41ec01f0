// The tray icon with its two items (open the window, quit), and whether a tray shows it: the
// window's close only hides the window where a tray can bring it back.
#pragma once

#include <optional>
#include <string>

namespace tovira_desktop {

struct DesktopHost;

namespace tray {

// Installs the icon and its menu in the language given; an error text when it cannot be made.
// GTK thread only.
std::optional<std::string> install(DesktopHost& host, bool chinese);
// Whether a tray shows the icon now: a status-notifier host took it, or an XEmbed system tray
// is there for the indicator's fallback icon. GTK thread only.
bool shown(const DesktopHost& host);

}  // namespace tray
}  // namespace tovira_desktop
