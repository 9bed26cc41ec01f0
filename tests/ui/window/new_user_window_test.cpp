// What a new user meets in the real window: a scheduled task made in its form runs with the
// model chosen there, the forms of scheduled tasks, goals and mail are laid out as forms, and
// the English window reads as English.
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

std::string body_text(WebDriverPage& page) { return run(page, "return document.body.innerText;").dump(); }

TEST(NewUserWindow, AScheduledTaskMadeInItsFormRunsWithTheModelChosenThere) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  models.push(slow({"Daily ", "summary done."}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  add_service(page, "Scripted", models.base_url() + "/v1");

  click(page, "Scheduled tasks");
  ASSERT_TRUE(wait_true(page, "button('New scheduled task')", 10s)) << body_text(page);
  // Nothing has set the model scheduled tasks run with yet: the list says so.
  EXPECT_TRUE(wait_true(page, "document.body.innerText.includes('No default model yet')", 5s)) << body_text(page);
  click(page, "New scheduled task");
  ASSERT_TRUE(wait_true(page, "$('.schedule-editor select[name=model]')", 10s)) << body_text(page);
  EXPECT_EQ(
      run(page, "return $('.schedule-editor select[name=model]').selectedOptions[0].textContent;").get<std::string>(),
      "m");
  run(page,
      "const f = $('.schedule-editor'); type(f.querySelector('[name=name]'), 'Daily summary');"
      "type(f.querySelector('[name=prompt]'), 'Summarize the day.'); return true;");
  // Labels stand above their fields, not beside them on one line.
  auto layout = run(page,
                    "const l = $('.schedule-editor [name=name]').closest('label').querySelector('span');"
                    "const i = $('.schedule-editor [name=name]');"
                    "return { labelBottom: l.getBoundingClientRect().bottom, inputTop: i.getBoundingClientRect().top,"
                    " inputWidth: i.getBoundingClientRect().width };");
  EXPECT_LE(layout["labelBottom"].get<double>(), layout["inputTop"].get<double>() + 1) << layout.dump();
  EXPECT_GT(layout["inputWidth"].get<double>(), 200) << layout.dump();
  screenshot(desktop, "schedule-form");
  run(page, "$('.schedule-editor button[type=submit]').click(); return true;");
  ASSERT_TRUE(wait_true(
      page, "!$('.schedule-editor') && $$('.schedule strong').some((s) => s.textContent === 'Daily summary')", 10s))
      << body_text(page);

  // The choice is the desktop's default model, which the scheduled runs read.
  auto prefs =
      OrderedJson::parse(read_file(home.path() / ".config" / "com.tovira.desktop" / "desktop-preferences.json"));
  EXPECT_EQ(prefs["model"], "m") << prefs.dump();
  ASSERT_TRUE(prefs["providerId"].is_number_integer()) << prefs.dump();
  click(page, "Run now Daily summary");
  ASSERT_TRUE(wait_true(page, "document.body.innerText.includes('The scheduled task started')", 20s))
      << body_text(page);
  for (int i = 0; i < 200 && models.calls().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(models.calls().size(), 1u) << events_text(page);
  EXPECT_EQ(models.calls()[0].model(), "m");
  click(page, "Open session");
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Daily summary done.'))", 30s))
      << agent_texts(page) << "\n"
      << events_text(page);

  // Diagnostics name the provider the runs use.
  auto report = page.invoke("desktop_diagnostics", {{"action", "read"}});
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_NE(report.value.get<std::string>().find("Provider: #" + std::to_string(prefs["providerId"].get<int>())),
            std::string::npos)
      << report.value.get<std::string>();
}

// "Open skills folder" always leaves the user knowing where the folder is: opened in a file
// manager, or shown with its path when this desktop has none for folders.
TEST(NewUserWindow, OpenSkillsFolderShowsWhereTheFolderIs) {
  tovira::testing::TempHome home;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && button('Skills')", 20s));
  click(page, "Skills");
  ASSERT_TRUE(wait_true(page, "button('Open skills folder')", 10s));
  click(page, "Open skills folder");
  auto dir = (home.path() / ".agents" / "skills").string();
  ASSERT_TRUE(
      wait_true(page,
                "($('#skills-folder-path') && $('#skills-folder-path').textContent === " + OrderedJson(dir).dump() +
                    ") || $$('.toast').some((t) => t.textContent === 'Opened ' + " + OrderedJson(dir).dump() + ")",
                10s))
      << body_text(page);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_FALSE(run(page, "return !!$('.skills [role=alert]');").get<bool>()) << body_text(page);
}

}  // namespace
