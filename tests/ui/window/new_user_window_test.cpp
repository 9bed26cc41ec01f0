// What a new user meets in the real window: a scheduled task made in its form runs with the
// model chosen there, the forms of scheduled tasks, goals and mail are laid out as forms, and
// the English window reads as English.
#include <algorithm>
#include <fstream>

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

  // The first service added made its model the default, which scheduled tasks run with.
  auto prefs_path = home.path() / ".config" / "com.tovira.desktop" / "desktop-preferences.json";
  auto first = OrderedJson::parse(read_file(prefs_path));
  EXPECT_EQ(first["model"], "m") << first.dump();
  click(page, "Scheduled tasks");
  ASSERT_TRUE(wait_true(page, "button('New scheduled task')", 10s)) << body_text(page);
  EXPECT_FALSE(run(page, "return document.body.innerText.includes('No default model yet');").get<bool>())
      << body_text(page);
  click(page, "New scheduled task");
  ASSERT_TRUE(wait_true(page, "$('.schedule-editor select[name=model]')", 10s)) << body_text(page);
  EXPECT_EQ(
      run(page, "return $('.schedule-editor select[name=model]').selectedOptions[0].textContent;").get<std::string>(),
      "m");
  // The form says what its model field sets: the default, for every task and new chats.
  auto hint =
      run(page, "return $('.schedule-editor select[name=model]').closest('label').innerText;").get<std::string>();
  EXPECT_NE(hint.find("Model (the default model)"), std::string::npos) << hint;
  EXPECT_NE(hint.find("changes the default, for every scheduled task and for new chats"), std::string::npos) << hint;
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
  auto prefs = OrderedJson::parse(read_file(prefs_path));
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
// manager, or shown with its path when this desktop has none for folders. A skill made outside
// the window shows without leaving the view.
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
  // Where nothing could show it, the reason is told once, in the sentence that says so.
  if (run(page, "return !!$('#skills-folder-path');").get<bool>()) {
    auto told = run(page, "return $('.skills-folder').innerText;").get<std::string>();
    EXPECT_EQ(told.find("Could not open the skills folder: "), 0u) << told;
    EXPECT_EQ(told.find("file manager"), told.rfind("file manager")) << told;
  }

  // A skill made outside the window while it shows the list: the pointer coming back over the
  // window lists it, and so does Refresh pressed with the real pointer.
  auto skill = home.path() / ".agents" / "skills" / "greeter";
  std::filesystem::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: greeter\ndescription: Greets in verse\n---\nGreet.\n";
  desktop.run("xdotool mousemove 1275 795");
  std::this_thread::sleep_for(300ms);
  desktop.run("xdotool search --onlyvisible --name '^Tovira$' mousemove --window %1 400 300");
  EXPECT_TRUE(wait_true(page, "$$('.skill strong').some((s) => s.textContent === 'greeter')", 10s)) << body_text(page);
  auto other = home.path() / ".agents" / "skills" / "summarizer";
  std::filesystem::create_directories(other);
  std::ofstream(other / "SKILL.md") << "---\nname: summarizer\ndescription: Sums up\n---\nSum up.\n";
  pointer_click(desktop, page, "$('.skills-refresh')");
  EXPECT_TRUE(wait_true(page, "$$('.skill strong').some((s) => s.textContent === 'summarizer')", 10s))
      << body_text(page);
}

// A chat the service refuses (401) says why and leads to that service's settings; the banner
// for the message that did not complete calls it a failure, not an interruption, and goes when
// dismissed. A service of the default kind at an http:// address is told how to go local.
TEST(NewUserWindow, ARefusedChatSaysWhyAndTheBannerGoesOnceDismissed) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  models.http().route("GET", "/v1/models", [](const tovira::testing::RecordedRequest&) {
    return tovira::testing::Reply::json(200, R"({"object":"list","data":[{"id":"m","object":"model"}]})");
  });
  models.push(ScriptedReply::error(
      401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  open_new_session(page, models);
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "hello");
  ASSERT_TRUE(wait_true(page, "$('.notice.error') && !$('.composer .stop')", 30s)) << events_text(page);
  auto notice = run(page, "return $('.notice.error').textContent;").get<std::string>();
  EXPECT_NE(notice.find("The model service answered HTTP 401"), std::string::npos) << notice;
  EXPECT_NE(notice.find("refused the API key (HTTP 401)"), std::string::npos) << notice;
  EXPECT_NE(notice.find(models.base_url()), std::string::npos) << notice;
  ASSERT_TRUE(wait_true(page, "$('.banner.recovery')", 10s)) << body_text(page);
  auto banner = run(page, "return $('.banner.recovery').textContent;").get<std::string>();
  EXPECT_NE(banner.find("The last message did not complete"), std::string::npos) << banner;
  EXPECT_EQ(banner.find("interrupted"), std::string::npos) << banner;
  screenshot(desktop, "english-refused-chat");
  run(page, "$('.banner.recovery').querySelector('button:last-of-type').click(); return true;");
  ASSERT_TRUE(wait_true(page, "!$('.banner.recovery')", 10s))
      << body_text(page) << run(page, "return $$('.toast').map((t) => t.textContent).join('|');").dump();
  std::string session = run(page, "return window.__toviraApp.currentId.value;").get<std::string>();
  auto work = page.invoke("desktop_rpc", {{"method", "session/work"}, {"params", {{"sessionId", session}}}});
  ASSERT_TRUE(work.ok) << work.error;
  EXPECT_EQ(work.value["pending"], OrderedJson::array()) << work.value.dump();

  // The notice's next step opens the settings on the service that refused.
  run(page, "$('.notice.error button').click(); return true;");
  ASSERT_TRUE(
      wait_true(page, "window.__toviraApp.view.value === 'providers' && $('.settings-list .entry.active')", 5s));
  EXPECT_NE(run(page, "return $('.settings-list .entry.active').textContent;").get<std::string>().find("Scripted"),
            std::string::npos);

  // An http:// address for the default kind: the refusal says the local kind takes it.
  click(page, "Add model service");
  ASSERT_TRUE(wait_true(page, "$('form.form input[type=url]')", 10s));
  run(page,
      "const f = $('form.form'); type(f.querySelector('input'), 'Local');"
      "type(f.querySelector('input[type=url]'), " +
          OrderedJson(models.base_url() + "/v1").dump() + "); return true;");
  click(page, "Test connection");
  ASSERT_TRUE(wait_true(page, "$('form.form .form-error')", 15s)) << body_text(page);
  auto refusal = run(page, "return $('form.form .form-error').textContent;").get<std::string>();
  EXPECT_NE(refusal.find("The model service needs an HTTPS address"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("Local or LAN service, Ollama or LM Studio"), std::string::npos) << refusal;
  click(page, "Use the Local or LAN service type");
  EXPECT_EQ(run(page, "return $('form.form select').value;").get<std::string>(), "local");
  click(page, "Test connection");
  EXPECT_TRUE(
      wait_true(page, "$('form.form [role=status]') && /1 model/.test($('form.form [role=status]').textContent)", 15s))
      << body_text(page);
}

// Labels stand above their fields, as wide as the form, in this form.
void expect_stacked(WebDriverPage& page, const std::string& form) {
  auto v = run(page,
               "return $$(" + OrderedJson(form + " label.field").dump() +
                   ").filter((l) => l.querySelector('input:not([type=checkbox]), textarea, select'))"
                   ".map((l) => { const s = l.querySelector('span').getBoundingClientRect();"
                   " const i = l.querySelector('input:not([type=checkbox]), textarea, select').getBoundingClientRect();"
                   " return s.bottom <= i.top + 1 && i.width > 100; });");
  ASSERT_TRUE(v.is_array() && !v.empty()) << form << " " << v.dump();
  for (const auto& ok : v) EXPECT_TRUE(ok.get<bool>()) << form << " " << v.dump();
}

// The English window: the goal and mail forms, the channels, and an approval card read as
// English, with the server's fixed texts explained.
TEST(NewUserWindow, TheEnglishWindowReadsAsEnglish) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  auto prefs = home.path() / ".config" / "com.tovira.desktop";
  std::filesystem::create_directories(prefs);
  std::ofstream(prefs / "desktop-preferences.json") << R"({"language":"en","profile":"always"})";
  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("write_file", {{"path", "plan.md"}, {"content", "# Plan\n"}})));
  models.push(slow({"Written."}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  open_new_session(page, models);
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));

  // The goal form, folded under the conversation until opened.
  ASSERT_TRUE(wait_true(page, "$('.goal h3 button')", 10s));
  run(page, "$('.goal h3 button').click(); return true;");
  ASSERT_TRUE(wait_true(page, "$('.goal-form')", 5s));
  run(page,
      "const f = $('.goal-form'); type(f.querySelector('textarea'), 'Ship the release notes');"
      "type(f.querySelectorAll('textarea')[1], 'The notes are published'); return true;");
  expect_stacked(page, ".goal-form");
  auto goal = run(page,
                  "const g = $('.goal').getBoundingClientRect(), c = $('.composer').getBoundingClientRect();"
                  " return { left: g.left, composerLeft: c.left, width: g.width };");
  EXPECT_GE(goal["left"].get<double>(), goal["composerLeft"].get<double>() - 1) << goal.dump();
  screenshot(desktop, "goal-form");
  run(page, "$('.goal h3 button').click(); return true;");

  // An approval card's title is the server's, explained.
  send(page, "write the plan");
  ASSERT_TRUE(wait_true(page, "$('.card.approval')", 30s)) << events_text(page);
  auto card = run(page, "return $('.card.approval header').textContent;").get<std::string>();
  EXPECT_EQ(card, "Your approval is needed Write a file") << card;
  screenshot(desktop, "english-approval");
  click(page, "Allow once");
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Written.'))", 30s));

  click(page, "Mail");
  // The form is drawn as soon as the mail plugin is listed, its fields once their settings arrive.
  ASSERT_TRUE(wait_true(page, "$('.mail-form label.field')", 20s)) << body_text(page);
  auto labels = run(page, "return $$('.mail-form label.field > span:first-child').map((s) => s.textContent).join('|');")
                    .get<std::string>();
  EXPECT_EQ(labels,
            "E-mail address *|App password *|Sender name|Sign-in name|Incoming (IMAP) server|Incoming port|"
            "Outgoing (SMTP) server|Outgoing port")
      << labels;
  run(page, "type($('.mail-form input[name=address]'), 'me@example.com'); return true;");
  // The test uses the saved account: with changes in the form, the button says it saves them first.
  EXPECT_TRUE(
      wait_true(page, "button('Save and test') && !button('Save and test').disabled && $('#mail-test-hint')", 5s))
      << body_text(page);
  EXPECT_NE(run(page, "return $('#mail-test-hint').textContent;").get<std::string>().find("saves your changes first"),
            std::string::npos);
  expect_stacked(page, ".mail-form");
  screenshot(desktop, "mail-form");

  click(page, "Channels");
  ASSERT_TRUE(wait_true(page, "$$('.channel-plugin').length === 5", 10s)) << body_text(page);
  auto names = run(page, "return $$('.channel-plugin > .row strong').map((s) => s.textContent).sort().join('|');")
                   .get<std::string>();
  EXPECT_EQ(names, "DingTalk|Feishu (Lark)|Telegram|WeChat|WeCom");
  auto text = run(page, "return $('.channels').innerText;").get<std::string>();
  EXPECT_FALSE(std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xE4; }))
      << "Chinese left in the English channels view: " << text;
  screenshot(desktop, "english-channels");
}

// Groups and projects made from the session list, and a session filed into one, as the
// desktop's session-groups file keeps them.
TEST(NewUserWindow, GroupsAndProjectsAreMadeAndSessionsFiledIntoThem) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  auto site = home.path() / "site";
  std::filesystem::create_directories(site);
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  ASSERT_TRUE(wait_true(page, "$$('.sidebar .session-open').length === 1", 10s)) << body_text(page);
  run(page, "window.confirm = () => true; return true;");
  auto groups = [&] {
    return OrderedJson::parse(read_file(home.path() / ".config" / "tovira" / "session-groups.json"));
  };

  click(page, "New group");
  ASSERT_TRUE(wait_true(page, "$('.group-dialog [name=name]')", 5s));
  run(page,
      "type($('.group-dialog [name=name]'), 'Work'); $('.group-dialog button[type=submit]').click(); return true;");
  ASSERT_TRUE(wait_true(page, "!$('.group-dialog') && $$('.section-name').some((n) => n.textContent === 'Work')", 10s))
      << body_text(page);
  std::string group = groups()["groups"][0]["id"].get<std::string>();
  EXPECT_EQ(groups()["groups"][0]["name"], "Work");

  std::string session = run(page, "return window.__toviraApp.currentId.value;").get<std::string>();
  run(page, "$('.sidebar .session-actions .move-to-group button').click(); return true;");
  ASSERT_TRUE(wait_true(page, "$('.menu [role=menuitemradio]')", 5s));
  run(page, "$$('.menu [role=menuitemradio]').find((b) => b.textContent.includes('Work')).click(); return true;");
  ASSERT_TRUE(wait_true(page, "$('.session-section.group .session-title')", 10s)) << body_text(page);
  EXPECT_EQ(groups()["assignments"][session], group);

  click(page, "New project");
  ASSERT_TRUE(wait_true(page, "$('.group-dialog [name=folder]')", 5s));
  run(page, "type($('.group-dialog [name=name]'), 'Site'); type($('.group-dialog [name=folder]'), " +
                OrderedJson(site.string()).dump() + "); return true;");
  click(page, "Add");
  run(page, "$('.group-dialog button[type=submit]').click(); return true;");
  ASSERT_TRUE(wait_true(page, "!$('.group-dialog') && $('.session-section.project')", 10s)) << body_text(page);
  EXPECT_EQ(groups()["groups"][1]["directories"], OrderedJson::array({site.string()}));
  click(page, "New session in this project: Site");
  ASSERT_TRUE(wait_true(page, "$('.session-section.project .session-title')", 10s)) << body_text(page);
  std::string in_project = run(page, "return window.__toviraApp.currentId.value;").get<std::string>();
  EXPECT_EQ(run(page, "return window.__toviraApp.current.value.workdir;").get<std::string>(), site.string());
  EXPECT_EQ(groups()["assignments"][in_project], groups()["groups"][1]["id"]);
  screenshot(desktop, "groups");

  click(page, "Rename Work");
  ASSERT_TRUE(wait_true(page, "$('.section-head input')", 5s));
  run(page, "const i = $('.section-head input'); type(i, 'Office'); i.form.requestSubmit(); return true;");
  ASSERT_TRUE(wait_true(page, "$$('.section-name').some((n) => n.textContent === 'Office')", 5s)) << body_text(page);
  click(page, "Remove group Office");
  // Removing asks first, in the page's own dialog.
  ASSERT_TRUE(wait_true(page, "!!$('.confirm-dialog')", 5s)) << body_text(page);
  click(page, "Remove group");
  ASSERT_TRUE(wait_true(page, "!$$('.section-name').some((n) => n.textContent === 'Office')", 5s)) << body_text(page);
  EXPECT_FALSE(groups()["assignments"].contains(session)) << groups().dump();

  // A project's own remove button and question name a project, and say its folders stay. Its
  // buttons show while the pointer is over its heading.
  auto head = run(page,
                  "const r = $('.session-section.project .section-head').getBoundingClientRect();"
                  " return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)];");
  desktop.run("xdotool search --onlyvisible --name '^Tovira$' mousemove --window %1 " +
              std::to_string(head[0].get<int>()) + " " + std::to_string(head[1].get<int>()));
  ASSERT_TRUE(wait_true(page, "button('Remove project Site') && button('Remove project Site').offsetWidth > 0", 5s))
      << body_text(page);
  pointer_click(desktop, page, "button('Remove project Site')");
  ASSERT_TRUE(wait_true(page, "!!$('.confirm-dialog')", 5s)) << body_text(page);
  auto asked = run(page, "return $('.confirm-dialog').innerText;").get<std::string>();
  EXPECT_NE(asked.find("Remove the project \"Site\"?"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Its folders and their files stay as they are."), std::string::npos) << asked;
  EXPECT_TRUE(wait_true(page, "!!button('Remove project') && !button('Remove group')", 5s)) << asked;
  desktop.key("Escape");
  ASSERT_TRUE(wait_true(page, "!$('.confirm-dialog')", 5s));
  EXPECT_TRUE(std::filesystem::is_directory(site));
  EXPECT_EQ(groups()["groups"].size(), 1u) << groups().dump();
}

}  // namespace
