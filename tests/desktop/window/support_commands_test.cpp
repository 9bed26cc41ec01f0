// The update, diagnostics and extension-page commands from the real page, with the
// release feeds on a loopback server.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "agent_server/runtime/texts.hpp"
#include "desktop/browser_install/texts.hpp"
#include "desktop/diagnostics/texts.hpp"
#include "desktop/updater/texts.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/crypto/crypto.hpp"
#include "tests/desktop/window/fixture.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

using namespace desktop_window_test;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;
namespace up = tovira_desktop::updater;

TEST(DesktopSupportCommands, UpdateActionsReachTheReleaseServer) {
  Fixture f;
  LoopbackHttpServer releases;
  std::string base = releases.base_url();
  std::string name = up::package_names("9.9.9", {"linux-x64.deb", "linux-x64.AppImage"})[0];
  OrderedJson asset = {{"name", name},
                       {"digest", "sha256:" + tovira::platform::crypto::sha256_hex("pkg")},
                       {"size", 3},
                       {"browser_download_url", base + "/nadrel17/tovira/releases/download/v9.9.9/" + name}};
  OrderedJson gh = {{"tag_name", "v9.9.9"}, {"draft", false}, {"prerelease", false}, {"assets", {asset}}};
  releases.route("GET", "/repos/nadrel17/tovira/releases/latest",
                 [gh](const RecordedRequest&) { return Reply::json(200, gh.dump()); });
  auto page = f.desktop.drive({"--release-server=" + base});

  auto version = page.invoke("desktop_update", {{"action", "version"}});
  ASSERT_TRUE(version.ok) << version.error;
  EXPECT_EQ(version.value, up::current_version());
  auto check = page.invoke("desktop_update", {{"action", "check"}});
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.value["latest"], "9.9.9");
  EXPECT_EQ(check.value["hasUpdate"], true);
  EXPECT_EQ(check.value["installLabel"], up::texts::kInstallLabel);
  EXPECT_EQ(page.invoke("desktop_update", {{"action", "Check"}}).error, up::texts::kUnknownAction);
  auto releases_answer = page.invoke("desktop_update", {{"action", "releases"}});
  ASSERT_TRUE(releases_answer.ok);
  EXPECT_EQ(releases_answer.value["status"], "unavailable");
  EXPECT_FALSE(page.invoke("desktop_update", OrderedJson::object()).ok);
}

TEST(DesktopSupportCommands, DiagnosticsAndExtensionPages) {
  Fixture f;
  auto config = f.home.path() / ".config" / "tovira";
  std::filesystem::create_directories(config);
  std::ofstream(config / "config.json") << R"({"providerId":3,"profile":"always","apiKey":"sk-never-shown"})";
  auto prefs = f.home.path() / ".config" / "com.tovira.desktop";
  std::filesystem::create_directories(prefs);
  std::ofstream(prefs / "desktop-preferences.json") << R"({"providerId":7})";
  auto page = f.desktop.drive();

  auto read = page.invoke("desktop_diagnostics", {{"action", "read"}});
  ASSERT_TRUE(read.ok) << read.error;
  std::string report = read.value.get<std::string>();
  EXPECT_NE(report.find("Provider: #7\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Approval policy: always\n"), std::string::npos);
  EXPECT_EQ(report.find("sk-never-shown"), std::string::npos);
  // Provider 7 does not exist: the check stops before any request.
  auto network = page.invoke("desktop_diagnostics", {{"action", "network"}});
  ASSERT_TRUE(network.ok) << network.error;
  EXPECT_EQ(network.value, tovira_desktop::diagnostics::texts::kNoResolve);
  EXPECT_EQ(page.invoke("desktop_diagnostics", {{"action", "Read"}}).error,
            tovira_desktop::diagnostics::texts::kBadAction);

  namespace bt = tovira_desktop::browser_install::texts;
  EXPECT_EQ(page.invoke("desktop_open_browser_extensions", {{"browserId", "arc"}}).error, bt::kNotFound);
  EXPECT_EQ(page.invoke("desktop_open_browser_extensions", {{"browserId", "Chrome"}}).error, bt::kUnsupported);

  // A broken preferences file is the reader's refusal.
  std::ofstream(prefs / "desktop-preferences.json") << "[1]";
  auto broken = page.invoke("desktop_diagnostics", {{"action", "read"}});
  EXPECT_FALSE(broken.ok);
}

TEST(DesktopSupportCommands, CopilotSignInIsAnsweredByTheBridge) {
  Fixture f;
  auto state = f.home.path() / "cli";
  std::filesystem::create_directories(state);
  std::ofstream(state / "scenario.json") << R"({"login":"octocat","models":["gpt-4.1"]})";
  auto program = f.home.path() / "copilot";
  std::ofstream(program) << "#!/bin/sh\nexec python3 " TOVIRA_SOURCE_DIR "/tests/support/fake_copilot_cli.py '"
                         << state.string() << "' \"$@\"\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto page = f.desktop.drive({"--copilot-cli=" + program.string()});
  auto connect = [&](OrderedJson params) {
    return page.invoke("desktop_rpc", {{"method", "provider/copilot/connect"}, {"params", params}});
  };
  std::string attempt = tovira::platform::crypto::uuid_v4_hyphenated();
  auto begun = connect({{"phase", "begin"}, {"attempt", attempt}});
  ASSERT_TRUE(begun.ok) << begun.error;
  EXPECT_EQ(begun.value.dump(), R"({"deviceCode":"ABCD-1234"})");  // no JSON-RPC envelope
  auto finished = connect({{"phase", "finish"}, {"attempt", attempt}});
  ASSERT_TRUE(finished.ok) << finished.error;
  EXPECT_EQ(finished.value["provider"]["type"], "github-copilot");
  EXPECT_EQ(finished.value["provider"]["name"], "GitHub Copilot · octocat");
  EXPECT_EQ(connect({{"phase", "begin"}}).error, tovira_app_server::runtime::texts::kCopilotBadRequest);
  auto cancelled = connect({{"phase", "cancel"}, {"attempt", attempt}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
}

// The save dialog is the native chooser of this desktop: the test closes it with a key.
TEST(DesktopSupportCommands, DiagnosticsExportCancelledInTheSaveDialogAnswersNull) {
  Fixture f;
  auto page = f.desktop.drive();
  // The chooser takes the focus from the main window when it opens.
  auto dialog_up = [&] {
    for (int i = 0; i < 100; ++i) {
      std::string active = f.desktop.run("xdotool getactivewindow getwindowname 2>/dev/null");
      if (!active.empty() && active != "Tovira\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  auto cancelled = std::async(std::launch::async, [&] {
    return page.invoke("desktop_diagnostics", {{"action", "export"}});
  });
  ASSERT_TRUE(dialog_up());
  f.desktop.run("xdotool key Escape");
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto none = cancelled.get();
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_TRUE(none.value.is_null());

  // Writing the chosen file is the archive writer's, tested on its own.
  EXPECT_FALSE(std::filesystem::exists(f.home.path() / ("Tovira-diagnostics-" + up::current_version() + ".zip")));
}

}  // namespace
