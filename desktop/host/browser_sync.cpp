#include "desktop/browser/desktop.hpp"
#include "desktop/host/host.hpp"

namespace tovira_desktop {

void sync_builtin_browser(DesktopHost& host, const Json& effective) {
  if (!host.browser) return;
  const Json* on = tovira::platform::json::get(effective, "browser");
  auto backend = tovira::platform::json::get_str(effective, "browserBackend");
  bool control = on && on->is_boolean() && on->get<bool>();
  host.browser->configure(control && backend != std::optional<std::string_view>("extension"));
}

}  // namespace tovira_desktop
