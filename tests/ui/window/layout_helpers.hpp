// What the window's layout tests share: a window of a given size in a given language (the
// size remembered from the last run, as a user who left it so would have it), a conversation
// in it, real pointer clicks and wheel turns at a page element, real keys, geometry read
// through WebDriver, and screenshots of the window alone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tests/ui/window/page_helpers.hpp"

namespace tovira::testing::layout {

using namespace tovira::testing::page;

// Geometry in the page: an element's box inside the viewport, and not covered by anything
// drawn over it (what is at a few points across it is the element or inside it).
inline constexpr const char* kGeometry = R"JS(
const rectOf = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
const inView = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0 && r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5; };
const uncovered = (el) => { const r = el.getBoundingClientRect(); return [[0.5, 0.5], [0.2, 0.5], [0.8, 0.5], [0.5, 0.2], [0.5, 0.8]].every(([fx, fy]) => { const at = document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy); return !!at && (at === el || el.contains(at)); }); };
const seen = (el) => !!el && inView(el) && uncovered(el);
)JS";

class SizedWindow {
 public:
  // A window of width × height logical pixels, in English or in Chinese, on a screen of
  // `screen` ("WIDTHxHEIGHT"); approvals asked for every tool ("always"), so a card comes.
  SizedWindow(int width, int height, bool chinese, const std::string& screen = "1280x800") : zh(chinese) {
    auto config = home.path() / ".config";
    tovira::testing::write(config / "tovira" / "window-size.json",
                           "{\"width\":" + std::to_string(width) + ".0,\"height\":" + std::to_string(height) + ".0}");
    tovira::testing::write(config / "com.tovira.desktop" / "desktop-preferences.json",
                           std::string("{\"language\":\"") + (zh ? "zh-CN" : "en") + "\",\"profile\":\"always\"}");
    std::filesystem::create_directories(home.path() / "tovira");
    desktop = std::make_unique<tovira::testing::Desktop>(home.path(), true, screen);
    page.emplace(desktop->drive());
  }

  // This text in the window's language.
  std::string t(const std::string& en, const std::string& cn) const { return zh ? cn : en; }

  // Geometry helpers and then `body`, run in the page.
  OrderedJson js(const std::string& body) { return run(*page, std::string(kGeometry) + body); }
  bool until(const std::string& expr, std::chrono::seconds limit = 10s) {
    return wait_true(*page, "(() => { " + std::string(kGeometry) + " return " + expr + "; })()", limit);
  }
  std::string text() { return run(*page, "return document.body.innerText;").get<std::string>(); }

  // Where the page's top-left corner is on the screen: the window's inner area, as xwininfo
  // reads it (the position xdotool reports is the frame's, off by the title bar).
  std::pair<int, int> origin() {
    std::string id = desktop->run("xdotool search --onlyvisible --name '^Tovira$' | head -1");
    id.erase(id.find_last_not_of("\n") + 1);
    std::string info = desktop->run("xwininfo -id " + id);
    auto value = [&](const std::string& key) {
      auto at = info.find(key);
      return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + key.size());
    };
    return {value("Absolute upper-left X:"), value("Absolute upper-left Y:")};
  }

  // The real pointer moved to a point of the page (page coordinates) and clicked there.
  void click_at(double x, double y, int button = 1) {
    auto [ox, oy] = origin();
    desktop->run("xdotool mousemove " + std::to_string(ox + static_cast<int>(x)) + " " +
                 std::to_string(oy + static_cast<int>(y)) + " click " + std::to_string(button));
  }
  // The real pointer clicks the middle of the element `expr` finds; false when there is none.
  bool click_on(const std::string& expr, int button = 1) {
    auto at = js("const el = " + expr +
                 "; if (!el) return null; const r = el.getBoundingClientRect();"
                 " return [r.left + r.width / 2, r.top + r.height / 2];");
    if (!at.is_array()) return false;
    click_at(at[0].get<double>(), at[1].get<double>(), button);
    return true;
  }
  // Wheel clicks (4 up, 5 down) with the pointer over the element `expr` finds.
  bool wheel_on(const std::string& expr, int button, int clicks) {
    auto at = js("const el = " + expr +
                 "; if (!el) return null; const r = el.getBoundingClientRect();"
                 " return [r.left + r.width / 2, r.top + r.height / 2];");
    if (!at.is_array()) return false;
    auto [ox, oy] = origin();
    desktop->run("xdotool mousemove " + std::to_string(ox + at[0].get<int>()) + " " +
                 std::to_string(oy + at[1].get<int>()) + " click --repeat " + std::to_string(clicks) + " --delay 30 " +
                 std::to_string(button));
    return true;
  }
  // A real key on the focused window.
  void key(const std::string& name) { desktop->key(name); }

  // The window alone as a PNG, under the build tree's ui/screenshots/layout.
  void shot(const std::string& name) {
    std::this_thread::sleep_for(600ms);
    auto dir = std::filesystem::path(TOVIRA_BINARY_DIR) / "ui" / "screenshots" / "layout";
    std::filesystem::create_directories(dir);
    std::string id = desktop->run("xdotool search --onlyvisible --name '^Tovira$' | head -1");
    id.erase(id.find_last_not_of("\n") + 1);
    if (id.empty()) return;
    desktop->run("import -window " + id + " '" + (dir / (name + ".png")).string() + "'");
  }

  // A model service on the scripted server, then a new session; the window shows the chat.
  void open_session() {
    add_service(*page, "Scripted", models.base_url() + "/v1");
    click(*page, t("Chat", "对话"));
    run(*page, "window.__toviraApp.newSession(); return true;");
    ASSERT_TRUE(until("!!$('#composer-text') && !!window.__toviraApp.currentId.value")) << text();
  }

  // Sends `text` and waits until the answer ending in `last` is there and the turn is over.
  void exchange(const std::string& message, const std::string& last) {
    send(*page, message);
    ASSERT_TRUE(until("$$('.msg.agent').some((m) => m.textContent.includes(" + OrderedJson(last).dump() +
                          ")) && !$('.composer .stop')",
                      30s))
        << agent_texts(*page);
  }

  tovira::testing::TempHome home;
  tovira::testing::ScriptedModelServer models;
  bool zh = false;
  std::unique_ptr<tovira::testing::Desktop> desktop;
  std::optional<WebDriverPage> page;
};

// An answer of several paragraphs, each a few lines at the smallest window's width.
inline std::vector<std::string> long_answer(const std::string& tag) {
  std::vector<std::string> pieces;
  for (int i = 1; i <= 6; ++i)
    pieces.push_back("Paragraph " + std::to_string(i) + " of " + tag +
                     ": the agent explains what it read and what it changed, in words long enough to wrap. \n\n");
  pieces.push_back("End of " + tag + ".");
  return pieces;
}

}  // namespace tovira::testing::layout
