// The built-in browser follows the desktop preferences: on exactly when `browser` is the
// boolean true and the back end is not the extension.
#include <gtest/gtest.h>

#include "desktop/browser/desktop.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/preferences.hpp"
#include "tests/support/temp_home.hpp"

namespace {

TEST(BrowserSync, PreferencesSwitchTheBuiltInBrowser) {
  tovira::testing::TempHome home;
  tovira_desktop::DesktopHost host{
      tovira_app_server::runtime::Runtime::create(home.path() / "agent-home", std::nullopt)};
  host.config_dir = home.path() / "config" / "tovira";
  host.preferences_path = home.path() / "config" / "com.tovira.desktop" / "desktop-preferences.json";
  host.browser = tovira_desktop::browser::DesktopBrowser::create(nullptr);
  const std::pair<const char*, bool> cases[] = {
      {R"({"browser":true})", true},
      {R"({"browser":true,"browserBackend":"extension"})", false},
      {R"({"browserBackend":"builtin"})", true},
      {R"({"browser":false})", false},
      {R"({"browser":true})", true},
  };
  for (const auto& [patch, on] : cases) {
    auto r = tovira_desktop::desktop_preferences(host, tovira::platform::json::Json::parse(patch));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(host.browser->enabled(), on) << patch;
  }
  // A text "true" is not the switch turned on: the preferences refuse it and nothing changes.
  EXPECT_FALSE(tovira_desktop::desktop_preferences(host, tovira::platform::json::Json::parse(R"({"browser":"true"})")));
  EXPECT_TRUE(host.browser->enabled());
}

}  // namespace
