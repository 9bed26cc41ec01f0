// Quitting from the window itself, with real input: Ctrl+Q from the keyboard and the rail's
// Quit entry clicked with the pointer. Nothing running, the application ends at once; while a
// turn runs, the page's own question comes first, and Esc keeps everything running.
#include <signal.h>

#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

// The application process the driver started for this desktop (WebKit's own processes aside).
pid_t application_pid(tovira::testing::Desktop& desktop) {
  std::string pid = desktop.run("pgrep -g " + std::to_string(desktop.driver_pid()) + " -x tovira-automati | head -1");
  return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
}

bool ends(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(QuitWindow, CtrlQQuitsAtOnceWhileNothingRuns) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  // A fresh home shows the first service's form; the keys go to its first field.
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && $('.onboard form.form input')", 20s));
  pid_t app = application_pid(desktop);
  ASSERT_GT(app, 0);
  run(page, "$('.onboard form.form input').focus(); return true;");
  desktop.key("ctrl+q");
  EXPECT_TRUE(ends(app, 20s));
}

TEST(QuitWindow, WhileATurnRunsCtrlQAndTheRailsQuitAskFirst) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  // The answer stops after its first piece: the turn runs until the application ends.
  std::string body = chat_stream({"partial ", "answer"});
  ScriptedReply stall = ScriptedReply::sse(body);
  stall.stall_after = body.find("\n\n") + 2;
  models.push(stall);
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "hello");
  ASSERT_TRUE(models.wait_for_calls(1, 30s));
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentRunning.value", 20s));
  pid_t app = application_pid(desktop);
  ASSERT_GT(app, 0);
  const std::string asked =
      "$('.confirm-dialog #confirm-dialog-text')?.textContent.startsWith('A task is still running')"
      " && document.activeElement.textContent === 'Cancel'";

  run(page, "$('#composer-text').focus(); return true;");
  desktop.key("ctrl+q");
  ASSERT_TRUE(wait_true(page, asked, 15s)) << run(page, "return document.body.innerText;").dump();
  screenshot(desktop, "quit-question");
  desktop.key("Escape");
  ASSERT_TRUE(wait_true(page, "!$('.confirm-dialog')", 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(ends(app, 0s));
  EXPECT_TRUE(run(page, "return !!window.__toviraApp.currentRunning.value;").get<bool>());

  ASSERT_NO_FATAL_FAILURE(pointer_click(desktop, page, "$('.rail button[aria-label=\"Quit Tovira\"]')"));
  ASSERT_TRUE(wait_true(page, asked, 15s));
  desktop.key("Tab");
  ASSERT_TRUE(wait_true(page, "document.activeElement.textContent === 'Quit anyway'", 10s));
  desktop.key("Return");
  EXPECT_TRUE(ends(app, 20s));
}

}  // namespace
