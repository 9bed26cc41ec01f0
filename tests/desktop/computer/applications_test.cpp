// The accessibility worker against real applications on a private desktop: reading
// gtk3-widget-factory, replacing a field's text, typing at the caret of a zenity entry, and
// AT-SPI peers that never answer or nest 5,000 levels deep. pyatspi reads what the
// applications hold afterwards.
#include <unistd.h>

#include <fstream>
#include <set>

#include "desktop/computer/atspi/element_snapshots.hpp"
#include "desktop/computer/atspi/elements.hpp"
#include "desktop/computer/atspi/texts.hpp"
#include "desktop/computer/atspi/tree.hpp"
#include "desktop/computer/atspi/worker.hpp"
#include "tests/desktop/computer/desktop_fixture.hpp"

namespace acc = tovira_desktop::computer::accessibility;
namespace snaps = tovira_desktop::computer::element_snapshots;
namespace texts = acc::texts;
using acc::Json;
using namespace std::chrono_literals;

namespace tovira::testing {
namespace {

const uint32_t kParent = static_cast<uint32_t>(::getppid());

acc::WindowQuery query_of(uint32_t pid, uint32_t window, uint64_t elements = 250, uint64_t depth = 30) {
  acc::WindowQuery q;
  q.pid = pid;
  q.window_id = window;
  q.max_elements = elements;
  q.max_depth = depth;
  q.timeout_ms = 4000;
  return q;
}

class Applications : public AccessibilityDesktop {
 protected:
  // The first read after a start may come before the application has registered.
  acc::Snapshot read(const acc::WindowQuery& q) {
    tovira::platform::Result<acc::Snapshot> last = tovira::platform::fail("not read");
    for (int i = 0; i < 40; ++i) {
      last = acc::read_tree(kParent, q, *windows_);
      if (last && !last->state["elements"].empty() && last->state["elements"].size() > 1) return *last;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << (last ? last->state.dump() : last.error().text());
    return acc::Snapshot{Json{{"elements", Json::array()}}, {}};
  }
  static std::string fake_app() { return std::string(TOVIRA_SOURCE_DIR) + "/tests/desktop/computer/fake_atspi_app.py"; }
};

TEST_F(Applications, WidgetFactoryReadGivesTokensAndSetValueReachesTheField) {
  auto [pid, window] = start({"gtk3-widget-factory"});
  ASSERT_NE(window, 0u);
  acc::Snapshot snapshot = read(query_of(pid, window));
  const Json& state = snapshot.state;
  EXPECT_EQ(state["title"], "gtk3-widget-factory");
  EXPECT_EQ(state["elements"][0]["depth"], 0);
  EXPECT_EQ(state["elements"][0]["parent_index"], nullptr);
  ASSERT_FALSE(snapshot.bindings.empty());

  snaps::Snapshots snapshots;
  auto shown = snapshots.remember("chat-1", pid, window, snapshot);
  ASSERT_TRUE(shown);
  std::string token;
  std::size_t clickable = 0;
  for (const Json& e : (*shown)["elements"]) {
    if (e.value("can_click", false)) ++clickable;
    if (token.empty() && e.value("can_set_value", false) && e["role"] == "text") token = e["element_token"];
  }
  EXPECT_GT(clickable, 0u);
  ASSERT_FALSE(token.empty()) << shown->dump();

  auto command = snapshots.take("chat-1", {token, pid, window}, snaps::SetValue{"set by tovira 字"});
  ASSERT_TRUE(command) << command.error().text();
  auto result = acc::serve(kParent, acc::apply_of(*command), *windows_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->dump(), R"({"dispatched":true,"verified":true})");
  std::string seen = pyatspi(
      "for o in walk(app()):\n"
      "  try:\n"
      "    t=o.queryText(); s=t.getText(0,-1)\n"
      "    if s=='set by tovira 字': print('found')\n"
      "  except NotImplementedError: pass\n",
      pid);
  EXPECT_NE(seen.find("found"), std::string::npos) << seen;

  // The token was used: its second use, and every other token of that read, are refused.
  EXPECT_EQ(snapshots.take("chat-1", {token, pid, window}, snaps::SetValue{"again"}).error().text(),
            texts::kStaleToken);
  // The same binding sent again finds the text changed since its read.
  auto again = acc::elements::execute(kParent, *command, *windows_);
  EXPECT_EQ(again.error().text(), texts::kFieldChanged);
}

TEST_F(Applications, QueryKeepsMatchesWithTheirAncestors) {
  auto [pid, window] = start({"gtk3-widget-factory"});
  ASSERT_NE(window, 0u);
  acc::WindowQuery q = query_of(pid, window);
  q.query = " push BUTTON | nothing-like-this ";
  acc::Snapshot snapshot = read(q);
  const Json& elements = snapshot.state["elements"];
  ASSERT_GT(elements.size(), 1u);
  std::set<uint64_t> listed;
  for (const Json& e : elements) listed.insert(e["element_index"].get<uint64_t>());
  for (const Json& e : elements) {
    if (!e["parent_index"].is_null()) {
      EXPECT_TRUE(listed.count(e["parent_index"].get<uint64_t>())) << e.dump();
    }
  }
  EXPECT_EQ(elements[0]["element_index"], 1);
  q.query = "nothing-like-this";
  auto none = acc::read_tree(kParent, q, *windows_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->state["elements"].empty());
  EXPECT_TRUE(none->bindings.empty());

  acc::WindowQuery one = query_of(pid, window, 1);
  auto single = acc::read_tree(kParent, one, *windows_);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->state["elements"].size(), 1u);
  EXPECT_EQ(single->state["truncated"], true);
}

TEST_F(Applications, TypingInsertsAtTheCaretAndLeavesItAfterTheText) {
  auto [pid, window] = start({"zenity", "--entry", "--title=Tovira Entry", "--entry-text=abcde"});
  ASSERT_NE(window, 0u);
  read(query_of(pid, window));  // registered
  std::string moved = pyatspi(
      "for o in walk(app()):\n"
      "  if o.getRoleName()=='text' and o.getState().contains(pyatspi.STATE_FOCUSED):\n"
      "    o.queryText().setCaretOffset(3); print('caret', o.queryText().caretOffset)\n",
      pid);
  ASSERT_NE(moved.find("caret 3"), std::string::npos) << moved;
  auto result = acc::serve(kParent, acc::type_text_of({pid, window}, "XY"), *windows_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ((*result)["verified"], true);
  EXPECT_EQ((*result)["message"], texts::kTyped);
  std::string seen = pyatspi(
      "for o in walk(app()):\n"
      "  if o.getRoleName()=='text' and o.getState().contains(pyatspi.STATE_FOCUSED):\n"
      "    t=o.queryText(); print(t.getText(0,-1), t.caretOffset)\n",
      pid);
  EXPECT_NE(seen.find("abcXYde 5"), std::string::npos) << seen;
  EXPECT_EQ((*result)["caret_verified"], true);
}

TEST_F(Applications, ClickReachesTheButtonAndAChangedWindowRefusesTheAction) {
  auto [pid, window] = start({"zenity", "--entry", "--title=Tovira Click", "--entry-text=kept"});
  ASSERT_NE(window, 0u);
  acc::WindowQuery q = query_of(pid, window);
  q.query = "push button|text";
  acc::Snapshot snapshot = read(q);
  auto binding_of = [&](const std::string& role, const std::string& label) -> std::optional<acc::Bound> {
    for (const Json& e : snapshot.state["elements"]) {
      if (e["role"] != role || (!label.empty() && e["label"] != label)) continue;
      for (const acc::Bound& b : snapshot.bindings)
        if (b.index == e["element_index"].get<uint64_t>()) return b;
    }
    return std::nullopt;
  };
  auto ok = binding_of("push button", "OK");
  auto field = binding_of("text", "");
  ASSERT_TRUE(ok && field) << snapshot.state.dump();
  EXPECT_TRUE(ok->click);
  EXPECT_TRUE(field->edit);

  // Resized after the read: the element's window is no longer the one that was read.
  desktop_->run("xdotool windowsize " + std::to_string(window) + " 520 260");
  std::this_thread::sleep_for(500ms);
  acc::Command set{pid, window, field->data, acc::SetValue{"late"}};
  EXPECT_EQ(acc::elements::execute(kParent, set, *windows_).error().text(), texts::kElementChanged);
  acc::Command click{pid, window, ok->data, std::monostate{}};
  EXPECT_EQ(acc::elements::execute(kParent, click, *windows_).error().text(), texts::kElementChanged);

  // Read again: the click is handed over, and zenity answers OK with the field's text.
  snapshot = read(q);
  ok = binding_of("push button", "OK");
  ASSERT_TRUE(ok);
  auto clicked = acc::serve(kParent, acc::apply_of(acc::Command{pid, window, ok->data, std::monostate{}}), *windows_);
  ASSERT_TRUE(clicked) << clicked.error().text();
  EXPECT_EQ(clicked->dump(), Json({{"dispatched", true}, {"message", texts::kClickDispatched}}).dump());
  EXPECT_EQ(apps_.back().wait(5s), 0);
  // The application has gone since: its element is not looked for, and the answer names the
  // process whether or not the window manager has taken its window off the list yet.
  EXPECT_EQ(acc::elements::execute(kParent, set, *windows_).error().text(), texts::kForeignProcess);
}

// Typing over a selection of a single-line entry replaces it with the whole new text at
// once; in an editor whose window holds a few hundred objects (its closed menus among them)
// the focused field is still found and the text goes in at the caret.
TEST_F(Applications, TypingReplacesASelectionAndReachesAnEditorsField) {
  auto file = home_.path() / "notes.txt";
  std::ofstream(file) << "abcde";
  struct Case {
    std::vector<std::string> argv;
    std::string select;
  } cases[] = {{{"zenity", "--entry", "--title=Tovira Selection", "--entry-text=abcde"}, "t.addSelection(1, 3)"},
               {{"mousepad", "--disable-server", file.string()}, "t.setCaretOffset(1); t.setCaretOffset(3)"}};
  for (const auto& c : cases) {
    auto [pid, window] = start(c.argv);
    ASSERT_NE(window, 0u) << c.argv[0];
    read(query_of(pid, window));
    std::string selected = pyatspi(
        "for o in walk(app()):\n"
        "  if o.getRoleName()=='text' and o.getState().contains(pyatspi.STATE_FOCUSED):\n"
        "    t=o.queryText()\n"
        "    for i in range(t.getNSelections()): t.removeSelection(0)\n"
        "    " +
            c.select + "; print('ready')\n",
        pid);
    ASSERT_NE(selected.find("ready"), std::string::npos) << c.argv[0] << ": " << selected;
    auto result = acc::serve(kParent, acc::type_text_of({pid, window}, "XY"), *windows_);
    ASSERT_TRUE(result) << c.argv[0] << ": " << result.error().text();
    EXPECT_EQ((*result)["verified"], true);
    std::string seen = pyatspi(
        "for o in walk(app()):\n"
        "  if o.getRoleName()=='text' and o.getState().contains(pyatspi.STATE_FOCUSED):\n"
        "    t=o.queryText(); print(t.getText(0,-1))\n",
        pid);
    std::string expected = c.argv[0] == "zenity" ? "aXYde" : "abcXYde";
    EXPECT_NE(seen.find(expected), std::string::npos) << c.argv[0] << ": " << seen;
  }
}

// A password field is listed by its role alone, never bound, and never typed into.
TEST_F(Applications, APasswordFieldIsSealed) {
  auto [pid, window] = start({"zenity", "--password", "--title=Tovira Password"});
  ASSERT_NE(window, 0u);
  std::string typed = pyatspi(
      "for o in walk(app()):\n"
      "  if o.getRole()==pyatspi.ROLE_PASSWORD_TEXT: o.queryEditableText().setTextContents('hunter2'); print('set', "
      "o.getState().contains(pyatspi.STATE_FOCUSED))\n",
      pid);
  ASSERT_NE(typed.find("set True"), std::string::npos) << typed;  // the focused field
  acc::Snapshot snapshot = read(query_of(pid, window));
  bool listed = false;
  for (const Json& e : snapshot.state["elements"]) {
    if (e["control_type"] != 40) continue;
    listed = true;
    EXPECT_EQ(e["label"], "");
    EXPECT_EQ(e["value"], "");
    for (const acc::Bound& b : snapshot.bindings) EXPECT_NE(b.index, e["element_index"].get<uint64_t>());
  }
  EXPECT_TRUE(listed) << snapshot.state.dump();
  EXPECT_EQ(snapshot.state.dump().find("hunter2"), std::string::npos);
  auto result = acc::serve(kParent, acc::type_text_of({pid, window}, "more"), *windows_);
  EXPECT_EQ(result.error().text(), texts::kNoFocus);
}

TEST_F(Applications, AHungPeerCostsEachCallItsLimit) {
  auto [pid, window] = start({"/usr/bin/python3", fake_app(), "hung", "Hung Peer"}, false);
  ASSERT_NE(window, 0u);
  std::this_thread::sleep_for(800ms);  // registered with the registry
  auto began = std::chrono::steady_clock::now();
  auto result = acc::read_tree(kParent, query_of(pid, window), *windows_);
  auto spent = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), texts::kAmbiguous);
  EXPECT_LT(spent, 1500ms);
  auto typed = acc::serve(kParent, acc::type_text_of({pid, window}, "x"), *windows_);
  EXPECT_EQ(typed.error().text(), texts::kAmbiguous);

  // One call straight at the peer: bounded by the bus's limit.
  auto bus = acc::bus();
  ASSERT_TRUE(bus);
  auto apps = acc::children(*bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, 512);
  ASSERT_TRUE(apps);
  int probed = 0;
  for (const acc::Node& app : *apps) {
    if (acc::bus_pid(*bus, app.bus) != pid) continue;
    ++probed;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(acc::role(*bus, app));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  }
  EXPECT_EQ(probed, 1);
}

TEST_F(Applications, AFiveThousandDeepTreeIsReadWithinItsBounds) {
  auto [pid, window] = start({"/usr/bin/python3", fake_app(), "deep", "Deep Tree"}, false);
  ASSERT_NE(window, 0u);
  acc::Snapshot snapshot = read(query_of(pid, window));
  const Json& state = snapshot.state;
  EXPECT_EQ(state["truncated"], true);
  EXPECT_EQ(state["elements"].size(), 31u);
  EXPECT_EQ(state["elements"].back()["depth"], 30);
  EXPECT_LE(state["nodes_visited"].get<uint64_t>(), 250u);
  auto typed = acc::serve(kParent, acc::type_text_of({pid, window}, "x"), *windows_);
  EXPECT_EQ(typed.error().text(), texts::kNoFocus);
}

// The window answers, the element under it never does: the read lists the window alone,
// and the element's reads, sent together, cost one call limit rather than one each.
TEST_F(Applications, AnElementThatNeverAnswersCostsOneCallLimit) {
  auto [pid, window] = start({"/usr/bin/python3", fake_app(), "stall", "Stalled Child"}, false);
  ASSERT_NE(window, 0u);
  std::this_thread::sleep_for(800ms);
  auto began = std::chrono::steady_clock::now();
  auto result = acc::read_tree(kParent, query_of(pid, window), *windows_);
  auto spent = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->state["elements"].size(), 1u);
  EXPECT_EQ(result->state["nodes_visited"], 2);
  EXPECT_LT(spent, 700ms);
}

// The walk's bounds and cleaning over a tree of known shape: a repeated child, a hidden one,
// a password field with children, a label with a carriage return and a long text, a frame
// with a negative width, and the element and depth limits.
TEST_F(Applications, TheWalkKeepsItsBoundsOverAKnownTree) {
  const uint32_t shown = (1u << 8) | (1u << 24) | (1u << 25) | (1u << 30);
  Json shapes = {
      {"/o/1", {{"children", {"/o/2", "/o/2", "/o/3", "/o/4", "/o/6", "/o/7"}}}},
      {"/o/2", {{"role_name", "label"}, {"name", "first"}}},
      {"/o/3", {{"states", {1u << 8, 0}}, {"name", "hidden"}, {"children", {"/o/9"}}}},
      {"/o/4", {{"role", 40}, {"role_name", "password text"}, {"name", "secret"}, {"children", {"/o/5"}}}},
      {"/o/5", {{"name", "under the password"}}},
      {"/o/6",
       {{"name", "a\rb\tc\nd"},
        {"interfaces", {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text"}},
        {"text", std::string(1000, 'x')},
        {"children", {"/o/8"}}}},
      {"/o/7", {{"extents", {5, -6, -10, 4}}}},
      {"/o/8", {{"name", "deeper"}}},
  };
  shapes["/o/2"]["states"] = {shown, 0};
  auto file = home_.path() / "tree.json";
  std::ofstream(file) << shapes.dump();
  auto [pid, window] = start({"/usr/bin/python3", fake_app(), "tree", "Known Tree", file.string()}, false);
  ASSERT_NE(window, 0u);
  read(query_of(pid, window));
  auto scope = acc::Scope::open(kParent, pid, window, *windows_);
  ASSERT_TRUE(scope);
  auto root = scope->resolve(acc::Clock::now() + 2s);
  ASSERT_TRUE(root) << root.error().text();
  auto walk = [&](uint64_t elements, uint64_t depth) {
    return acc::walk(scope->connection(), *root, query_of(pid, window, elements, depth), acc::Clock::now() + 4s);
  };
  acc::Tree full = walk(250, 30);
  std::vector<std::string> labels;
  for (const auto& row : full.rows) labels.push_back(row.object["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Known Tree", "first", "", "ab\tc\nd", "deeper", ""}));
  EXPECT_EQ(full.nodes_visited, 8u);  // the repeat and the hidden child count, the password's child does not
  EXPECT_FALSE(full.truncated);
  EXPECT_EQ(full.rows[2].object["role"], "password text");
  EXPECT_EQ(full.rows[2].object["value"], "");
  EXPECT_EQ(full.rows[3].object["value"].get<std::string>().size(), 512u);
  EXPECT_EQ(full.rows[4].object["parent_index"], 4);
  EXPECT_EQ(full.rows[5].object["frame"].dump(), R"({"x":5,"y":-6,"width":0,"height":4})");

  acc::Tree shallow = walk(250, 1);
  EXPECT_EQ(shallow.rows.size(), 5u);
  EXPECT_TRUE(shallow.truncated);  // the labelled text has a child at depth 2
  acc::Tree one = walk(1, 30);
  EXPECT_EQ(one.rows.size(), 1u);
  EXPECT_TRUE(one.truncated);
  acc::Tree few = walk(4, 30);
  EXPECT_EQ(few.nodes_visited, 4u);
  EXPECT_TRUE(few.truncated);
}

// A title that X11 listings cut at 256 characters and rid of a tab binds to the window
// object whose accessible name holds it whole: both sides are cleaned and cut alike.
TEST_F(Applications, ALongTitleWithATabBindsToItsWindow) {
  std::string title = "Tab\there " + std::string(300, 'x');
  auto file = home_.path() / "tree.json";
  std::ofstream(file) << "{}";
  auto [pid, window] = start({"/usr/bin/python3", fake_app(), "tree", title, file.string()}, false);
  ASSERT_NE(window, 0u);
  std::this_thread::sleep_for(800ms);
  auto result = acc::read_tree(kParent, query_of(pid, window), *windows_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->state["title"], acc::printable_prefix(title, 256));
  EXPECT_EQ(result->state["elements"][0]["label"], acc::clipped(title));
}

// Exactly one window object of the process must match the X11 window, within the
// decoration tolerances; spaces around the name do not matter.
TEST_F(Applications, TheWindowBindsOnlyToOneNearbyObject) {
  struct Case {
    const char* what;
    Json shapes;
    bool binds;
  } cases[] = {
      {"spaces around the name", {{"/o/1", {{"name", "  Bound Window  "}}}}, true},
      {"within the tolerances", {{"/o/1", {{"offset", {24, -32, 48, -64}}}}}, true},
      {"25 pixels to the right", {{"/o/1", {{"offset", {25, 0, 0, 0}}}}}, false},
      {"65 pixels lower", {{"/o/1", {{"offset", {0, 0, 0, 65}}}}}, false},
      {"two alike dialogs", {{"root", {"/o/1", "/o/2"}}, {"/o/2", {{"role_name", "dialog"}}}}, false},
      {"a window without showing", {{"/o/1", {{"states", {1u << 30, 0}}}}}, false},
  };
  for (const auto& c : cases) {
    auto file = home_.path() / "tree.json";
    std::ofstream(file) << c.shapes.dump();
    auto [pid, window] = start({"/usr/bin/python3", fake_app(), "tree", "Bound Window", file.string()}, false);
    ASSERT_NE(window, 0u) << c.what;
    std::this_thread::sleep_for(800ms);
    auto result = acc::read_tree(kParent, query_of(pid, window), *windows_);
    if (c.binds) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().text();
    } else {
      EXPECT_EQ(result ? std::string("read") : result.error().text(), texts::kAmbiguous) << c.what;
    }
    apps_.back().kill_group();
  }
}

TEST_F(Applications, ScopeArgumentsAndForeignWindowsAreRefused) {
  auto [pid, window] = start({"gtk3-widget-factory"});
  ASSERT_NE(window, 0u);
  struct Case {
    uint32_t parent, pid, window;
  } cases[] = {{0, pid, window},
               {pid, pid, window},
               {kParent, 0, window},
               {kParent, pid, 0},
               {kParent, static_cast<uint32_t>(::getpid()), window}};
  for (const auto& c : cases)
    EXPECT_EQ(acc::read_tree(c.parent, query_of(c.pid, c.window), *windows_).error().text(), texts::kBadArguments);
  // A window of another process is not this process's window.
  EXPECT_EQ(acc::read_tree(kParent, query_of(pid + 100000, window), *windows_).error().text(), texts::kForeignProcess);
}

}  // namespace
}  // namespace tovira::testing
