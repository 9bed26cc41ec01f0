// The window check in a real window: once the main window shows anything but the
// application's own page, every command is refused; and without the test switch the main
// window cannot be navigated away at all.
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/host/texts.hpp"
#include "tests/desktop/window/fixture.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

using namespace desktop_window_test;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::Reply;

void expect_every_command_refused(WebDriverPage& page, const std::string& where) {
  const OrderedJson calls = OrderedJson::array({
      OrderedJson::array({"desktop_rpc", {{"method", "initialize"}, {"params", nullptr}}}),
      OrderedJson::array({"desktop_rpc", {{"method", "shutdown"}, {"params", nullptr}}}),
      OrderedJson::array({"desktop_preferences", OrderedJson::object()}),
      OrderedJson::array({"desktop_preferences", {{"patch", {{"profile", "bypass"}}}}}),
      OrderedJson::array({"desktop_computer_control", {{"action", "status"}}}),
      OrderedJson::array({"desktop_preview_layout", {{"open", true}}}),
      OrderedJson::array({"desktop_open_skills", OrderedJson::object()}),
      OrderedJson::array({"desktop_run_schedule", {{"id", "x"}}}),
      OrderedJson::array({"desktop_quit", {{"confirmed", true}}}),
      OrderedJson::array({"desktop_pick_directory", OrderedJson::object()}),
      OrderedJson::array({"desktop_stage_attachment", OrderedJson::object()}),
      OrderedJson::array({"desktop_memory_import", OrderedJson::object()}),
      OrderedJson::array({"desktop_workspace_git", {{"sessionId", "s"}, {"request", {{"kind", "status"}}}}}),
      OrderedJson::array({"desktop_workspace_open", {{"sessionId", "s"}, {"path", "a.md"}, {"reveal", false}}}),
      OrderedJson::array({"desktop_update", {{"action", "version"}}}),
      OrderedJson::array({"desktop_diagnostics", {{"action", "read"}}}),
      OrderedJson::array({"desktop_open_browser_extensions", {{"browserId", "chrome"}}}),
      OrderedJson::array({"desktop_rpc", {{"method", "provider/copilot/connect"}, {"params", {{"phase", "browser"}}}}}),
  });
  for (const auto& call : calls) {
    auto answer = page.invoke(call[0].get<std::string>(), call[1]);
    EXPECT_FALSE(answer.ok) << where << " " << call.dump();
    EXPECT_EQ(answer.error, tovira_desktop::texts::kBundledPagesOnly) << where << " " << call.dump();
  }
}

TEST(DesktopWindowCheck, AnotherOriginInTheMainWindowFailsEveryCommand) {
  Fixture f;
  LoopbackHttpServer site;
  site.route("GET", "/",
             [](const auto&) { return Reply::text(200, "<html><body>elsewhere</body></html>", "text/html"); });
  std::filesystem::path file = f.home.path() / "page.html";
  std::ofstream(file) << "<html><body>a local file</body></html>";

  auto page = f.desktop.drive({"--allow-foreign-navigation"});
  ASSERT_TRUE(page.invoke("desktop_rpc", {{"method", "initialize"}, {"params", OrderedJson::object()}}).ok);

  page.navigate(site.url("/"));
  ASSERT_EQ(page.url().rfind("http://127.0.0.1", 0), 0u);
  expect_every_command_refused(page, "http");

  page.navigate("file://" + file.string());
  ASSERT_EQ(page.url().rfind("file://", 0), 0u);
  expect_every_command_refused(page, "file");
  // The preferences file was never written by a refused patch.
  EXPECT_FALSE(std::filesystem::exists(f.home.path() / ".config" / "com.tovira.desktop" / "desktop-preferences.json"));
}

TEST(DesktopWindowCheck, TheMainWindowNeverLeavesTheApplicationOrigin) {
  Fixture f;
  LoopbackHttpServer site;
  site.route("GET", "/",
             [](const auto&) { return Reply::text(200, "<html><body>elsewhere</body></html>", "text/html"); });
  auto page = f.desktop.drive();
  page.set_page_load_timeout(std::chrono::milliseconds(3000));
  try {
    page.navigate(site.url("/"));
  } catch (const std::exception&) {
    // The driver may report the refused load; the address is what matters.
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(page.url(), "tovira://localhost/index.html");
  EXPECT_TRUE(page.invoke("desktop_rpc", {{"method", "initialize"}, {"params", OrderedJson::object()}}).ok);
  EXPECT_TRUE(site.requests().empty());
}

// The overlay's two commands answer only the overlay window: the main window is refused,
// even when it shows the overlay's page.
TEST(DesktopWindowCheck, TheOverlayCommandsRefuseTheMainWindow) {
  Fixture f;
  auto page = f.desktop.drive();
  ASSERT_TRUE(page.invoke("desktop_rpc", {{"method", "initialize"}, {"params", OrderedJson::object()}}).ok);
  auto expect_refused = [&](const std::string& where) {
    for (const auto& [command, args] : {std::pair{"desktop_overlay_status", OrderedJson::object()},
                                        std::pair{"desktop_overlay_control", OrderedJson{{"action", "stop"}}}}) {
      auto answer = page.invoke(command, args);
      EXPECT_FALSE(answer.ok) << where << " " << command;
      EXPECT_EQ(answer.error, tovira_desktop::texts::kOverlayOnly) << where << " " << command;
    }
  };
  expect_refused("main page");
  page.navigate("tovira://localhost/overlay.html");
  ASSERT_EQ(page.url(), "tovira://localhost/overlay.html");
  expect_refused("overlay page in the main window");
}

}  // namespace
