// Parts of the window that open over the conversation and close again with real X keys: a
// command's approval card, whose rows' labels stand apart from their values, the page's own
// question before deleting, and the side panels.
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

TEST(DialogsWindow, TheDirectoryLabelStandsApartFromThePath) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  auto work = home.path() / "work";
  std::filesystem::create_directories(work);
  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("run_command", {{"command", "ls"}, {"cwd", work.string()}})));
  models.push(slow({"Listed."}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  ask_before_every_write(page);
  send(page, "list the files");
  ASSERT_TRUE(wait_true(page, "button('Allow once')", 20s)) << events_text(page);
  // Every row: the label's box ends before its value's box begins, on the line or above it.
  auto rows = run(page,
                  "return $$('.card.approval .kv').map((row) => {"
                  " const label = row.querySelector(':scope > .muted').getBoundingClientRect();"
                  " const value = row.querySelector(':scope > :not(.muted)').getBoundingClientRect();"
                  " const apart = label.bottom <= value.top + 1 || label.right + 4 <= value.left;"
                  " return row.textContent.trim().slice(0, 40) + (apart ? ' apart' : ' touching'); });");
  ASSERT_GE(rows.size(), 2u) << rows.dump();
  for (const auto& row : rows) EXPECT_TRUE(row.get<std::string>().ends_with(" apart")) << rows.dump();
  click(page, "Deny");
}

TEST(DialogsWindow, DeletingAsksInThePageAndRealKeysAnswerIt) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value && $$('.session-open').length === 1", 10s));
  const std::string ask =
      "const b = $$('.session-actions button').find((x) => x.getAttribute('aria-label').startsWith('Delete '));"
      " b.focus(); b.click(); return true;";
  // A raw browser question would leave WebDriver with an alert open and no dialog in the page.
  run(page, ask);
  ASSERT_TRUE(wait_true(page, "$('.confirm-dialog') && document.activeElement.textContent === 'Cancel'", 10s));
  screenshot(desktop, "delete-dialog");
  desktop.key("Escape");
  ASSERT_TRUE(wait_true(page, "!$('.confirm-dialog')", 10s));
  EXPECT_EQ(run(page, "return $$('.session-open').length;"), 1);
  run(page, ask);
  ASSERT_TRUE(wait_true(page, "!!$('.confirm-dialog')", 10s));
  desktop.key("Tab");
  ASSERT_TRUE(wait_true(page, "document.activeElement.textContent === 'Delete'", 10s));
  desktop.key("Return");
  EXPECT_TRUE(wait_true(page, "!$('.confirm-dialog') && $$('.session-open').length === 0", 10s));
  EXPECT_TRUE(wait_true(page, "document.activeElement !== document.body", 5s));
}

TEST(PanelsWindow, EscClosesTheSidePanelAndGivesTheFocusBack) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.currentId.value && !!button('Files')", 10s));
  // From inside the panel.
  run(page, "button('Files').focus(); button('Files').click(); return true;");
  ASSERT_TRUE(wait_true(page, "!!$('aside.panel')", 10s));
  run(page, "$('aside.panel button').focus(); return true;");
  desktop.key("Escape");
  ASSERT_TRUE(wait_true(page, "!$('aside.panel')", 10s));
  EXPECT_TRUE(wait_true(page, "document.activeElement === button('Files')", 5s))
      << run(page, "return document.activeElement.outerHTML.slice(0, 200);").dump();
  // From the message box, while no turn runs.
  run(page, "button('File changes').click(); $('#composer-text').focus(); return true;");
  ASSERT_TRUE(wait_true(page, "!!$('aside.panel')", 10s));
  desktop.key("Escape");
  EXPECT_TRUE(wait_true(page, "!$('aside.panel')", 10s));
}

}  // namespace
