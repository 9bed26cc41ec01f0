// Where the window does less than a new user would guess, it says plainly what it does: a goal
// that waits for the next message, a project folder that does not exist yet, the model a
// scheduled task's form sets, the field a form still needs. Driven with the real pointer and
// keys of the X display.
#include <regex>

#include "tests/ui/window/layout_helpers.hpp"

namespace {

using namespace tovira::testing::layout;

// A real click on the element `expr` finds, brought into its box's view first.
bool press(SizedWindow& win, const std::string& expr) {
  win.js("const e = " + expr + "; if (e) e.scrollIntoView({ block: 'nearest' }); return true;");
  std::this_thread::sleep_for(100ms);
  return win.click_on(expr);
}

// Types `text` with the real keyboard into the element `expr` finds, after a real click on it.
void type_into(SizedWindow& win, const std::string& expr, const std::string& text) {
  ASSERT_TRUE(press(win, expr)) << expr;
  win.desktop->run("xdotool type --delay 15 " + OrderedJson(text).dump());
}

// A goal set on a new session starts no work: the fold says it waits for the next message,
// nothing asks the model, and the next message is the turn that works toward it.
TEST(PlainWindow, AGoalSaysItWaitsForTheNextMessage) {
  for (bool zh : {false, true}) {
    SizedWindow win(1280, 800, zh);
    win.models.push(slow({"Working on it."}, 20ms));
    for (int i = 0; i < 4; ++i) win.models.push(slow({"Still on it."}, 5ms));
    ASSERT_NO_FATAL_FAILURE(win.open_session());
    ASSERT_TRUE(win.click_on("$('.goal h3 button')"));
    ASSERT_TRUE(win.until("!!$('.goal-form')")) << win.text();
    // Before it is set, the form says so too.
    EXPECT_NE(win.js("return $('.goal-form').innerText;")
                  .get<std::string>()
                  .find(win.t("A goal starts no work by itself", "目标不会自己开始工作")),
              std::string::npos);
    ASSERT_NO_FATAL_FAILURE(type_into(win, "$('.goal-form textarea')", "Ship the release"));
    ASSERT_NO_FATAL_FAILURE(type_into(win, "$$('.goal-form textarea')[1]", "Tests pass"));
    ASSERT_TRUE(press(win, "$('.goal-form button[type=submit]')"));
    ASSERT_TRUE(win.until("!!$('.goal-card')", 15s)) << win.text();
    const std::string waits = win.t("Goal · Active · waiting for your message", "目标 · 进行中 · 等你发消息");
    EXPECT_TRUE(win.until("$('.goal h3 button').textContent === " + OrderedJson(waits).dump(), 5s))
        << win.js("return $('.goal h3 button').textContent;").dump();
    EXPECT_TRUE(win.until("!!$('.goal-card .goal-note')", 5s)) << win.text();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(win.models.calls().empty()) << "the goal asked the model by itself";
    win.shot(std::string("goal-waiting-") + (zh ? "zh" : "en"));

    // The next message is the turn that works toward the goal; while it runs, nothing waits.
    ASSERT_NO_FATAL_FAILURE(type_into(win, "$('#composer-text')", "go"));
    win.key("Return");
    ASSERT_TRUE(win.until("!!$('.composer .stop')", 20s)) << win.text();
    EXPECT_TRUE(win.until("!$('.goal h3 button').textContent.includes(" + OrderedJson(win.t("waiting", "等你")).dump() +
                              ") || !$('.composer .stop')",
                          5s));
    ASSERT_TRUE(win.models.wait_for_calls(1, std::chrono::seconds(20)));
    EXPECT_NE(win.models.calls()[0].json().dump().find("Ship the release"), std::string::npos);
    ASSERT_TRUE(win.until("!$('.composer .stop')", 60s)) << win.text();
  }
}

// A project folder typed that is not on this computer is named as such in the form, before
// and after it is added; a folder that exists is not. Saving keeps both, as typed.
TEST(PlainWindow, AProjectFolderThatDoesNotExistIsSaidToBeMissing) {
  for (bool zh : {false, true}) {
    SizedWindow win(1280, 800, zh);
    auto site = win.home.path() / "site";
    std::filesystem::create_directories(site);
    auto typo = win.home.path() / "stie";
    ASSERT_TRUE(win.until(
        "!!window.__toviraApp && !!button(" + OrderedJson(win.t("New project", "新建项目")).dump() + ")", 20s));
    ASSERT_TRUE(press(win, "button(" + OrderedJson(win.t("New project", "新建项目")).dump() + ")"));
    ASSERT_TRUE(win.until("!!$('.group-dialog [name=folder]')")) << win.text();
    ASSERT_NO_FATAL_FAILURE(type_into(win, "$('.group-dialog [name=name]')", "Site"));
    ASSERT_NO_FATAL_FAILURE(type_into(win, "$('.group-dialog [name=folder]')", typo.string()));
    const std::string note = win.t("This folder does not exist", "这个目录不存在");
    const std::string noted = "$$('.group-dialog .folder-missing').map((n) => n.textContent)";
    EXPECT_TRUE(win.until(noted + ".length === 1 && " + noted + "[0].includes(" + OrderedJson(note).dump() + ")", 5s))
        << win.js("return $('.group-dialog').innerText;").dump();
    win.key("Return");
    ASSERT_TRUE(win.until("$$('.group-dialog li code').length === 1"));
    ASSERT_NO_FATAL_FAILURE(type_into(win, "$('.group-dialog [name=folder]')", site.string()));
    win.key("Return");
    ASSERT_TRUE(win.until("$$('.group-dialog li code').length === 2"));
    // The note stands with the missing folder alone.
    EXPECT_TRUE(
        win.until("$$('.group-dialog li').map((li) => !!li.querySelector('.folder-missing')).join() === "
                  "'true,false'",
                  5s))
        << win.js("return $('.group-dialog').innerText;").dump();
    win.shot(std::string("project-missing-folder-") + (zh ? "zh" : "en"));
    ASSERT_TRUE(press(win, "$('.group-dialog button[type=submit]')"));
    ASSERT_TRUE(win.until("!$('.group-dialog') && !!$('.session-section.project')", 10s)) << win.text();
    auto groups = OrderedJson::parse(read_file(win.home.path() / ".config" / "tovira" / "session-groups.json"));
    EXPECT_EQ(groups["groups"][0]["directories"], OrderedJson::array({typo.string(), site.string()}));
    EXPECT_FALSE(std::filesystem::exists(typo));
  }
}

// The engine's own parts of the page follow the chosen language: a date field reads in the
// Chinese order in Chinese and the English one in English, at start and after a switch; a
// "once" task without its date names the field it lacks.
TEST(PlainWindow, DateFieldsFollowTheLanguageAndAOnceTaskNamesItsMissingDate) {
  for (bool zh : {true, false}) {
    SizedWindow win(1280, 800, zh);
    ASSERT_NO_FATAL_FAILURE(win.open_session());
    const std::string order = "new Date(2026, 11, 31, 9, 30).toLocaleString()";
    const std::string chinese = "'2026/12/31 09:30:00'", english = "'12/31/2026, 9:30:00 AM'";
    EXPECT_TRUE(win.until(order + " === " + (zh ? chinese : english), 5s)) << win.js("return " + order + ";").dump();
    win.js("window.__toviraApp.view.value = 'schedules'; return true;");
    ASSERT_TRUE(win.until("!!$('.new-schedule')"));
    ASSERT_TRUE(press(win, "$('.new-schedule')"));
    ASSERT_TRUE(win.until("!!$('.schedule-editor')"));
    ASSERT_NO_FATAL_FAILURE(type_into(win, "$('.schedule-editor [name=name]')", "Report"));
    ASSERT_NO_FATAL_FAILURE(type_into(win, "$('.schedule-editor [name=prompt]')", "Write the report."));
    win.js(
        "const s = $('.schedule-editor select[name=kind]'); s.value = 'once';"
        " s.dispatchEvent(new Event('change', { bubbles: true })); return true;");
    ASSERT_TRUE(win.until("!!$('.schedule-editor [name=at]')"));
    win.shot(std::string("schedule-once-") + (zh ? "zh" : "en"));
    ASSERT_TRUE(press(win, "$('.schedule-editor button[type=submit]')"));
    const std::string missing = win.t("Fill in Date and time", "请填写“运行时间”");
    EXPECT_TRUE(win.until("$('.schedule-editor .form-error')?.textContent === " + OrderedJson(missing).dump(), 5s))
        << win.js("return $('.schedule-editor').innerText;").dump();
    EXPECT_TRUE(win.until("document.activeElement === $('.schedule-editor [name=at]')", 5s));
  }
  // Switched while the window is open, the engine follows too.
  SizedWindow win(1280, 800, true);
  ASSERT_TRUE(win.until("!!window.__toviraApp && navigator.language === 'zh-CN'", 20s));
  win.js("window.__toviraApp.saveSettings({ language: 'en' }); return true;");
  EXPECT_TRUE(
      win.until("navigator.language === 'en-US' && new Date(2026, 11, 31).toLocaleDateString() === '12/31/2026'", 10s))
      << win.js("return navigator.language;").dump();
}

// Mail's connection test reads the saved account: with changes typed, its button is "Save and
// test", which saves them and tests what was typed in one press of the real pointer.
TEST(PlainWindow, MailsTestSavesWhatIsTypedAndTestsIt) {
  SizedWindow win(1280, 800, false);
  ASSERT_TRUE(win.until("!!window.__toviraApp && !!button('Mail')", 20s));
  ASSERT_TRUE(press(win, "button('Mail')"));
  ASSERT_TRUE(win.until("!!$('.mail-form input[name=imap_port]')", 20s)) << win.text();
  for (auto [field, value] : {std::pair{"address", "me@example.com"}, std::pair{"password", "app-password"},
                              std::pair{"imap_host", "127.0.0.1"}, std::pair{"imap_port", "1"},
                              std::pair{"smtp_host", "127.0.0.1"}, std::pair{"smtp_port", "1"}})
    ASSERT_NO_FATAL_FAILURE(type_into(win, std::string("$('.mail-form input[name=") + field + "]')", value));
  ASSERT_TRUE(win.until("!!button('Save and test') && !!$('#mail-test-hint')")) << win.text();
  ASSERT_TRUE(press(win, "button('Save and test')"));
  ASSERT_TRUE(win.until("!!$('.mail-probe')", 30s)) << win.text();
  // Saved, and tested against the servers typed: nothing answers on port 1.
  EXPECT_TRUE(win.until("!!button('Test connection') && !$('#mail-test-hint')", 5s)) << win.text();
  EXPECT_TRUE(win.js("return $('.mail-probe').classList.contains('error');").get<bool>()) << win.text();
  // At the foot of the form, and brought into view.
  EXPECT_TRUE(win.until("seen($('.mail-probe'))", 5s)) << win.js("return rectOf($('.mail-probe'));").dump();
  auto fields = win.page->invoke(
      "desktop_rpc", {{"method", "plugin/config"}, {"params", {{"uuid", "260c1267-f7d9-593c-b6bf-b29260fbb4d4"}}}});
  ASSERT_TRUE(fields.ok) << fields.error;
  EXPECT_NE(fields.value.dump().find("me@example.com"), std::string::npos) << fields.value.dump().substr(0, 800);
  win.shot("mail-save-and-test");
}

// Words the window uses read one way in each language: the clock tool's answer shows its
// weekday in Chinese, the key of a service is "API Key" throughout, and a long message of one
// line says how long it is where it folds (and opens to the real pointer).
TEST(PlainWindow, TheClockTheKeyAndALongMessageReadInTheWindowsLanguage) {
  for (bool zh : {true, false}) {
    SizedWindow win(1280, 800, zh);
    ASSERT_TRUE(win.until("!!$('.onboard form.form')", 20s)) << win.text();
    auto labels = win.js("return $$('.onboard label.field > span:first-child').map((s) => s.textContent).join('|');")
                      .get<std::string>();
    if (zh) {
      EXPECT_NE(labels.find("API Key"), std::string::npos) << labels;
      EXPECT_EQ(win.text().find("API 密钥"), std::string::npos) << win.text();
    }
    win.models.push(ScriptedReply::sse(tool_call_stream("current_time", OrderedJson::object())));
    win.models.push(slow({"It is late."}, 5ms));
    win.models.push(slow({"Read."}, 5ms));
    ASSERT_NO_FATAL_FAILURE(win.open_session());
    ASSERT_NO_FATAL_FAILURE(win.exchange("what time is it", "It is late."));
    win.js("$('.fold.tool').open = true; return true;");
    auto output = win.js("return $$('.fold.tool .fold-body pre')[1]?.textContent ?? '';").get<std::string>();
    EXPECT_TRUE(std::regex_search(
        output, std::regex(zh ? "^\\d{4}-\\d{2}-\\d{2} 星期(日|一|二|三|四|五|六) \\d{2}:\\d{2} \\(UTC"
                              : "^\\d{4}-\\d{2}-\\d{2} [A-Z][a-z]+day \\d{2}:\\d{2} \\(UTC")))
        << output;

    std::string line(10000, 'x');
    ASSERT_NO_FATAL_FAILURE(win.exchange(line, "Read."));
    const std::string fold = "$('.msg.user .fold-toggle')";
    const std::string all = win.t("Show all (10000 characters)", "显示全部（10000 字）");
    EXPECT_TRUE(win.until(fold + "?.textContent === " + OrderedJson(all).dump(), 5s))
        << win.js("return " + fold + "?.textContent;").dump();
    win.js(fold + ".scrollIntoView({ block: 'center' }); return true;");
    ASSERT_TRUE(win.click_on(fold));
    EXPECT_TRUE(
        win.until("$('.msg.user .bubble.folded.open')?.textContent.includes(" + OrderedJson(line).dump() + ")", 5s));
  }
}

// Archiving a session is one press of the real pointer, and so is taking it back: the toast
// that says it was archived offers Undo, which brings the session back, open as it was.
TEST(PlainWindow, AnArchivedSessionComesBackWithUndo) {
  SizedWindow win(1280, 800, false);
  win.models.push(slow({"One."}, 2ms));
  ASSERT_NO_FATAL_FAILURE(win.open_session());
  ASSERT_NO_FATAL_FAILURE(win.exchange("keep this conversation", "One."));
  std::string sid = win.js("return window.__toviraApp.currentId.value;").get<std::string>();
  auto at =
      win.js("const r = $('.session-title').getBoundingClientRect(); return [r.left + 10, r.top + r.height / 2];");
  auto [ox, oy] = win.origin();
  win.desktop->run("xdotool mousemove " + std::to_string(ox + at[0].get<int>()) + " " +
                   std::to_string(oy + at[1].get<int>()));
  const std::string archive = "$('.session-actions button[aria-label=\"Archive keep this conversation\"]')";
  ASSERT_TRUE(win.until("!!" + archive + " && " + archive + ".offsetWidth > 0", 5s)) << win.text();
  ASSERT_TRUE(win.click_on(archive));
  ASSERT_TRUE(win.until("!$('.session-open') && !window.__toviraApp.currentId.value", 10s)) << win.text();
  const std::string undo = "$$('.toast button').find((b) => b.textContent.trim() === 'Undo')";
  ASSERT_TRUE(win.until(
      "$$('.toast').some((t) => t.textContent.includes('Archived \"keep this conversation\"')) && !!" + undo, 5s))
      << win.text();
  win.shot("archive-undo");
  ASSERT_TRUE(win.click_on(undo));
  EXPECT_TRUE(win.until(
      "$$('.session-open').length === 1 && window.__toviraApp.currentId.value === " + OrderedJson(sid).dump() +
          " && $$('.msg.agent').some((m) => m.textContent.includes('One.'))",
      10s))
      << win.text();
  EXPECT_FALSE(win.js("return !!(" + undo + ");").get<bool>());
}

// A link in an answer, followed with the real pointer, opens in the system's browser; where no
// browser is set up, the window says so and offers the address to copy.
TEST(PlainWindow, ALinkNoBrowserOpensIsToldWithItsAddress) {
  for (bool browser : {true, false}) {
    SizedWindow win(1280, 800, false);
    auto opened = win.home.path() / "opened.txt";
    // Only this home's choices count: the machine's own browsers are set aside.
    std::string mime = "[Removed Associations]\nx-scheme-handler/https=chromium.desktop;\n";
    if (browser) {
      tovira::testing::write(win.home.path() / ".local/share/applications/tovira-test-browser.desktop",
                             "[Desktop Entry]\nType=Application\nName=Test browser\nMimeType=x-scheme-handler/https;\n"
                             "Exec=/bin/sh -c 'printf %s \"$1\" > " +
                                 opened.string() + "' sh %u\n");
      mime += "[Default Applications]\nx-scheme-handler/https=tovira-test-browser.desktop\n";
    }
    tovira::testing::write(win.home.path() / ".config/mimeapps.list", mime);
    win.models.push(slow({"See [the docs](https://example.com/docs) for more."}, 5ms));
    ASSERT_NO_FATAL_FAILURE(win.open_session());
    ASSERT_NO_FATAL_FAILURE(win.exchange("where are the docs", "for more."));

    ASSERT_TRUE(win.click_on("$('.msg.agent a[href]')"));
    const std::string told =
        "$$('.toast.failure').some((t) => t.textContent.includes('Could not open "
        "https://example.com/docs: no browser is set up on this computer'))";
    if (browser) {
      for (int i = 0; i < 100 && !std::filesystem::exists(opened); ++i) std::this_thread::sleep_for(100ms);
      EXPECT_EQ(read_file(opened), "https://example.com/docs");
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(win.js("return " + told + ";").get<bool>()) << win.text();
      continue;
    }
    ASSERT_TRUE(win.until(told, 10s)) << win.text();
    win.shot("link-unopened");
    ASSERT_TRUE(win.click_on("$$('.toast button').find((b) => b.textContent.trim() === 'Copy link')"));
    EXPECT_TRUE(win.until("$$('.toast').some((t) => t.textContent.trim() === 'Copied')", 5s)) << win.text();
  }
}

}  // namespace
