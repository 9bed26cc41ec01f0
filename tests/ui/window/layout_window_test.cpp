// The window at its smallest (640 × 360: no smaller size is kept from the user's last run than
// what they left it at, and this is the floor every flow is held to) and on a large screen
// (2400 × 1350): each flow checked by the geometry of what the user needs, read through
// WebDriver, with the real pointer and real keys of the X display.
#include <set>

#include "tests/ui/window/layout_helpers.hpp"

namespace {

using namespace tovira::testing::layout;

// How many lines of the transcript's text the transcript shows at once.
constexpr const char* kLinesShown =
    "const list = $('.vlist'); const p = $('.vlist .md p');"
    " const line = parseFloat(getComputedStyle(p || list).lineHeight) || 24;"
    " return list.clientHeight / line;";

// Every panel button in the conversation's header is in view and nothing lies over it.
constexpr const char* kPanelButtonsSeen =
    "$$('.panel-toggles button').length === 4 && $$('.panel-toggles button').every(seen)";

TEST(SmallestWindow, TheTranscriptShowsSeveralLinesAndTheGoalLeavesThePanelButtonsFree) {
  SizedWindow win(640, 360, false);
  win.models.push(slow(long_answer("the first answer"), 2ms));
  win.models.push(slow(long_answer("the second answer"), 2ms));
  ASSERT_NO_FATAL_FAILURE(win.open_session());
  ASSERT_NO_FATAL_FAILURE(win.exchange("first question", "End of the first answer."));
  ASSERT_NO_FATAL_FAILURE(win.exchange("second question", "End of the second answer."));
  EXPECT_GE(win.js(kLinesShown).get<double>(), 5.0);
  EXPECT_TRUE(win.until(kPanelButtonsSeen, 5s)) << win.js("return $$('.panel-toggles button').map(rectOf);").dump();
  EXPECT_TRUE(win.until("seen($('#composer-text')) && seen($('.composer button[type=submit]'))", 5s));

  // A goal, set in its fold and left open: the fold takes its room from the transcript, which
  // keeps a few lines, and never from the header's buttons.
  ASSERT_TRUE(win.click_on("$('.goal h3 button')"));
  ASSERT_TRUE(win.until("!!$('.goal-form')")) << win.text();
  win.js(
      "type($('.goal-form textarea'), 'Ship the release'); type($$('.goal-form textarea')[1], 'Tests pass');"
      " return true;");
  win.js("$('.goal-form button[type=submit]').scrollIntoView({ block: 'nearest' }); return true;");
  ASSERT_TRUE(win.until("seen($('.goal-form button[type=submit]'))", 5s));
  ASSERT_TRUE(win.click_on("$('.goal-form button[type=submit]')"));
  ASSERT_TRUE(win.until("!!$('.goal-card')", 15s)) << win.text();
  win.js("const g = $('.goal'); g.scrollTop = g.scrollHeight; return true;");
  EXPECT_TRUE(win.until(kPanelButtonsSeen, 5s))
      << win.js("return [$$('.panel-toggles button').map(rectOf), rectOf($('.goal'))];").dump();
  EXPECT_GE(win.js(kLinesShown).get<double>(), 2.9);
  EXPECT_TRUE(win.until("seen($('#composer-text'))", 5s)) << win.js("return rectOf($('#composer-text'));").dump();
  win.shot("smallest-goal");
}

TEST(SmallestWindow, AnApprovalIsAnsweredWithItsButtonsInView) {
  SizedWindow win(640, 360, false);
  win.models.push(slow(long_answer("the answer"), 2ms));
  std::string content;
  for (int i = 0; i < 200; ++i) content += "line " + std::to_string(i) + "\n";
  win.models.push(ScriptedReply::sse(tool_call_stream("write_file", {{"path", "notes.txt"}, {"content", content}})));
  win.models.push(slow({"Written."}, 10ms));
  ASSERT_NO_FATAL_FAILURE(win.open_session());
  ASSERT_NO_FATAL_FAILURE(win.exchange("first question", "End of the answer."));
  send(*win.page, "write the notes");
  ASSERT_TRUE(win.until("!!button('Allow once')", 20s)) << events_text(*win.page);
  EXPECT_TRUE(win.until("seen(button('Allow once')) && seen(button('Deny'))", 5s))
      << win.js("return [rectOf(button('Allow once')), rectOf($('.cards'))];").dump();
  // The card's title is shown too, and the transcript keeps a line or two above it.
  EXPECT_TRUE(win.until("seen($('.card.approval header'))", 5s));
  EXPECT_GE(win.js(kLinesShown).get<double>(), 1.5);
  win.shot("smallest-approval");
  ASSERT_TRUE(win.click_on("button('Allow once')"));
  EXPECT_TRUE(win.until("$$('.msg.agent').some((m) => m.textContent.includes('Written.'))", 20s)) << win.text();
  EXPECT_TRUE(std::filesystem::exists(win.home.path() / "tovira" / "notes.txt"));
}

// The command an approval asks about is what the user judges: in the smallest window it is in
// view beside the answers, none of them lying over it, and the real pointer answers.
TEST(SmallestWindow, TheCommandToApproveIsInViewBesideItsAnswers) {
  for (bool zh : {false, true}) {
    SizedWindow win(640, 360, zh);
    win.models.push(slow(long_answer("the answer"), 2ms));
    win.models.push(ScriptedReply::sse(tool_call_stream(
        "run_command", {{"command", "make -j4 all && ./run-the-tests --verbose"}, {"reason", "build and test"}})));
    win.models.push(slow({"Not run."}, 10ms));
    ASSERT_NO_FATAL_FAILURE(win.open_session());
    ASSERT_NO_FATAL_FAILURE(win.exchange("first question", "End of the answer."));
    send(*win.page, "run the tests");
    const std::string allow = "button(" + OrderedJson(win.t("Allow once", "允许一次")).dump() + ")";
    const std::string deny = "button(" + OrderedJson(win.t("Deny", "拒绝")).dump() + ")";
    ASSERT_TRUE(win.until("!!$('.approval-command')", 20s)) << events_text(*win.page);
    EXPECT_TRUE(win.until("seen($('.approval-command')) && seen(" + allow + ") && seen(" + deny + ")", 5s))
        << (zh ? "zh " : "en ")
        << win.js("return [rectOf($('.approval-command')), rectOf($('.card.approval footer')), rectOf($('.cards'))];")
               .dump();
    EXPECT_TRUE(win.until("seen($('.card.approval header'))", 5s));
    win.shot(std::string("smallest-command-approval-") + (zh ? "zh" : "en"));
    ASSERT_TRUE(win.click_on(deny));
    EXPECT_TRUE(
        win.until("!$('.card.approval') && $$('.msg.agent').some((m) => m.textContent.includes('Not run.'))", 20s))
        << win.text();
  }
}

TEST(SmallestWindow, TheApprovalPolicyMenuIsWhollyOnScreen) {
  for (bool zh : {false, true}) {
    SizedWindow win(640, 360, zh);
    ASSERT_NO_FATAL_FAILURE(win.open_session());
    ASSERT_TRUE(win.click_on("$('button.policy')"));
    ASSERT_TRUE(win.until("$$('input[name=composer-profile]').length === 4")) << win.text();
    EXPECT_TRUE(win.until("inView($('.profile-pop'))", 5s))
        << (zh ? "zh " : "en ") << win.js("return rectOf($('.profile-pop'));").dump();
    // Every choice can be brought into the menu's view and picked with the pointer.
    for (int i : {0, 3, 1}) {
      std::string choice = "$$('.profile-pop label.profile')[" + std::to_string(i) + "]";
      win.js(choice + ".scrollIntoView({ block: 'nearest' }); return true;");
      EXPECT_TRUE(win.until("seen(" + choice + ")", 5s)) << i << win.js("return rectOf(" + choice + ");").dump();
    }
    ASSERT_TRUE(win.click_on("$$('.profile-pop label.profile')[1]"));
    EXPECT_TRUE(win.until("window.__toviraApp.settings.value.profile === 'on-write'", 10s));
    EXPECT_TRUE(win.until("!$('.profile-pop')", 5s));
  }
}

TEST(SmallestWindow, TheSessionDrawerClosesWithEscAndWithAClickOutside) {
  SizedWindow win(640, 360, false);
  win.models.push(slow(long_answer("the answer"), 2ms));
  ASSERT_NO_FATAL_FAILURE(win.open_session());
  ASSERT_NO_FATAL_FAILURE(win.exchange("first question", "End of the answer."));
  const std::string shown = "getComputedStyle($('aside.sidebar')).display !== 'none' && inView($('aside.sidebar'))";
  const std::string hidden = "getComputedStyle($('aside.sidebar')).display === 'none'";
  ASSERT_TRUE(win.until(hidden));

  ASSERT_TRUE(win.click_on("$('.sidebar-toggle')"));
  ASSERT_TRUE(win.until(shown)) << win.js("return rectOf($('aside.sidebar'));").dump();
  // The keyboard is in the drawer, where a user who opened it goes on.
  EXPECT_TRUE(win.until("$('aside.sidebar').contains(document.activeElement)", 5s));
  EXPECT_TRUE(win.until("seen($('.session-open'))", 5s));
  win.key("Escape");
  EXPECT_TRUE(win.until(hidden, 5s));
  EXPECT_TRUE(win.until("document.activeElement === $('.sidebar-toggle')", 5s))
      << win.js("return document.activeElement && document.activeElement.outerHTML.slice(0, 120);").dump();

  ASSERT_TRUE(win.click_on("$('.sidebar-toggle')"));
  ASSERT_TRUE(win.until(shown));
  // A click inside leaves it open; one on the conversation beside it closes it.
  ASSERT_TRUE(win.click_on("$('#session-search')"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(win.until(shown, 2s));
  auto beside = win.js(
      "const d = $('aside.sidebar').getBoundingClientRect(); const t = $('.vlist').getBoundingClientRect();"
      " return [(d.right + t.right) / 2, (t.top + t.bottom) / 2];");
  win.click_at(beside[0].get<double>(), beside[1].get<double>());
  EXPECT_TRUE(win.until(hidden, 5s));
  EXPECT_FALSE(win.js("return window.__toviraApp.sidebarOpen.value;").get<bool>());
}

TEST(SmallestWindow, ASidePanelLiesOverTheConversationAndLeavesTheWindowsSize) {
  SizedWindow win(640, 360, false);
  ASSERT_NO_FATAL_FAILURE(win.open_session());
  ASSERT_TRUE(win.click_on("$$('.panel-toggles button')[1]"));
  ASSERT_TRUE(win.until("!!$('aside.panel')")) << win.text();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(win.js("return [innerWidth, innerHeight];"), OrderedJson::array({640, 360}));
  EXPECT_TRUE(win.until("inView($('aside.panel')) && seen($('aside.panel .panel-head button'))", 5s))
      << win.js("return rectOf($('aside.panel'));").dump();
  ASSERT_TRUE(win.click_on("$('aside.panel .panel-head button')"));
  EXPECT_TRUE(win.until("!$('aside.panel') && seen($('#composer-text'))", 5s));
  EXPECT_EQ(win.js("return innerWidth;").get<int>(), 640);
}

// Before any model service, the form has the window: no message box that cannot send yet
// takes its room. A refused save and a connection test's outcome come into view when they come,
// as does an MCP server's test in its form: the real pointer presses each button.
TEST(SmallestWindow, TheFirstServiceFormHasTheRoomAndWhatItsButtonsDidIsInView) {
  for (bool zh : {false, true}) {
    SizedWindow win(640, 360, zh);
    ASSERT_TRUE(win.until("!!$('.onboard form.form')", 20s)) << win.text();
    EXPECT_TRUE(
        win.until("!$('#composer-text') && $('.onboard').getBoundingClientRect().height > innerHeight * 0.8", 5s))
        << win.js("return rectOf($('.onboard'));").dump();
    win.shot(std::string("smallest-onboarding-") + (zh ? "zh" : "en"));
    win.js(
        "const f = $('.onboard form.form'); type(f.querySelector('input'), 'Scripted');"
        " type(f.querySelector('input[type=url]'), " +
        OrderedJson(win.models.base_url() + "/v1").dump() + "); return true;");
    // Saved without a model: the refusal is in view, wherever the form was scrolled to.
    const std::string save = "$('.onboard button[type=submit]')";
    // At the foot of the view, where a message inserted above it would start below the fold.
    ASSERT_TRUE(win.until("(" + save + ".scrollIntoView({ block: 'end' }), seen(" + save + "))"));
    ASSERT_TRUE(win.click_on(save));
    EXPECT_TRUE(win.until("!!$('.onboard .form-error') && seen($('.onboard .form-error'))", 5s))
        << win.js("return [rectOf($('.onboard .form-error')), rectOf($('.onboard'))];").dump();

    // An MCP server's test, from the foot of its form in the preferences.
    win.js("window.__toviraApp.view.value = 'preferences'; return true;");
    const std::string add = "button(" + OrderedJson(win.t("Add an MCP server", "添加 MCP 服务")).dump() + ")";
    ASSERT_TRUE(win.until("!!" + add, 10s)) << win.text();
    win.js(add + ".scrollIntoView({ block: 'center' }); return true;");
    ASSERT_TRUE(win.click_on(add));
    ASSERT_TRUE(win.until("!!$('.mcp-form')")) << win.text();
    win.js(
        "const f = $('.mcp-form'); type(f.querySelector('input'), 'Broken');"
        " type($$('.mcp-form label.field').find((l) => l.querySelector('span').textContent === " +
        OrderedJson(win.t("Command", "启动命令")).dump() +
        ").querySelector('input'), '/nonexistent/server'); return true;");
    const std::string test = "$$('.mcp-form .row button')[1]";
    // The sections above it may still grow as their settings arrive: scrolled to until it stays.
    ASSERT_TRUE(win.until("(" + test + ".scrollIntoView({ block: 'center' }), seen(" + test + "))"))
        << win.js("return rectOf(" + test + ");").dump();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(win.until("(" + test + ".scrollIntoView({ block: 'center' }), seen(" + test + "))"));
    ASSERT_TRUE(win.click_on(test));
    EXPECT_TRUE(win.until(
        "!!$('.mcp-test-result') && !$('.mcp-form .row button[disabled]') && seen($('.mcp-test-result'))", 20s))
        << win.js("return [rectOf($('.mcp-test-result')), $('.mcp-form').innerText];").dump();
    win.shot(std::string("smallest-mcp-test-") + (zh ? "zh" : "en"));
  }
}

// The page's whole box fits the window in every view (nothing reached only by a scroll bar
// of the page itself), and every button of the rail is on screen; in the chat, each side panel
// and the approval policy menu are wholly in view. A screenshot of each, in both languages.
constexpr const char* kViewFits =
    "document.scrollingElement.scrollWidth <= innerWidth && document.scrollingElement.scrollHeight <= innerHeight"
    " && $$('.rail button').every(seen)";

void every_view_fits(int width, int height, const std::string& screen) {
  for (bool zh : {false, true}) {
    SizedWindow win(width, height, zh, screen);
    win.models.push(slow(long_answer("the answer"), 2ms));
    ASSERT_NO_FATAL_FAILURE(win.open_session());
    ASSERT_NO_FATAL_FAILURE(win.exchange(win.t("first question", "第一个问题"), "End of the answer."));
    std::string name = std::to_string(width) + "x" + std::to_string(height) + (zh ? "-zh-" : "-en-");
    auto fits = [&](const std::string& what, const std::string& also = "true") {
      EXPECT_TRUE(win.until(std::string(kViewFits) + " && " + also, 5s))
          << name << what
          << win.js("return [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight,"
                    " $$('.rail button').filter((b) => !seen(b)).map((b) => b.getAttribute('aria-label'))];")
                 .dump();
      win.shot(name + what);
    };
    fits("chat", "seen($('#composer-text'))");
    for (const char* panel : {"changes", "files", "git", "commands"}) {
      win.js(std::string("window.__toviraApp.panel.value = '") + panel + "'; return true;");
      fits(std::string("panel-") + panel, "!!$('aside.panel') && inView($('aside.panel'))");
    }
    win.js("window.__toviraApp.panel.value = 'none'; return true;");
    ASSERT_TRUE(win.click_on("$('button.policy')"));
    fits("policy", "!!$('.profile-pop') && inView($('.profile-pop'))");
    win.key("Escape");
    ASSERT_TRUE(win.until("!$('.profile-pop')"));
    for (const char* view :
         {"providers", "usage", "memory", "skills", "plugins", "schedules", "mail", "channels", "preferences"}) {
      win.js(std::string("window.__toviraApp.view.value = '") + view + "'; return true;");
      // A settings page scrolls as a whole, its scroll bar at the window's edge, and nothing
      // on it is wider than the window.
      fits(view,
           "!!$('.settings') && Math.abs($('.settings').getBoundingClientRect().right - innerWidth) < 1"
           " && $('.settings').scrollWidth <= $('.settings').clientWidth");
    }
    // The wheel over the preferences scrolls them, where they are taller than the window.
    if (win.js("const s = $('.settings'); return s.scrollHeight > s.clientHeight + 60;").get<bool>()) {
      ASSERT_TRUE(win.wheel_on("$('.settings')", 5, 5));
      EXPECT_TRUE(win.until("$('.settings').scrollTop > 40", 5s)) << name;
    }
  }
}

TEST(SmallestWindow, EveryViewFitsTheWindowInBothLanguages) { every_view_fits(640, 360, "1280x800"); }
TEST(CommonWindow, EveryViewFitsTheWindowInBothLanguages) { every_view_fits(1280, 800, "1440x900"); }
TEST(LargestWindow, EveryViewFitsTheWindowInBothLanguages) { every_view_fits(2400, 1350, "2560x1440"); }

// A session row under the real pointer, or holding the keyboard after a click, shows its
// buttons in place of its date and keeps its title readable; on a large screen the list is
// wider, and titles with it.
TEST(CommonWindow, ASessionRowKeepsItsTitleUnderThePointerAndTheKeyboard) {
  for (auto [width, height, screen] : {std::tuple{1280, 800, "1440x900"}, std::tuple{2400, 1350, "2560x1440"}}) {
    SizedWindow win(width, height, false, screen);
    win.models.push(slow({"One."}, 2ms));
    ASSERT_NO_FATAL_FAILURE(win.open_session());
    ASSERT_NO_FATAL_FAILURE(win.exchange("Compare the release notes of the last three versions", "One."));
    ASSERT_TRUE(win.until("$('.session-title')?.textContent.startsWith('Compare')", 10s)) << win.text();
    const double em = win.js("return parseFloat(getComputedStyle($('.session-title')).fontSize);").get<double>();
    const std::string readable = "$('.session-title').getBoundingClientRect().width >= " + std::to_string(7.5 * em) +
                                 " && seen($('.session-title')) && getComputedStyle($('.session-actions')).display "
                                 "!== 'none'";
    auto at =
        win.js("const r = $('.session-title').getBoundingClientRect(); return [r.left + 10, r.top + r.height / 2];");
    auto [ox, oy] = win.origin();
    win.desktop->run("xdotool mousemove " + std::to_string(ox + at[0].get<int>()) + " " +
                     std::to_string(oy + at[1].get<int>()));
    EXPECT_TRUE(win.until(readable, 5s)) << width << " " << win.js("return rectOf($('.session-title'));").dump();
    win.shot("session-row-hovered-" + std::to_string(width));
    // Clicked, the row keeps the keyboard; the pointer gone to the conversation, it still reads.
    win.click_at(at[0].get<double>(), at[1].get<double>());
    auto away = win.js("const r = $('.vlist').getBoundingClientRect(); return [r.left + r.width / 2, r.top + 40];");
    win.desktop->run("xdotool mousemove " + std::to_string(ox + away[0].get<int>()) + " " +
                     std::to_string(oy + away[1].get<int>()));
    EXPECT_TRUE(win.until("$('aside.sidebar').contains(document.activeElement) && " + readable, 5s))
        << width << " " << win.js("return rectOf($('.session-title'));").dump();
    if (width == 2400) {
      EXPECT_GE(win.js("return $('aside.sidebar').getBoundingClientRect().width / parseFloat(getComputedStyle("
                       "document.documentElement).fontSize);")
                    .get<double>(),
                24.0);
    }
  }
}

// The large screen: a window of 2400 × 1350 on a 2560 × 1440 monitor.
constexpr const char* kLargeScreen = "2560x1440";

TEST(LargestWindow, TheTranscriptKeepsAReadingWidthAndASidePanelUsesTheRoom) {
  SizedWindow win(2400, 1350, false, kLargeScreen);
  win.models.push(slow(long_answer("the answer"), 2ms));
  ASSERT_NO_FATAL_FAILURE(win.open_session());
  ASSERT_NO_FATAL_FAILURE(win.exchange("first question", "End of the answer."));
  ASSERT_EQ(win.js("return [innerWidth, innerHeight];"), OrderedJson::array({2400, 1350}));
  // A line of about 60 to 110 characters, in the middle of the conversation.
  const std::string reading =
      "return (() => { const p = $('.vlist .md p').getBoundingClientRect(); const c = $('.conversation')"
      ".getBoundingClientRect(); const em = parseFloat(getComputedStyle($('.vlist .md p')).fontSize);"
      " return [p.width / em, Math.abs((p.left - c.left) - (c.right - p.right)) < 40]; })();";
  auto alone = win.js(reading);
  EXPECT_GE(alone[0].get<double>(), 40.0) << alone.dump();
  EXPECT_LE(alone[0].get<double>(), 60.0) << alone.dump();

  ASSERT_TRUE(win.click_on("$$('.panel-toggles button')[2]"));
  ASSERT_TRUE(win.until("!!$('aside.panel')")) << win.text();
  std::this_thread::sleep_for(800ms);
  // The panel shares the window, which keeps its size.
  EXPECT_EQ(win.js("return [innerWidth, innerHeight];"), OrderedJson::array({2400, 1350}));
  auto shared = win.js(
      "const c = $('.conversation').getBoundingClientRect(); const p = $('aside.panel').getBoundingClientRect();"
      " const chat = $('.chat').getBoundingClientRect();"
      " return [c.right <= p.left + 1, p.right <= innerWidth + 1, p.width / chat.width, c.width / chat.width];");
  EXPECT_TRUE(shared[0].get<bool>() && shared[1].get<bool>()) << shared.dump();
  EXPECT_GE(shared[2].get<double>(), 0.3) << shared.dump();
  EXPECT_GE(shared[3].get<double>(), 0.45) << shared.dump();
  // The conversation beside it still reads at its full width.
  auto beside = win.js(reading);
  EXPECT_GE(beside[0].get<double>(), 40.0) << beside.dump();
  EXPECT_TRUE(win.until(kPanelButtonsSeen, 5s));
  win.shot("largest-panel");
}

TEST(LargestWindow, PreferencesAreGroupedInSectionsSideBySideWithTheScrollBarAtTheEdge) {
  for (bool zh : {false, true}) {
    SizedWindow win(2400, 1350, zh, kLargeScreen);
    ASSERT_TRUE(win.until("!!window.__toviraApp && $$('.rail button').length > 5", 20s));
    win.js("window.__toviraApp.view.value = 'preferences'; return true;");
    ASSERT_TRUE(win.until("!!$('input[name=profile]')")) << win.text();
    EXPECT_TRUE(win.until("Math.abs($('.settings').getBoundingClientRect().right - innerWidth) < 1", 5s))
        << win.js("return rectOf($('.settings'));").dump();
    // Sections, each with its heading; on this screen several stand side by side.
    auto sections = win.js(
        "return $$('.settings section').filter((s) => s.parentElement.closest('section') === null)"
        ".map((s) => { const r = s.getBoundingClientRect(); const h = s.querySelector('h2, h3');"
        " return [Math.round(r.left), Math.round(r.top), h ? h.textContent.trim() : '']; });");
    ASSERT_GE(sections.size(), 6u) << sections.dump();
    std::set<int> columns;
    for (const auto& s : sections) {
      columns.insert(s[0].get<int>());
      EXPECT_FALSE(s[2].get<std::string>().empty()) << sections.dump();
    }
    EXPECT_GE(columns.size(), 2u) << sections.dump();
    EXPECT_LE(win.js("const s = $('.settings'); return s.scrollWidth - s.clientWidth;").get<double>(), 0.0);
    win.shot(std::string("largest-preferences-") + (zh ? "zh" : "en"));
  }
}

// A toast that explains a failure comes in below the conversation's header: the version
// switcher and the panel buttons stay free.
TEST(WindowToasts, AnExplainingToastLeavesTheHeaderFree) {
  for (int width : {640, 1024}) {
    SizedWindow win(width, width == 640 ? 360 : 700, false);
    win.models.push(slow({"First answer."}, 5ms));
    win.models.push(slow({"Edited answer."}, 5ms));
    ASSERT_NO_FATAL_FAILURE(win.open_session());
    ASSERT_NO_FATAL_FAILURE(win.exchange("first question", "First answer."));
    // Editing the question makes a second version of the conversation.
    win.js("$('.msg.user').querySelector('button[aria-label=\"Edit and resend\"]').click(); return true;");
    ASSERT_TRUE(win.until(
        "document.activeElement && document.activeElement.getAttribute('aria-label') === 'Edit the message'", 5s));
    win.js("const t = document.activeElement; type(t, 'edited question'); enter(t); return true;");
    ASSERT_TRUE(
        win.until("!!$('nav.versions') && $$('.msg.agent').some((m) => m.textContent.includes('Edited answer.'))", 20s))
        << win.text();
    win.js("window.__toviraApp.fail('模型未配置'); return true;");
    ASSERT_TRUE(win.until("!!$('.toast.explained')")) << win.text();
    EXPECT_TRUE(win.until(
        "$$('nav.versions button').every(seen) && seen($('#composer-text')) && " + std::string(kPanelButtonsSeen), 5s))
        << width << " " << win.js("return [rectOf($('.toast.explained')), rectOf($('nav.versions'))];").dump();
    win.shot("toast-" + std::to_string(width));
  }
}

// A chat the service refuses is told once: the conversation says why and offers the settings,
// the banner above only what to do with the message. A toast that comes, or that was there
// before the banner, lies below the banner and leaves its buttons free, above the message box.
TEST(WindowToasts, AFailureIsToldOnceAndAToastLeavesTheBannersButtonsFree) {
  for (int width : {640, 1280}) {
    SizedWindow win(width, width == 640 ? 360 : 800, false);
    win.models.push(ScriptedReply::error(
        401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"));
    ASSERT_NO_FATAL_FAILURE(win.open_session());
    // The service's "Saved" toast is still shown when the refusal comes.
    ASSERT_TRUE(win.until("$$('.toast').length > 0")) << win.text();
    send(*win.page, "hello");
    ASSERT_TRUE(win.until("!!$('.banner.recovery') && !!$('.notice.error')", 30s)) << win.text();
    EXPECT_EQ(
        win.js("return $$('button').filter((b) => b.textContent.trim() === 'Open model-service settings').length;")
            .get<int>(),
        1)
        << win.text();
    EXPECT_FALSE(win.js("return !!$('.banner.recovery .banner-cause');").get<bool>()) << win.text();
    EXPECT_TRUE(win.until("$$('.banner.recovery button').every(seen) && $$('.toast').length > 0", 5s))
        << width << " "
        << win.js("return [$$('.toast').map(rectOf), $$('.banner.recovery button').map(rectOf)];").dump();
    win.js("window.__toviraApp.toast('Saved the notes'); return true;");
    EXPECT_TRUE(win.until(
        "$$('.toast').length > 0 && $$('.banner.recovery button').every(seen) && seen($('#composer-text'))", 5s))
        << width << " "
        << win.js("return [$$('.toast').map(rectOf), $$('.banner.recovery button').map(rectOf)];").dump();
    win.shot("toast-banner-" + std::to_string(width));
    // The banner's buttons answer the real pointer.
    ASSERT_TRUE(win.click_on("$$('.banner.recovery button').find((b) => b.textContent.trim() === 'Discard')"));
    EXPECT_TRUE(win.until("!$('.banner.recovery')", 10s)) << win.text();
  }
}

// The MCP servers' list, each row in its card: a server reached at a long address keeps its
// switch and buttons inside the card beside the address, which wraps, and its short name reads
// on one line; in both languages, at the smallest and the common size.
void mcp_rows_fit(int width, int height, const std::string& screen) {
  for (bool zh : {false, true}) {
    SizedWindow win(width, height, zh, screen);
    std::string far = "http://127.0.0.1:9/mcp/" + std::string(180, 'a') + "/tools";
    OrderedJson servers = OrderedJson::array(
        {{{"id", "away"}, {"label", win.t("Away", "远处")}, {"transport", "http"}, {"enabled", true}, {"url", far}},
         {{"id", "docs"},
          {"label", win.t("Docs", "文档")},
          {"transport", "stdio"},
          {"enabled", false},
          {"command", "node"},
          {"args", OrderedJson::array()}}});
    tovira::testing::write(win.home.path() / ".config/tovira/mcp-servers.json", servers.dump());
    ASSERT_TRUE(win.until("!!window.__toviraApp && $$('.rail button').length > 5", 20s));
    win.js("window.__toviraApp.view.value = 'preferences'; return true;");
    ASSERT_TRUE(win.until("$$('.mcp-server').length === 2")) << win.text();
    win.js("$('.mcp-server').scrollIntoView({block: 'start'}); return true;");
    std::string name = std::to_string(width) + (zh ? "-zh" : "-en");
    // Each control, the address and the name lie inside the row's card; the name is one line.
    auto outside = win.js(
        "const out = [];"
        " for (const row of $$('.mcp-server')) {"
        "   const card = row.getBoundingClientRect();"
        "   const parts = [...row.querySelectorAll('.job-head button, .job-head label, .job-head strong,"
        " .job-head .muted')];"
        "   for (const el of parts) { const r = el.getBoundingClientRect();"
        "     if (r.left < card.left - 0.5 || r.right > card.right + 0.5)"
        "       out.push(el.textContent.trim().slice(0, 30) + ' ' + JSON.stringify([r.left, r.right, card.left, "
        "card.right])); }"
        "   const strong = row.querySelector('.job-head strong');"
        "   const line = parseFloat(getComputedStyle(strong).lineHeight) || 20;"
        "   if (strong.getBoundingClientRect().height > line * 1.5) out.push('name on ' +"
        " Math.round(strong.getBoundingClientRect().height / line) + ' lines: ' + strong.textContent); }"
        " return out;");
    EXPECT_TRUE(outside.empty()) << name << " " << outside.dump();
    // Nothing of the list is wider than the page.
    EXPECT_LE(win.js("const s = $('.settings'); return s.scrollWidth - s.clientWidth;").get<double>(), 0.0) << name;
    win.shot("mcp-servers-" + name);
  }
}

TEST(SmallestWindow, AnMcpServerAtALongAddressKeepsItsButtonsAndNameInItsCard) { mcp_rows_fit(640, 360, "1280x800"); }
TEST(CommonWindow, AnMcpServerAtALongAddressKeepsItsButtonsAndNameInItsCard) { mcp_rows_fit(1280, 800, "1440x900"); }

}  // namespace
