// What the real-window tests of the page share: scripted model streams, scripts run in the
// page with a few query helpers, waiting, clicking, sending, screenshots, the language
// preference and a model service set up through the settings form.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira::testing::page {

using namespace std::chrono_literals;
using tovira::testing::OrderedJson;
using tovira::testing::ScriptedReply;
using tovira::testing::WebDriverPage;

// An OpenAI chat-completions stream of these pieces, one event per piece.
inline std::string chat_stream(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    OrderedJson chunk = {{"id", "c1"}, {"choices", OrderedJson::array({{{"index", 0}, {"delta", {{"content", p}}}}})}};
    out += "data: " + chunk.dump() + "\n\n";
  }
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n";
  out += R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})"
         "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// A chat-completions stream in which the model calls one tool (arguments in two pieces).
inline std::string tool_call_stream(const std::string& name, const OrderedJson& arguments,
                                    const std::string& call_id = "call_write_1") {
  std::string args = arguments.dump();
  // Halved on a character boundary: each piece is sent as a JSON string of its own.
  auto half = args.size() / 2;
  while (half > 0 && (static_cast<unsigned char>(args[half]) & 0xC0) == 0x80) --half;
  auto piece = [&](const OrderedJson& call) {
    OrderedJson chunk = {{"id", "c2"},
                         {"choices", OrderedJson::array({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}})}};
    return "data: " + chunk.dump() + "\n\n";
  };
  std::string out = piece({{"index", 0},
                           {"id", call_id},
                           {"type", "function"},
                           {"function", {{"name", name}, {"arguments", args.substr(0, half)}}}});
  out += piece({{"index", 0}, {"function", {{"arguments", args.substr(half)}}}});
  out += R"(data: {"id":"c2","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

inline ScriptedReply slow(const std::vector<std::string>& pieces, std::chrono::milliseconds delay) {
  ScriptedReply r = ScriptedReply::sse(chat_stream(pieces), 64);
  r.chunk_delay = delay;
  return r;
}

// An answer long enough to be stopped while it streams: word0 … word299, a word each 50 ms.
inline ScriptedReply long_words() {
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("word" + std::to_string(i) + " ");
  return slow(many, std::chrono::milliseconds(50));
}

// Helpers every script gets: query by selector or by a button's text, and typing that the
// page's input handlers see.
inline constexpr const char* kHelpers = R"JS(
const $ = (s) => document.querySelector(s);
const $$ = (s) => Array.from(document.querySelectorAll(s));
const button = (text) => $$("button").find((b) => b.textContent.trim() === text || b.getAttribute("aria-label") === text);
const type = (el, v) => { el.value = v; el.dispatchEvent(new Event("input", { bubbles: true })); };
const enter = (el) => el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
)JS";

inline OrderedJson run(WebDriverPage& page, const std::string& body) {
  return page.execute(std::string(kHelpers) + body);
}

inline bool wait_true(WebDriverPage& page, const std::string& expr, std::chrono::seconds limit) {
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

inline void click(WebDriverPage& page, const std::string& text) {
  auto ok =
      run(page, "const b = button(" + OrderedJson(text).dump() + "); if (!b) return false; b.click(); return true;");
  ASSERT_TRUE(ok.is_boolean() && ok.get<bool>()) << "no button " << text;
}

// A real pointer click (the X server's, through XTEST) on the middle of the element the
// expression names, scrolled into view first.
inline void pointer_click(tovira::testing::Desktop& desktop, WebDriverPage& page, const std::string& element) {
  auto at = run(page, "const e = " + element +
                          "; if (!e) return null; e.scrollIntoView({block: 'center'}); const r = "
                          "e.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + "
                          "r.height / 2)];");
  ASSERT_TRUE(at.is_array()) << "nothing to click: " << element;
  std::string id = desktop.run("xdotool search --onlyvisible --name '^Tovira$' | head -1");
  id.erase(id.find_last_not_of('\n') + 1);
  ASSERT_FALSE(id.empty()) << "no window";
  desktop.run("xdotool mousemove --window " + id + " " + std::to_string(at[0].get<int>()) + " " +
              std::to_string(at[1].get<int>()) + " click 1");
}

inline void send(WebDriverPage& page, const std::string& text) {
  run(page, "const t = $('#composer-text'); type(t, " + OrderedJson(text).dump() + "); enter(t); return true;");
}

inline void screenshot(tovira::testing::Desktop& desktop, const std::string& name) {
  // The window's pixels follow the page a few frames later.
  std::this_thread::sleep_for(600ms);
  std::filesystem::path dir = std::filesystem::path(TOVIRA_BINARY_DIR) / "ui" / "screenshots";
  std::filesystem::create_directories(dir);
  desktop.run("import -window root '" + (dir / ("window-" + name + ".png")).string() + "'");
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the page was told, for failure messages.
inline std::string events_text(WebDriverPage& page) {
  std::string out;
  for (const auto& e : page.collected("tovira://agent-event")) out += e.dump().substr(0, 400) + "\n";
  return out;
}

inline std::string agent_texts(WebDriverPage& page) {
  return run(page, "return $$('.msg.agent').map((m) => m.textContent.trim()).join('|');").get<std::string>();
}

// The interface language saved as Chinese, so the page shows its Chinese texts.
inline void chinese(const tovira::testing::TempHome& home) {
  auto dir = home.path() / ".config" / "com.tovira.desktop";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "desktop-preferences.json") << R"({"language":"zh-CN"})";
}

// Creates a model service at this base URL, through the settings form.
inline void add_service(WebDriverPage& page, const std::string& name, const std::string& base_url) {
  // In whichever language the window is shown.
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && (button('模型服务') || button('Model services'))", 20s));
  bool zh = run(page, "return !!button('模型服务');").get<bool>();
  click(page, zh ? "模型服务" : "Model services");
  ASSERT_TRUE(wait_true(page, zh ? "button('添加模型服务')" : "button('Add model service')", 10s));
  click(page, zh ? "添加模型服务" : "Add model service");
  ASSERT_TRUE(wait_true(page, "$('form.form input')", 10s));
  run(page, "const f = $('form.form'); type(f.querySelector('input'), " + OrderedJson(name).dump() +
                ");"
                "type(f.querySelector('input[type=url]'), " +
                OrderedJson(base_url).dump() +
                ");"
                "type(f.querySelector('input[type=password]'), 'sk-test');"
                "type(f.querySelector('textarea'), 'm');"
                "f.querySelector('button[type=submit]').click(); return true;");
  ASSERT_TRUE(wait_true(
      page, "$$('.settings-list .entry').some((e) => e.textContent.includes(" + OrderedJson(name).dump() + "))", 10s))
      << run(page,
             "return $$('.toast').map((t) => t.textContent).join('|') + ' | ' + $$('form.form input').map((i) => "
             "i.value).join(',') + ' | ' + document.body.innerText;")
             .dump();
}

// Creates a model service pointing at the scripted model server.
inline void add_model_service(WebDriverPage& page, tovira::testing::ScriptedModelServer& models) {
  add_service(page, "脚本模型", models.base_url() + "/v1");
}

// A model service at the scripted server and a new session of it, open in the chat view.
inline void open_new_session(WebDriverPage& page, tovira::testing::ScriptedModelServer& models) {
  add_service(page, "Scripted", models.base_url() + "/v1");
  click(page, "Chat");
  click(page, "New session");
  ASSERT_TRUE(wait_true(page, "$('button.policy') && window.__toviraApp.currentId.value", 10s));
}

// The approval profile that asks before every write, chosen from the message box's chip.
inline void ask_before_every_write(WebDriverPage& page) {
  run(page, "$('button.policy').click(); return true;");
  ASSERT_TRUE(wait_true(page, "$$('input[name=composer-profile]').length === 4", 10s));
  run(page, "$$('input[name=composer-profile]')[2].click(); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.settings.value.profile === 'always'", 10s));
}

}  // namespace tovira::testing::page
