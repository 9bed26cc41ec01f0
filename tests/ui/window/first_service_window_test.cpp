// The first model service set up in the real window, from a fresh home to a first answer:
// the form stands in the empty chat, the model list and a connection test come from the
// service before anything is saved, and the one save opens a chat with the service's model.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using tovira::testing::OrderedJson;
using tovira::testing::ScriptedReply;
using tovira::testing::WebDriverPage;

// An OpenAI chat-completions stream of these pieces, a little apart.
ScriptedReply slow(const std::vector<std::string>& pieces, std::chrono::milliseconds delay) {
  std::string out;
  for (const auto& p : pieces) {
    OrderedJson chunk = {{"id", "c1"}, {"choices", OrderedJson::array({{{"index", 0}, {"delta", {{"content", p}}}}})}};
    out += "data: " + chunk.dump() + "\n\n";
  }
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n";
  out += "data: [DONE]\n\n";
  ScriptedReply r = ScriptedReply::sse(out, 64);
  r.chunk_delay = delay;
  return r;
}

constexpr const char* kHelpers = R"JS(
const $ = (s) => document.querySelector(s);
const $$ = (s) => Array.from(document.querySelectorAll(s));
const button = (text) => $$("button").find((b) => b.textContent.trim() === text || b.getAttribute("aria-label") === text);
const type = (el, v) => { el.value = v; el.dispatchEvent(new Event("input", { bubbles: true })); };
const enter = (el) => el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
)JS";

OrderedJson run(WebDriverPage& page, const std::string& body) { return page.execute(std::string(kHelpers) + body); }

bool wait_true(WebDriverPage& page, const std::string& expr, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      auto v = run(page, "return !!(" + expr + ");");
      if (v.is_boolean() && v.get<bool>()) return true;
    } catch (...) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void click(WebDriverPage& page, const std::string& text) {
  auto ok =
      run(page, "const b = button(" + OrderedJson(text).dump() + "); if (!b) return false; b.click(); return true;");
  ASSERT_TRUE(ok.is_boolean() && ok.get<bool>()) << "no button " << text;
}

void send(WebDriverPage& page, const std::string& text) {
  run(page, "const t = $('#composer-text'); type(t, " + OrderedJson(text).dump() + "); enter(t); return true;");
}

void screenshot(tovira::testing::Desktop& desktop, const std::string& name) {
  // The window's pixels follow the page a few frames later.
  std::this_thread::sleep_for(600ms);
  std::filesystem::path dir = std::filesystem::path(TOVIRA_BINARY_DIR) / "ui" / "screenshots";
  std::filesystem::create_directories(dir);
  desktop.run("import -window root '" + (dir / ("window-" + name + ".png")).string() + "'");
}

std::string events_text(WebDriverPage& page) {
  std::string out;
  for (const auto& e : page.collected("tovira://agent-event")) out += e.dump().substr(0, 400) + "\n";
  return out;
}

std::string agent_texts(WebDriverPage& page) {
  return run(page, "return $$('.msg.agent').map((m) => m.textContent.trim()).join('|');").get<std::string>();
}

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
}

}  // namespace
