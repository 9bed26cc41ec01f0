// The overlay's decisions: which activity it follows, where it goes, and which control
// words its page may send.
#include "desktop/host/overlay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent_server/computer/desktop.hpp"
#include "agent_server/computer/texts.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"
#include "tests/agent_server/computer/host.hpp"
#include "tests/support/temp_home.hpp"

namespace ov = tovira_desktop::computer_overlay;
namespace json = tovira::platform::json;
using ov::layout::Display;
using ov::layout::Placement;

namespace {

// Every monitor built here starts at the origin, so two of them overlap completely. A negative ww
// or wh, the default, makes the work area as large as the monitor; a given size makes it smaller,
// such as 1040 of the 1080 pixels in the first placement test.
Display screen(double w, double h, double scale = 1, double wx = 0, double wy = 0, double ww = -1, double wh = -1) {
  return Display{{0, 0, w, h}, {wx, wy, ww < 0 ? w : ww, wh < 0 ? h : wh}, scale};
}

// The argument is pasted in as raw JSON text, so the word null becomes a JSON null and an object
// literal stays an object. The mode is ready here; a test that needs another one overwrites the
// key in the returned value.
json::Json status(std::string_view active) {
  return json::parse(std::string(R"({"mode":"ready","watching":0,"active":)") + std::string(active) + "}").value();
}

}  // namespace

TEST(OverlayPlacement, FollowsTheWindowsRightEdgeAboveOrInside) {
  std::vector<Display> one{screen(1920, 1080, 1, 0, 0, 1920, 1040)};
  // The right edges meet: 100 + 800 = 900 and 900 - 370 = 530. The bottom edge lands at 134 + 58 =
  // 192, which is 8 pixels above the window's top at 200.
  EXPECT_EQ(ov::layout::placement({100, 200, 800, 600}, one), (Placement{530, 134, 370, 58}));
  // Above the window the overlay would start at 30 - 8 - 58 = -36, outside the work area, so it
  // goes inside at 30 + 8 = 38.
  EXPECT_EQ(ov::layout::placement({100, 30, 800, 600}, one), (Placement{530, 38, 370, 58}));
  // Flush with the top of the work area: 8 pixels inside the window's top edge.
  EXPECT_EQ(ov::layout::placement({100, 0, 800, 600}, one), (Placement{530, 8, 370, 58}));
  // At scale 2 everything doubles.
  std::vector<Display> hidpi{screen(3840, 2160, 2)};
  // The window's right edge is 2600 and 2600 - 740 = 1860; the top is 1000 - 16 - 116 = 868, with
  // the gap doubled to 16 as well.
  EXPECT_EQ(ov::layout::placement({1000, 1000, 1600, 800}, hidpi), (Placement{1860, 868, 740, 116}));
}

TEST(OverlayPlacement, RefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    tovira_app_server::computer::WindowFrame frame;
    std::vector<Display> displays;
    std::optional<double> width;  // none: no placement
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The pairs of work areas sit on both sides of a limit. With 8 pixels kept free on each side,
  // 196 leaves a width of 180, which is still accepted, while 195 leaves 179. In height 58 + 2 * 8
  // = 74 fits and 73 does not.
  const Case cases[] = {
      {"outside every monitor", {3000, 3000, 100, 100}, {screen(1920, 1080)}, std::nullopt},
      {"work area 195 wide", {0, 100, 195, 100}, {screen(195, 1080)}, std::nullopt},
      {"work area 196 wide", {0, 100, 196, 100}, {screen(196, 1080)}, 180},
      {"work area 73 high", {0, 0, 300, 73}, {screen(1920, 73)}, std::nullopt},
      {"work area 74 high", {0, 0, 300, 74}, {screen(1920, 74)}, 370},
      {"empty frame", {0, 0, 0, 100}, {screen(1920, 1080)}, std::nullopt},
      {"frame not a number", {nan, 0, 100, 100}, {screen(1920, 1080)}, std::nullopt},
      {"no display", {0, 0, 100, 100}, {}, std::nullopt},
      {"unusable scale", {0, 0, 100, 100}, {screen(1920, 1080, 0)}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ov::layout::placement(c.frame, c.displays);
    if (!c.width) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      // Only the width is compared. The case 74 pixels high expects the full 370 although its
      // window is 300 wide, so the window itself does not narrow the overlay.
      EXPECT_EQ(got->width, *c.width) << c.name;
    }
  }
}

TEST(OverlayPlacement, EqualOverlapGoesToTheLaterMonitor) {
  // Two mirrored monitors of different scale: the later one decides the size.
  std::vector<Display> two{screen(1920, 1080, 1), screen(1920, 1080, 2)};
  auto got = ov::layout::placement({100, 300, 800, 600}, two);
  ASSERT_TRUE(got);
  // 740 is 370 at scale 2. Both monitors cover the whole window, so the overlap cannot decide
  // between them; had the first one won the tie, the width would be 370.
  EXPECT_EQ(got->width, 740);
}

TEST(OverlayTarget, ReadsOnlyAReadyActivityThatActsOnAWindow) {
  const char* good =
      R"({"action":"click","app":"xterm","pid":42,"windowId":77,"phase":"controlling","sessionId":"s","turnId":"t"})";
  auto t = ov::Target::read(status(good));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (ov::Target{"s", "t", 42, 77}));
  // Each entry breaks one thing: a phase that only waits for approval, a pid of 2^32 (one more
  // than 32 unsigned bits hold), a negative and a fractional pid, no window, and a session id that
  // is a number. The last entry has no activity at all.
  const char* refused[] = {
      R"({"pid":42,"windowId":77,"phase":"awaitingApproval","sessionId":"s","turnId":"t"})",
      R"({"pid":4294967296,"windowId":77,"phase":"observing","sessionId":"s","turnId":"t"})",
      R"({"pid":-1,"windowId":77,"phase":"observing","sessionId":"s","turnId":"t"})",
      R"({"pid":1.5,"windowId":77,"phase":"observing","sessionId":"s","turnId":"t"})",
      R"({"pid":42,"phase":"observing","sessionId":"s","turnId":"t"})",
      R"({"pid":42,"windowId":77,"phase":"observing","sessionId":1,"turnId":"t"})",
      "null",
  };
  for (const char* active : refused) EXPECT_FALSE(ov::Target::read(status(active))) << active;
  auto paused = json::parse(R"({"mode":"paused","active":null,"watching":0})").value();
  EXPECT_FALSE(ov::Target::read(paused));
  // This is the activity accepted above with nothing but the mode changed, so the refusal comes
  // from the mode alone.
  auto stopped = status(good);
  stopped["mode"] = "stopped";
  EXPECT_FALSE(ov::Target::read(stopped));
}

TEST(OverlayControls, AcceptOnlyTheWordsOfTheShownPhase) {
  ov::View controlling{"controlling", "xterm", 1, 2, false};
  ov::View observing{"observing", "xterm", 1, 2, false};
  ov::View paused{"paused", "xterm", 1, 2, false};
  struct Case {
    std::optional<ov::View> shown;
    const char* action;
    bool allowed;
  };
  // Stop is allowed in all three phases, pause only while controlling or observing, and resume
  // only while paused. Words are matched with their case, so "Stop" is refused, and with no view
  // shown even stop and pause are refused.
  const Case cases[] = {
      {controlling, "pause", true},  {controlling, "stop", true},    {controlling, "resume", false},
      {observing, "pause", true},    {observing, "stop", true},      {paused, "resume", true},
      {paused, "stop", true},        {paused, "pause", false},       {controlling, "Stop", false},
      {std::nullopt, "stop", false}, {std::nullopt, "pause", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ov::control_allowed(c.shown, c.action), c.allowed)
        << (c.shown ? c.shown->phase : "hidden") << " " << c.action;
}

TEST(OverlayControls, TrustOnlyTheOverlayPageOfTheApplication) {
  EXPECT_TRUE(ov::trusted_overlay("tovira://localhost/overlay.html"));
  EXPECT_TRUE(ov::trusted_overlay("tovira://localhost/overlay.html?x#y"));
  // Scheme, host and path must match as a whole, while a query or fragment after the path makes no
  // difference. The list therefore has a doubled slash, a longer host name, a longer path and the
  // right file name in another folder.
  for (const char* url :
       {"tovira://localhost/index.html", "tovira://localhost/", "tovira://localhost",
        "tovira://localhost/overlay.html/x", "tovira://localhost//overlay.html", "tovira://localhost.evil/overlay.html",
        "https://localhost/overlay.html", "tovira://localhost/a/overlay.html"})
    EXPECT_FALSE(ov::trusted_overlay(url)) << url;
}

TEST(OverlayView, PrintsItsKeysInOrder) {
  ov::View v{"paused", "Mousepad", 42, 77, true};
  // Compared as text, so the order of the keys counts too. The window's key is "window" here, not
  // the "windowId" that Target::read takes.
  EXPECT_EQ(json::dump(v.to_json()), R"({"phase":"paused","app":"Mousepad","pid":42,"window":77,"english":true})");
}

// What the overlay's buttons and its close do once the overlay has let the word through: the
// host's control path. A paused or stopped computer use refuses the next action without
// reaching the desktop, and resuming lets the one after it through.
TEST(OverlayControlPath, PauseAndStopRefuseTheNextAction) {
  namespace computer = tovira_app_server::computer;
  // Declared first and so destroyed last: the runtime and host below keep their database and agent
  // folder in it.
  tovira::testing::TempHome home;
  auto stand_in = std::make_shared<computer_test::Host>();
  tovira_app_server::runtime::Runtime runtime =
      tovira_app_server::runtime::Runtime::create(home.path() / "agent-home", home.path() / "tovira.db")
          .builder()
          .with_computer(stand_in);
  tovira_desktop::DesktopHost host(runtime);
  const auto& desktop = host.runtime.devices().computer();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(desktop->toggle(computer::texts::kPluginUuid, true));
  tovira::platform::async::Runtime rt{1, 1, 1};
  // Blocks until the action has finished, so stand_in->calls can be compared right after it
  // returns. A new action is parsed for each call because observe takes it by move.
  auto next_action = [&] {
    auto action = **computer::parse("computer_list_windows", "{}");
    return rt.block_on(desktop->observe("s1", std::move(action)));
  };
  ASSERT_TRUE(next_action());
  ASSERT_EQ(stand_in->calls, 1);

  struct Step {
    const char* word;
    const char* mode;
    bool next_runs;
  };
  // The order matters, since each step starts from the mode the last one left. Pausing after a
  // stop succeeds but leaves the mode at stopped, and one resume then leads straight back to
  // ready.
  const Step steps[] = {{"pause", "paused", false},
                        {"resume", "ready", true},
                        {"stop", "stopped", false},
                        {"pause", "stopped", false},
                        {"resume", "ready", true}};
  // Starts at 1 for the action that ran before the steps. Only the two resumes add to it, so the
  // count after each step is 1, 2, 2, 2, 3; a refused action that still reached the desktop would
  // raise it.
  int expected_calls = 1;
  for (const auto& step : steps) {
    auto status = tovira_desktop::apply_desktop_control_now(host, step.word, std::nullopt);
    ASSERT_TRUE(status) << step.word << ": " << status.error();
    EXPECT_EQ((*status)["mode"], step.mode) << step.word;
    auto next = next_action();
    if (step.next_runs) {
      EXPECT_TRUE(next) << step.word;
      ++expected_calls;
    } else {
      ASSERT_FALSE(next) << step.word;
      EXPECT_EQ(next.error(), computer::texts::kDisabled) << step.word;
    }
    EXPECT_EQ(stand_in->calls, expected_calls) << step.word;
  }
  auto bad = tovira_desktop::apply_desktop_control_now(host, "Stop", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), tovira_desktop::texts::kBadControl);
}
