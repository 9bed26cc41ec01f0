// Browser control settings reaching the extension bridge, the token's storage, and the
// page's bridge command; the token's private file and the pairing answers are tried as an
// ordinary user too when the tests run as root.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/browser/extension/bridge.hpp"
#include "desktop/browser/extension_texts.hpp"
#include "desktop/host/browser_bridge.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/preferences.hpp"
#include "desktop/host/texts.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using tovira_desktop::Json;
namespace ext = tovira_desktop::browser::extension;

// Fixture for one desktop host whose files all lie under its own temporary home. `home` is
// declared before `host` because the host's initializer already uses its path, and because members
// are destroyed in reverse order, so the directory object outlives the host.
struct Host {
  tovira::testing::TempHome home;
  tovira_desktop::DesktopHost host{
      tovira_app_server::runtime::Runtime::create(home.path() / "agent-home", std::nullopt)};
  Host() {
    host.config_dir = home.path() / "config" / "tovira";
    host.preferences_path = home.path() / "config" / "com.tovira.desktop" / "desktop-preferences.json";
    host.home = home.path();
    ext::BridgeConfig config;
    config.port = 0;
    host.bridge = ext::Bridge::create(config);
  }
  // Writes raw text past the preferences code, so a test can plant values that a patch would not
  // get through. The stream is a temporary: it is flushed and closed when the statement ends,
  // before anything reads the file.
  void store(const std::filesystem::path& path, const char* text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Reads the file again on each call, so it shows what was saved rather than what the host holds
  // in memory. The result is dereferenced unchecked, so the file must already hold a JSON object.
  Json stored() { return *tovira_desktop::read_object(host.preferences_path); }
  // A null `patch` becomes an empty optional, which makes the call a plain read; any other text is
  // parsed and applied as a change.
  tovira::platform::Result<Json> preferences(const char* patch) {
    std::optional<Json> p;
    if (patch) p = Json::parse(patch);
    return tovira_desktop::desktop_preferences(host, p);
  }
};

TEST(BrowserSettings, ExtensionBackendMakesAPrivateTokenAndSwitchesTheBridgeOn) {
  // The host is built inside the callback, so each run creates its own home and files as the user
  // it runs under.
  tovira::testing::as_each_user([] {
    Host h;
    auto r = h.preferences(R"({"browser":true,"browserBackend":"extension"})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->contains("browserPairToken")) << r->dump();
    auto token = h.stored().value("browserPairToken", std::string());
    EXPECT_EQ(token.size(), 48u);
    EXPECT_TRUE(ext::usable_token(token));
    // `settings()` is an optional, so this one comparison checks both that the bridge is on and
    // that it holds the stored token.
    EXPECT_EQ(h.host.bridge->settings(), token);
    struct stat st {};
    ASSERT_EQ(::stat(h.host.preferences_path.c_str(), &st), 0);
    // The mask drops the file type bits from `st_mode`, leaving the permissions: read and write
    // for the owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A later read keeps the token, and never answers it.
    auto again = h.preferences(nullptr);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->contains("browserPairToken"));
    EXPECT_EQ(h.host.bridge->settings(), token);
    // Back to the built-in windows: the bridge is off, the token stays stored.
    ASSERT_TRUE(h.preferences(R"({"browserBackend":"builtin"})"));
    EXPECT_EQ(h.host.bridge->settings(), std::nullopt);
    EXPECT_EQ(h.stored().value("browserPairToken", std::string()), token);
  });
}

TEST(BrowserSettings, UnusableTokensAreReplacedAndSavedUnasked) {
  struct Case {
    const char* name;
    const char* token;
  };
  // Each token fails for one reason: the first has 23 allowed letters, the second is 28 characters
  // long but contains a dot, and the null one is written below as the bare number 7.
  for (auto c : {Case{"23 characters", "abcdefghijklmnopqrstuvw"}, Case{"a dot", "abcdefghijklmnopqrstuvwxyz.0"},
                 Case{"not text", nullptr}}) {
    Host h;
    std::string prefs = std::string(R"({"browser":true,"browserBackend":"extension","browserPairToken":)") +
                        (c.token ? "\"" + std::string(c.token) + "\"" : std::string("7")) + "}";
    h.store(h.host.preferences_path, prefs.c_str());
    // No patch is sent, so the read itself has to replace the token and save the new one.
    ASSERT_TRUE(h.preferences(nullptr)) << c.name;
    auto token = h.stored().value("browserPairToken", std::string());
    EXPECT_TRUE(ext::usable_token(token)) << c.name;
    EXPECT_EQ(h.host.bridge->settings(), token) << c.name;
  }
  // The counterpart: a usable token of 30 letters must survive the same read unchanged.
  Host kept;
  std::string good(30, 'a');
  kept.store(kept.host.preferences_path,
             (R"({"browser":true,"browserBackend":"extension","browserPairToken":")" + good + "\"}").c_str());
  ASSERT_TRUE(kept.preferences(nullptr));
  EXPECT_EQ(kept.host.bridge->settings(), good);
}

TEST(BrowserSettings, ControlIsOnOnlyForTheBooleanAndPreferencesShadowConfig) {
  struct Case {
    const char* name;
    const char* config;
    const char* preferences;
    bool on;
  };
  // An empty object leaves the key absent, so the config value shows through. A null is present,
  // so it hides the config's true and, not being a boolean, leaves control off.
  for (auto c : {Case{"text true", "{}", R"({"browser":"true","browserBackend":"extension"})", false},
                 Case{"no backend", "{}", R"({"browser":true})", false},
                 Case{"from config", R"({"browser":true,"browserBackend":"extension"})", "{}", true},
                 Case{"shadowed by an unusable value", R"({"browser":true,"browserBackend":"extension"})",
                      R"({"browser":null})", false}}) {
    Host h;
    h.store(h.host.config_dir / "config.json", c.config);
    h.store(h.host.preferences_path, c.preferences);
    ASSERT_TRUE(h.preferences(nullptr)) << c.name;
    EXPECT_EQ(h.host.bridge->settings().has_value(), c.on) << c.name;
  }
}

TEST(BrowserBridgeCommand, StatusRepairAndPairingAnswers) {
  tovira::testing::as_each_user([] {
    Host h;
    // Asked before any preference is set, so the bridge is still off and `listening` must be
    // false.
    auto status = tovira_desktop::desktop_browser_bridge(h.host, "status", std::nullopt);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["extensionManualSetup"], true);
    EXPECT_TRUE((*status)["browsers"].is_array());
    std::string dir = (*status)["extensionDir"];
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(dir) / "manifest.json"));
    EXPECT_EQ((*status)["listening"], false);

    ASSERT_TRUE(h.preferences(R"({"browser":true,"browserBackend":"extension"})"));
    auto before = h.host.bridge->settings();
    auto repaired = tovira_desktop::desktop_browser_bridge(h.host, "repair", std::nullopt);
    ASSERT_TRUE(repaired) << repaired.error();
    // Taken from disk after the repair, so the checks below cover both the saved token and the one
    // the running bridge uses.
    auto after = h.stored().value("browserPairToken", std::string());
    EXPECT_NE(before, after);
    EXPECT_EQ(h.host.bridge->settings(), after);
    // Searching the whole serialized answer catches the token under any key and at any depth.
    EXPECT_EQ(repaired->dump().find(after), std::string::npos) << "the token is never handed to the page";

    // No pairing has been started here, so a code has nothing to confirm.
    auto confirm = tovira_desktop::desktop_browser_bridge(h.host, "confirm", std::string("1234"));
    ASSERT_FALSE(confirm);
    EXPECT_EQ(confirm.error(), ext::texts::kNoPairing);
    // Action names are case-sensitive: "status" worked above, "Status" is refused.
    auto bad = tovira_desktop::desktop_browser_bridge(h.host, "Status", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), tovira_desktop::texts::kBadBridgeAction);
  });
}

}  // namespace
