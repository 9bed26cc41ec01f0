// The keyboard's focus in the real window when parts of it close: a popover closed with Esc,
// an approval answered with Enter, a session renamed with Enter. Keys are real X key events,
// so WebKit's own handling of a removed focused element is what is tested.
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

std::string focused(WebDriverPage& page) {
  return run(page,
             "const a = document.activeElement; return a === document.body ? 'body' :"
             " a.tagName + ' ' + (a.id || a.getAttribute('aria-label') || a.textContent.trim());")
      .get<std::string>();
}

TEST(FocusWindow, KeyboardFocusReturnsWhereTheUserWasWhenAPartCloses) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("write_file", {{"path", "notes.txt"}, {"content", "hello\n"}})));
  models.push(slow({"Written."}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);

  // The approval chip: Enter opens its choice on the profile in force, Esc closes it.
  run(page, "$('button.policy').focus(); return true;");
  desktop.key("Return");
  ASSERT_TRUE(wait_true(page, "document.activeElement.name === 'composer-profile'", 10s)) << focused(page);
  desktop.key("Escape");
  ASSERT_TRUE(wait_true(page, "!$('.profile-pop')", 10s));
  EXPECT_TRUE(wait_true(page, "document.activeElement === $('button.policy')", 5s)) << focused(page);

  // Every write is asked for: the card arrives without taking the message box's focus, and
  // once answered the focus is back in the message box.
  ask_before_every_write(page);
  run(page, "$('#composer-text').focus(); return true;");
  send(page, "write the notes");
  ASSERT_TRUE(wait_true(page, "button('Allow once')", 20s)) << events_text(page);
  EXPECT_EQ(focused(page), "TEXTAREA composer-text");
  run(page, "button('Allow once').focus(); return true;");
  desktop.key("Return");
  ASSERT_TRUE(wait_true(page, "!$('.card')", 10s));
  EXPECT_TRUE(wait_true(page, "document.activeElement === $('#composer-text')", 5s)) << focused(page);
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Written.'))", 20s));

  // A session renamed with Enter: back on its Rename button (the row's actions show while
  // the row has the focus).
  run(page,
      "$('.session .session-open').focus(); $('.session .session-actions button[title=\"Rename\"]').focus(); return "
      "true;");
  desktop.key("Return");
  ASSERT_TRUE(wait_true(page, "document.activeElement.closest('form.rename')", 10s)) << focused(page);
  desktop.key("ctrl+a");
  desktop.run("xdotool type --delay 10 'Notes'");
  desktop.key("Return");
  ASSERT_TRUE(wait_true(page, "$$('.session-title').some((t) => t.textContent === 'Notes')", 10s));
  EXPECT_TRUE(wait_true(page, "document.activeElement === $('.session .session-actions button[title=\"Rename\"]')", 5s))
      << focused(page);

  // A group made in its dialog, then the session's move-to-group menu closed with Esc: the
  // focus is back on the menu's button, which shows only while its row holds the focus.
  run(page, "button('New group').focus(); return true;");
  desktop.key("Return");
  ASSERT_TRUE(wait_true(page, "document.activeElement.name === 'name'", 10s)) << focused(page);
  desktop.run("xdotool type --delay 10 'Work'");
  desktop.key("Return");
  ASSERT_TRUE(wait_true(page, "!$('.group-dialog') && $$('.section-name').some((n) => n.textContent === 'Work')", 10s));
  EXPECT_TRUE(wait_true(page, "document.activeElement === button('New group')", 5s)) << focused(page);
  run(page, "$('.session .session-open').focus(); button('Move to group Notes').focus(); return true;");
  desktop.key("Return");
  ASSERT_TRUE(wait_true(page, "document.activeElement.getAttribute('role') === 'menuitemradio'", 10s)) << focused(page);
  desktop.key("Escape");
  ASSERT_TRUE(wait_true(page, "!$('.move-to-group .menu')", 10s));
  EXPECT_TRUE(wait_true(page, "document.activeElement === button('Move to group Notes')", 5s)) << focused(page);
}

}  // namespace

namespace {

// In a small window an approval with a long detail fills the space the cards have: its
// answers stay in view at the foot of the card while the detail scrolls.
TEST(FocusWindow, AnApprovalKeepsItsAnswersInViewInASmallWindow) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  std::string content;
  for (int i = 0; i < 200; ++i) content += "line " + std::to_string(i) + "\n";
  models.push(ScriptedReply::sse(tool_call_stream("write_file", {{"path", "notes.txt"}, {"content", content}})));
  models.push(slow({"Written."}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  ask_before_every_write(page);
  desktop.run("xdotool search --onlyvisible --name '^Tovira$' windowsize 640 480");
  ASSERT_TRUE(wait_true(page, "window.innerHeight <= 480 && window.innerWidth <= 640", 10s))
      << run(page, "return [innerWidth, innerHeight];").dump();
  send(page, "write the notes");
  ASSERT_TRUE(wait_true(page, "button('Allow once')", 20s)) << events_text(page);
  std::this_thread::sleep_for(300ms);
  auto seen =
      run(page,
          "const box = $('.cards').getBoundingClientRect();"
          "return $$('.card footer button').map((b) => { const r = b.getBoundingClientRect();"
          " return b.textContent.trim() + (r.top >= box.top && r.bottom <= box.bottom + 1 ? ' seen' : ' hidden'); });");
  EXPECT_EQ(seen, OrderedJson::array({"Allow once seen", "Deny seen"}));
  click(page, "Allow once");
  EXPECT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Written.'))", 20s));
}

}  // namespace

namespace {

// Stop pressed with the keyboard ends the turn and its button with it: the focus goes to the
// message box. A failed turn's banner discarded with the keyboard: the focus goes back to
// where the user was before stepping into it.
TEST(FocusWindow, StopAndDiscardLeaveTheFocusWhereTheUserWorks) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  models.push(long_words());
  models.push(ScriptedReply::error(401, R"({"error":{"message":"bad key","type":"invalid_request_error"}})"));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));

  send(page, "write a lot");
  ASSERT_TRUE(wait_true(page, "$('.msg.agent.streaming') && $('.composer .stop')", 20s));
  run(page, "$('.composer .stop').focus(); return true;");
  ASSERT_TRUE(wait_true(page, "document.activeElement === $('.composer .stop')", 5s)) << focused(page);
  desktop.key("Return");
  ASSERT_TRUE(wait_true(page, "!$('.composer .stop') && $('.notice.stopped')", 15s));
  EXPECT_TRUE(wait_true(page, "document.activeElement === $('#composer-text')", 5s)) << focused(page);

  // The next message fails; its banner comes while the user is in the message box.
  run(page, "$('#composer-text').focus(); return true;");
  send(page, "hello");
  ASSERT_TRUE(wait_true(page, "$('.banner.recovery') && button('Discard') && !$('.composer .stop')", 20s));
  run(page, "$('#composer-text').focus(); return true;");
  // Back through the window with Shift+Tab until Discard has the focus.
  for (int i = 0; i < 40 && !run(page, "return document.activeElement === button('Discard');").get<bool>(); ++i)
    desktop.key("shift+Tab");
  ASSERT_EQ(focused(page), "BUTTON Discard");
  desktop.key("Return");
  ASSERT_TRUE(wait_true(page, "!$('.banner.recovery')", 10s));
  EXPECT_TRUE(wait_true(page, "document.activeElement === $('#composer-text')", 5s)) << focused(page);
}

}  // namespace
