// The settings views of the real page against the real server: each opens from the rail,
// shows its parts and answers the user's first steps (the service form's capability marks,
// the MCP form's transport fields, the diagnostics report, a new schedule), with no alert and
// no script error anywhere on the way.
#include <gtest/gtest.h>

#include <thread>

#include "tests/desktop/window/fixture.hpp"

namespace {

using namespace desktop_window_test;

bool wait_script(WebDriverPage& page, const std::string& script,
                 std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      if (page.execute(script).get<bool>()) return true;
    } catch (...) {
      // The page is still starting.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Opens the view the rail button labelled `label` leads to. A fresh home sets no language, so
// the page speaks English.
void open_view(WebDriverPage& page, const std::string& label) {
  page.execute("document.querySelector('.rail button[aria-label=\"' + arguments[0] + '\"]').click();",
               OrderedJson::array({label}));
}

// Clicks the button inside `scope` whose text is `text`.
void click_button(WebDriverPage& page, const std::string& scope, const std::string& text) {
  page.execute(
      "var t = arguments[1];"
      "Array.from(document.querySelectorAll(arguments[0] + ' button'))"
      "  .find(function (x) { return x.textContent.trim() === t; }).click();",
      OrderedJson::array({scope, text}));
}

std::string alerts(WebDriverPage& page) {
  return page
      .execute(
          "return Array.from(document.querySelectorAll('main [role=alert], section [role=alert]'))"
          "  .map(function (e) { return e.textContent; }).join(' | ');")
      .get<std::string>();
}

TEST(DesktopSettingsViews, EachOpensFromTheRailAndAnswersItsFirstSteps) {
  Fixture f;
  auto page = f.desktop.drive();
  ASSERT_TRUE(wait_script(page,
                          "return !!window.__TOVIRA__ && document.readyState === 'complete' &&"
                          " !!document.querySelector('.rail');",
                          std::chrono::seconds(20)));
  page.execute(
      "window.__errors = [];"
      "window.addEventListener('error', function (e) { window.__errors.push(String(e.message)); });"
      "window.addEventListener('unhandledrejection', function (e) { window.__errors.push(String(e.reason)); });");

  // With no service yet the service form is the page; a model typed in brings its marks.
  open_view(page, "Model services");
  ASSERT_TRUE(wait_script(page, "return !!document.querySelector('.settings-main form.form input[required]');"));
  page.execute(
      "var ta = document.querySelector('.settings-main form.form textarea');"
      "ta.value = 'm1'; ta.dispatchEvent(new Event('input', {bubbles: true}));");
  ASSERT_TRUE(wait_script(page,
                          "return document.querySelectorAll('table.caps tbody tr').length === 1 &&"
                          " !!document.querySelector('dl.cap-hints');"));
  EXPECT_EQ(alerts(page), "");

  // The preferences: about with the running version, the MCP servers with their form, the
  // search engines, computer use, and the diagnostics report read in place.
  open_view(page, "Preferences");
  ASSERT_TRUE(
      wait_script(page,
                  "var v = document.querySelector('section.about .kv code');"
                  "return !!v && v.textContent !== '\\u2014' && !!document.querySelector('section.mcp-servers') &&"
                  " !!document.querySelector('section.search-engines') &&"
                  " !!document.querySelector('.computer-use [role=status]');"));
  click_button(page, "section.mcp-servers", "Add an MCP server");
  ASSERT_TRUE(wait_script(page, "return !!document.querySelector('form.mcp-form select');"));
  EXPECT_EQ(page.execute("return document.querySelectorAll('form.mcp-form textarea').length;"), 2);
  page.execute(
      "var s = document.querySelector('form.mcp-form select');"
      "s.value = 'http'; s.dispatchEvent(new Event('change', {bubbles: true}));");
  // HTTP: the address, the headers, the sign-in switch, then the enable switch.
  ASSERT_TRUE(wait_script(page,
                          "return document.querySelectorAll('form.mcp-form textarea').length === 1 &&"
                          " document.querySelectorAll('form.mcp-form input[type=checkbox]').length === 2;"));
  click_button(page, "section.about", "Show diagnostics report");
  ASSERT_TRUE(wait_script(
      page, "var p = document.querySelector('figure.diag-report pre'); return !!p && p.textContent.length > 0;"));
  EXPECT_EQ(alerts(page), "");

  open_view(page, "Scheduled tasks");
  ASSERT_TRUE(wait_script(page, "return !!document.querySelector('.schedules .new-schedule');"));
  click_button(page, ".schedules", "New scheduled task");
  ASSERT_TRUE(wait_script(page, "return !!document.querySelector('.schedules form.schedule-editor');"));
  EXPECT_EQ(alerts(page), "");

  // The built-in mail plugin's account form, its fields as the server describes them.
  open_view(page, "Mail");
  ASSERT_TRUE(wait_script(page, "return document.querySelectorAll('section.mail form.mail-form input').length > 0;"));
  EXPECT_EQ(alerts(page), "");

  open_view(page, "Channels");
  ASSERT_TRUE(wait_script(
      page, "var c = document.querySelector('main.channels'); return !!c && c.getAttribute('aria-busy') === 'false';"));
  open_view(page, "Plugins");
  ASSERT_TRUE(wait_script(page,
                          "var p = document.querySelector('main.plugins'); return !!p && p.textContent.indexOf('No "
                          "plugins installed yet.') >= 0;"));
  EXPECT_EQ(alerts(page), "");

  EXPECT_EQ(page.execute("return window.__errors.join(' | ');"), "");
}

}  // namespace
