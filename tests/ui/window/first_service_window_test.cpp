// The first model service set up in the real window, from a fresh home to a first answer:
// the form stands in the empty chat, the model list and a connection test come from the
// service before anything is saved, and the one save opens a chat with the service's model,
// which is the default model from then on.
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

TEST(PageWindow, FirstServiceFromAFreshHomeToAFirstAnswer) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  // The service's model list, as an OpenAI-style service gives it; asked any number of times.
  models.http().route("GET", "/v1/models", [](const tovira::testing::RecordedRequest&) {
    return tovira::testing::Reply::json(
        200,
        R"({"object":"list","data":[{"id":"script-model","object":"model"},{"id":"script-mini","object":"model"}],)"
        R"("has_more":false})");
  });
  tovira::testing::Desktop desktop(home.path());
  models.push(slow({"Hello ", "from the ", "scripted model."}, 20ms));
  auto page = desktop.drive();
  page.collect("tovira://agent-event");

  // No click: the form stands where the conversation will be.
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && $('.onboard form.form')", 20s)) << events_text(page);
  // Typing goes into the form's first field, not into a message box that cannot send yet.
  EXPECT_TRUE(wait_true(page, "document.activeElement === $('.onboard form.form input')", 5s))
      << run(page, "return document.activeElement.outerHTML;").dump();
  run(page,
      "const f = $('.onboard form.form'); type(f.querySelector('input'), 'Scripted');"
      "const t = f.querySelector('select'); t.value = 'local'; t.dispatchEvent(new Event('change', { bubbles: true }));"
      "type(f.querySelector('input[type=url]'), " +
          OrderedJson(models.base_url() + "/v1").dump() + "); return true;");
  click(page, "Test connection");
  ASSERT_TRUE(wait_true(page, "$('.onboard [role=status]') && /2/.test($('.onboard [role=status]').textContent)", 15s))
      << run(page, "return document.body.innerText;").dump();
  EXPECT_EQ(run(page, "return $('.onboard textarea').value;").get<std::string>(), "");
  click(page, "Fetch models");
  ASSERT_TRUE(
      wait_true(page, "$('.onboard textarea').value.split('\\n').sort().join(',') === 'script-mini,script-model'", 15s))
      << run(page, "return document.body.innerText;").dump();
  EXPECT_TRUE(wait_true(page, "$$('.onboard .cap-hints dd').length === 4", 5s));
  EXPECT_EQ(run(page, "return window.__toviraApp.providers.value.length;").get<int>(), 0) << "nothing saved yet";
  run(page, "$('.onboard textarea').scrollIntoView({ block: 'start' }); return true;");
  // Only the form scrolls: the window's own layout stays where it was.
  EXPECT_EQ(run(page, "return document.scrollingElement.scrollTop;").get<int>(), 0);
  screenshot(desktop, "first-service-models");
  // The chat takes the first model of the list as the form shows it.
  auto first = run(page, "return $('.onboard textarea').value.split('\\n')[0];").get<std::string>();
  ASSERT_FALSE(first.empty());

  click(page, "Save and start chatting");
  ASSERT_TRUE(wait_true(page,
                        "window.__toviraApp.currentId.value && !$('.onboard') && $('#composer-text') && "
                        "window.__toviraApp.model.value && window.__toviraApp.model.value.model === " +
                            OrderedJson(first).dump(),
                        15s))
      << run(page, "return $$('.toast').map((t) => t.textContent).join('|') + ' | ' + document.body.innerText;").dump();
  send(page, "hi");
  ASSERT_TRUE(
      wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Hello from the scripted model.'))", 30s))
      << agent_texts(page) << "\n"
      << events_text(page);
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model(), first);
  EXPECT_TRUE(models.problems().empty());
  // The two list requests (the test and the fetch) and the one chat request.
  EXPECT_EQ(models.http().requests().size(), 3u);
  // The service is the default model's too, which scheduled tasks run with: the settings never
  // say there is no default model while the chat works.
  auto prefs =
      OrderedJson::parse(read_file(home.path() / ".config" / "com.tovira.desktop" / "desktop-preferences.json"));
  EXPECT_EQ(prefs["model"], first) << prefs.dump();
  click(page, "Preferences");
  ASSERT_TRUE(wait_true(page, "$('input[name=profile]')", 10s));
  EXPECT_FALSE(run(page, "return document.body.innerText.includes('No default model yet');").get<bool>());
}

}  // namespace
