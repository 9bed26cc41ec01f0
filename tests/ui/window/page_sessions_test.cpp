// The session list and the window's keys in the real window: the desktop's groups and
// projects with the sessions filed in them, the rest by date, plain titles cut with an
// ellipsis, the window shortcuts, the composer growing with its text, the first window's size.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using tovira::testing::OrderedJson;
using tovira::testing::WebDriverPage;

// Prepended to every script that run() sends. button() matches trimmed text or the aria-label and
// gives undefined when nothing fits, which wait_true reads as "not yet". Setting value from script
// fires no event, so type() dispatches the input event itself. The events of key() bubble, so a
// handler higher up in the document sees them too.
constexpr const char* kHelpers = R"JS(
const $ = (s) => document.querySelector(s);
const $$ = (s) => Array.from(document.querySelectorAll(s));
const button = (text) => $$("button").find((b) => b.textContent.trim() === text || b.getAttribute("aria-label") === text);
const type = (el, v) => { el.value = v; el.dispatchEvent(new Event("input", { bubbles: true })); };
const key = (el, k, mods) => el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...(mods || {}) }));
const app = window.__toviraApp;
)JS";

// The helpers travel with each call because their consts last for one script. The body needs its
// own return to hand a value back.
OrderedJson run(WebDriverPage& page, const std::string& body) { return page.execute(std::string(kHelpers) + body); }

// Polls about every 100 ms until the expression is truthy or the limit passes. A script that
// throws, for instance on an element not drawn yet, counts as "not yet", so a mistyped expression
// shows up as a timeout.
bool wait_true(WebDriverPage& page, const std::string& expr, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      // The expression is wrapped in !!( ), so an element or a string becomes a plain boolean. It
      // must be one expression, with no semicolon or return.
      auto v = run(page, "return !!(" + expr + ");");
      if (v.is_boolean() && v.get<bool>()) return true;
    } catch (...) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A file that can't be opened reads as an empty string, which OrderedJson::parse then rejects by
// throwing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Text for failure messages: the sidebar, or the whole body when there is no sidebar yet, plus the
// toasts, where a refused action may have left its reason.
std::string sidebar(WebDriverPage& page) {
  return run(page,
             "return ($('.sidebar') ? $('.sidebar').innerText : document.body.innerText) + ' | toasts: ' +"
             " $$('.toast').map((t) => t.textContent).join('|');")
      .get<std::string>();
}

// A model service at the scripted server, through the settings form: sessions need a model.
void add_model_service(WebDriverPage& page, tovira::testing::ScriptedModelServer& models) {
  // A failed ASSERT leaves just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && button('模型服务')", 20s));
  run(page, "button('模型服务').click(); return true;");
  ASSERT_TRUE(wait_true(page, "button('添加模型服务')", 10s));
  run(page, "button('添加模型服务').click(); return true;");
  ASSERT_TRUE(wait_true(page, "$('form.form input')", 10s));
  // dump() turns the URL into a quoted and escaped string literal that can stand directly in the
  // script.
  run(page,
      "const f = $('form.form'); type(f.querySelector('input'), '脚本模型');"
      "type(f.querySelector('input[type=url]'), " +
          OrderedJson(models.base_url() + "/v1").dump() +
          ");"
          "type(f.querySelector('input[type=password]'), 'sk-test'); type(f.querySelector('textarea'), 'm');"
          "f.querySelector('button[type=submit]').click(); return true;");
  // The new entry in the list shows that the submit went through; leaving for the chat view before
  // that could hide a failed save.
  ASSERT_TRUE(wait_true(page, "$$('.settings-list .entry').some((e) => e.textContent.includes('脚本模型'))", 10s));
  run(page, "button('对话').click(); return true;");
}

// One long scenario whose stages build on each other: the three sessions in_project, noted and
// loose are created in turn, and the later checks of sections, dates and folding count on exactly
// these.
TEST(PageSessions, GroupsProjectsDatesAndKeys) {
  tovira::testing::TempHome home;
  auto prefs = home.path() / ".config" / "com.tovira.desktop";
  std::filesystem::create_directories(prefs);
  // Written before the desktop starts, since the buttons below are looked up by their Chinese
  // labels. The temporary stream closes at the end of the statement, so the content is on disk by
  // then.
  std::ofstream(prefs / "desktop-preferences.json") << R"({"language":"zh-CN"})";
  std::filesystem::create_directories(home.path() / "tovira");
  std::filesystem::create_directories(home.path() / "site");
  auto config = home.path() / ".config" / "tovira";
  std::filesystem::create_directories(config);
  // The entry with directories is shown as a project section, the one without as a plain group;
  // the selectors .project and .group below rely on that difference.
  OrderedJson groups = {
      {"groups",
       OrderedJson::array({{{"id", "p_site"}, {"name", "网站"}, {"directories", {(home.path() / "site").string()}}},
                           {{"id", "g_notes"}, {"name", "笔记"}}})},
      {"assignments", OrderedJson::object()},
      {"collapsed", OrderedJson::object()},
      {"seenAt", OrderedJson::object()}};
  std::ofstream(config / "session-groups.json") << groups.dump();

  // Declared before the desktop so that it is destroyed after it: the application does not outlive
  // the server it talks to.
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && $('.sidebar')", 20s));

  // No size saved: the window takes most of the 1280x800 screen, not the toolkit's 800x600.
  auto size = run(page, "return [window.innerWidth, window.innerHeight];");
  // 1024 is 80% of the screen's 1280 and 680 is 85% of its 800.
  EXPECT_EQ(size[0].get<int>(), 1024) << size.dump();
  EXPECT_EQ(size[1].get<int>(), 680) << size.dump();
  EXPECT_TRUE(run(page, "return $$('nav.rail button').every((b) => !b.disabled);").get<bool>());
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));

  // The groups are shown before any session is filed in them.
  ASSERT_TRUE(
      wait_true(page, "$$('.session-section .section-name').map((e) => e.textContent).join('|') === '网站|笔记'", 10s))
      << sidebar(page);

  // A session started from the project's button works in the project's directory.
  run(page, "button('在此项目中新建会话：网站').click(); return true;");
  ASSERT_TRUE(wait_true(page, "$$('.session-section.project .session').length === 1", 10s)) << sidebar(page);
  auto in_project = run(page, "return app.currentId.value;").get<std::string>();
  EXPECT_TRUE(wait_true(page,
                        "app.sessions.value.some((s) => s.id === " + OrderedJson(in_project).dump() +
                            " && s.workdir === " + OrderedJson((home.path() / "site").string()).dump() + ")",
                        5s))
      << run(page, "return JSON.stringify(app.sessions.value);").dump();

  // Two more: one filed in the notes, one left for the date sections; Ctrl+N starts them.
  run(page, "key(document.body, 'n', { ctrlKey: true }); return true;");
  // Waiting for the id to change as well as for the count keeps noted from picking up the project
  // session's id.
  ASSERT_TRUE(wait_true(
      page, "app.sessions.value.length === 2 && app.currentId.value !== " + OrderedJson(in_project).dump(), 10s));
  auto noted = run(page, "return app.currentId.value;").get<std::string>();
  // The title carries bold, code and link marks on purpose; the list must show the words alone,
  // with the link's address gone.
  run(page, "app.rename(" + OrderedJson(noted).dump() +
                ", '**会议** 记录：`周报` 和 [链接](https://example.com)');"
                "app.changeGroups({ action: 'assign', sessionId: " +
                OrderedJson(noted).dump() + ", groupId: 'g_notes' }); return true;");
  run(page, "key(document.body, 'n', { ctrlKey: true }); return true;");
  ASSERT_TRUE(wait_true(page, "app.sessions.value.length === 3", 10s));
  auto loose = run(page, "return app.currentId.value;").get<std::string>();
  run(page, "app.rename(" + OrderedJson(loose).dump() +
                ", '一个很长很长的会话标题，长到侧栏放不下，只能在末尾用省略号截断显示出来才行'); return true;");
  // Sections come in the order of the groups file, then the date section. The loose session was
  // assigned nowhere, so it lands under today.
  ASSERT_TRUE(wait_true(page,
                        "$$('.session-section .section-name').map((e) => e.textContent).join('|') === '网站|笔记|今天'"
                        " && $('.session-section.group .session-title').textContent === '会议 记录：周报 和 链接'"
                        " && $('.session-section.today .session-title').textContent.startsWith('一个很长')",
                        10s))
      << sidebar(page);
  // The file is read once, without polling, so the assignments must be on disk by the time the
  // page shows them. The test itself assigned just noted; in_project got its entry by being
  // started from the project's button.
  auto filed = OrderedJson::parse(read_file(config / "session-groups.json"));
  EXPECT_EQ(filed["assignments"][in_project], "p_site") << filed.dump();
  EXPECT_EQ(filed["assignments"][noted], "g_notes") << filed.dump();
  // The long title is cut with an ellipsis on one line; each row shows its time.
  auto cut = run(page,
                 "const t = $('.session-section.today .session-title'); const s = getComputedStyle(t);"
                 "return [s.textOverflow, s.whiteSpace, t.scrollWidth > t.clientWidth, $$('.session-date').length];");
  // The style alone would pass with a short title; scrollWidth above clientWidth shows that the
  // text really overflows. The 3 is one date for each session.
  EXPECT_EQ(cut, OrderedJson::parse(R"(["ellipsis","nowrap",true,3])")) << cut.dump();

  // A running session's dot comes with its legend.
  run(page, "app.running.value = { [" + OrderedJson(loose).dump() + "]: 't_x' }; return true;");
  // The running state is set by hand on the page, so no model turn is needed. It is emptied again
  // after the screenshot, to leave the later steps without a running session.
  ASSERT_TRUE(wait_true(page, "$('.dot-legend') && $('.dot-legend').innerText.includes('正在运行')", 5s))
      << sidebar(page);
  // The wait above proves the DOM, not the pixels; the pause gives the window time to paint before
  // the capture.
  std::this_thread::sleep_for(600ms);
  std::filesystem::path shots = std::filesystem::path(TOVIRA_BINARY_DIR) / "ui" / "screenshots";
  std::filesystem::create_directories(shots);
  desktop.run("import -window root '" + (shots / "window-session-groups.png").string() + "'");
  run(page, "app.running.value = {}; return true;");

  // Folding a group is kept by the desktop.
  run(page, "$('.session-section.group .section-toggle').click(); return true;");
  // A folded section drops its rows from the DOM instead of hiding them by style.
  ASSERT_TRUE(wait_true(page, "!$('.session-section.group .session')", 5s)) << sidebar(page);
  // A missing key yields null here, which compares unequal to true, so an unsaved fold fails the
  // check without throwing.
  EXPECT_TRUE(OrderedJson::parse(read_file(config / "session-groups.json"))["collapsed"]["g_notes"] == true);

  // Ctrl+K finds the search, Ctrl+/ lists the shortcuts, Esc closes the list, Ctrl+, opens the settings.
  run(page, "key($('#composer-text'), 'k', { ctrlKey: true }); return true;");
  // The key was sent to the composer, so the shortcut has to work while a text field is the
  // target.
  EXPECT_TRUE(wait_true(page, "document.activeElement && document.activeElement.id === 'session-search'", 5s));
  run(page, "key(document.activeElement, '/', { ctrlKey: true }); return true;");
  ASSERT_TRUE(wait_true(page, "$('[role=dialog]') && $('[role=dialog]').innerText.includes('键盘快捷键')", 5s));
  // Focus has to move into the dialog, because the Escape that follows is sent to the focused
  // element.
  EXPECT_TRUE(wait_true(page, "document.activeElement.closest('[role=dialog]')", 5s));
  run(page, "key(document.activeElement, 'Escape'); return true;");
  EXPECT_TRUE(wait_true(page, "!$('[role=dialog]')", 5s));
  run(page, "key(document.body, ',', { ctrlKey: true }); return true;");
  EXPECT_TRUE(wait_true(page, "app.view.value === 'preferences'", 5s));
  // From another view Ctrl+K comes back to the sessions and their search.
  run(page, "key(document.body, 'k', { ctrlKey: true }); return true;");
  EXPECT_TRUE(wait_true(page, "app.view.value === 'chat' && document.activeElement.id === 'session-search'", 5s));

  // The composer grows with its text, up to its largest height.
  ASSERT_TRUE(wait_true(page, "$('#composer-text')", 5s));
  // All heights are taken in one script. dispatchEvent runs its handlers before returning and
  // offsetHeight forces a layout, so the composer must resize within the input event itself.
  auto heights = run(page,
                     "const t = $('#composer-text'); const one = t.offsetHeight;"
                     "type(t, 'a\\nb\\nc\\nd\\ne'); const five = t.offsetHeight;"
                     "type(t, Array(80).fill('x').join('\\n')); const many = t.offsetHeight;"
                     "type(t, ''); const back = t.offsetHeight;"
                     "return [one, five, many, back, Math.round(window.innerHeight * 0.4)];");
  ASSERT_EQ(heights.size(), 5u);
  // Four more lines must add over 40 pixels, that is more than 10 a line.
  EXPECT_GT(heights[1].get<int>(), heights[0].get<int>() + 40) << heights.dump();
  // The cap is 40% of the window's height, 272 pixels at 680; the extra pixel allows for rounding.
  EXPECT_LE(heights[2].get<int>(), heights[4].get<int>() + 1) << heights.dump();
  EXPECT_GT(heights[2].get<int>(), heights[1].get<int>()) << heights.dump();
  // Clearing the text must shrink the box back to its one-line height, not leave it at the largest
  // one reached.
  EXPECT_EQ(heights[3].get<int>(), heights[0].get<int>()) << heights.dump();

  // A blockquote in an answer shows its bar.
  auto bar = run(page,
                 "const d = document.createElement('div'); d.className = 'md';"
                 "d.innerHTML = '<blockquote><p>引用</p></blockquote>'; $('.conversation').append(d);"
                 "const s = getComputedStyle(d.firstChild); const out = [s.borderLeftWidth, s.borderLeftStyle];"
                 "d.remove(); return out;");
  // The sample is put inside the conversation so that the page's own styles apply, and its
  // computed values are copied out before it is removed.
  EXPECT_EQ(bar, OrderedJson::parse(R"(["3px","solid"])")) << bar.dump();
}

}  // namespace
