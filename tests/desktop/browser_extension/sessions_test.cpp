// The agent's sessions in the user's browser, driven through the bridge against the fake
// extension: finding and creating sessions, tab listing and selection, navigation, captures
// and closing.
#include <unistd.h>

#include <fstream>

#include "desktop/browser/extension/sessions.hpp"
#include "desktop/browser/extension_texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/text/text.hpp"
#include "tests/desktop/browser_extension/support.hpp"

namespace tovira::testing {
namespace {

namespace br = tovira_app_server::browser;
namespace ss = tovira_desktop::browser::extension::sessions;
using Outcome = tovira::platform::Result<std::string>;

br::Action tabs() { return br::Action{br::action::Tabs{}}; }
br::Action snapshot() { return br::Action{br::action::Snapshot{}}; }
br::Action use_tab(std::uint64_t id) { return br::Action{br::action::UseTab{id}}; }
// The address must parse as a URL, since the result is dereferenced directly.
br::Action go(const std::string& address) { return br::Action{br::action::Navigate{*platform::url::parse(address)}}; }

// Runs actions against real sessions and a real bridge while the test thread plays the extension.
// A test starts an action with act() or capture(), answers the requests it causes with serve() in
// the exact order they come, and collects the outcome with wait(). A request that is missing,
// extra or out of order therefore fails the test at the step where it happens.
class SessionsTest : public BridgeTest {
 protected:
  // Empty until start_sessions() has run; act() and capture() use it without a check.
  std::shared_ptr<ss::Sessions> sessions;
  // Shared by the actions of one test, so element numbers go on rising from one snapshot to the
  // next instead of starting again at 1.
  tovira_desktop::browser::ElementCounter counter = std::make_shared<std::atomic<std::uint64_t>>(1);

  // The bridge has to be started first, because the sessions are created on top of it.
  void start_sessions(ss::Limits limits = {}) {
    start();
    sessions = ss::Sessions::create(bridge, rt, limits);
  }
  // Starts the action on the runtime and returns at once, leaving the test thread free to answer
  // the requests. The task holds its own copies of the key, the action and the shared pointers, so
  // it does not depend on this call's stack.
  std::future<Outcome> act(std::string key, br::Action action) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    rt.spawn([s = sessions, key = std::move(key), action = std::move(action), c = counter,
              promise]() -> platform::async::Task<void> { promise->set_value(co_await s->action(key, action, c)); });
    return future;
  }
  // Works as act() does, for the screenshot path, which takes neither an action nor the element
  // counter.
  std::future<Outcome> capture(std::string key) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    rt.spawn([s = sessions, key = std::move(key), promise]() -> platform::async::Task<void> {
      promise->set_value(co_await s->capture(key));
    });
    return future;
  }
  // The smallest page script that lets the tests see what was passed in. Its results are plain
  // text or small objects built from the arguments, while the page's side of the talk comes from
  // the answers the test serves.
  static ss::PageScript page_script() {
    ss::PageScript p;
    // Returns its request unchanged. The script never runs here; its text matters because a test
    // looks for it inside the expression sent to the page.
    p.script = "(r) => r";
    // Puts both the page's title and the address used for the read into the text, so a test can
    // tell which page a snapshot came from.
    p.format_snapshot = [](ext::Json result, const ss::Url& address) -> ss::Text {
      return result["title"].get<std::string>() + " at " + address.href();
    };
    // Says "click" whatever the action is. The values that matter are index, which names the
    // control, and more, which is true while further steps of a batch follow.
    p.element_request = [](std::uint64_t index, const br::ElementAction&, bool more) {
      return ext::Json{{"kind", "click"}, {"index", index}, {"more", more}};
    };
    p.condition_request = [](const br::workflow::Condition&) { return ext::Json{{"kind", "check"}}; };
    // Without a match the snapshot still goes into the error, so the caller sees the page that
    // failed the check.
    p.verification_result = [](std::optional<std::string> matched, const std::string& snapshot) -> ss::Text {
      if (!matched) return std::unexpected("no match\n" + snapshot);
      return "matched " + *matched + "\n" + snapshot;
    };
    return p;
  }
  // The main frame, the isolated world and the evaluation of one page read; answers the
  // page result (at `url`, or elsewhere when `moved`) and the address check after it.
  FrameJson serve_read(FakeExtension& e, const std::string& url, int checks_after, bool moved = false) {
    // Each serve() blocks until the next request arrives, so these calls also fix the order: frame
    // tree, isolated world, evaluation.
    auto tree = serve(e, "cdp", {{"frameTree", {{"frame", {{"id", "MAIN"}, {"loaderId", "L"}}}}}});
    EXPECT_EQ(tree["args"]["method"], "Page.getFrameTree");
    auto world = serve(e, "cdp", {{"executionContextId", 77}});
    EXPECT_EQ(world["args"]["method"], "Page.createIsolatedWorld");
    // The world must be made in the frame whose id came from the tree answered just before.
    EXPECT_EQ(world["args"]["params"]["frameId"], "MAIN");
    EXPECT_EQ(std::string(world["args"]["params"]["worldName"]).rfind("tovira-marvo:", 0), 0u);
    auto evaluated = serve(e, "cdp",
                           {{"result",
                             {{"type", "object"},
                              {"value",
                               {{"title", "Example"},
                                {"url", moved ? url + "next" : url},
                                {"text", ""},
                                {"controls", FrameJson::array()}}}}}});
    EXPECT_EQ(evaluated["args"]["method"], "Runtime.evaluate");
    // A result from another address ends the read at once, so no address check follows. Serving
    // one anyway would wait for a request that never comes.
    if (!moved)
      for (int i = 0; i < checks_after; ++i) serve(e, "tabs.get", {{"url", url}, {"status", "complete"}});
    // Returns the evaluation request, so that callers can inspect the expression and the context
    // it was sent with.
    return evaluated;
  }
  // Reads the next request, checks its op and answers it.
  FrameJson serve(FakeExtension& e, const std::string& op, FrameJson result, bool ok = true) {
    // A gtest ASSERT needs a function that returns void, so a missing frame is recorded with
    // EXPECT and an empty value is returned, which keeps the code below from reading an absent
    // frame.
    auto frame = e.next_not_ping();
    EXPECT_TRUE(frame);
    if (!frame) return FrameJson();
    EXPECT_EQ((*frame)["op"], op) << frame->dump();
    // The answer is sent even when the op was not the expected one, so the action can go on and
    // the test ends with a clear mismatch instead of a stall.
    e.send(FrameJson{{"id", (*frame)["id"]}, {"ok", ok}, {"result", std::move(result)}});
    return *frame;
  }
};

// Bounds the wait, so an action stuck on a request the test did not serve fails after 5 s instead
// of hanging the run. A result can be taken once per future.
Outcome wait(std::future<Outcome>& f) {
  if (f.wait_for(5s) != std::future_status::ready) return std::unexpected(std::string("no answer in time"));
  return f.get();
}

// The order of the checks shows in the errors: first the missing connection, then, with an
// extension present, the missing session. Neither a snapshot nor a tab selection creates a
// session.
TEST_F(SessionsTest, ActionsNeedAPeerAndASessionMadeByNavigateOrTabs) {
  start_sessions();
  auto none = act("k", tabs());
  EXPECT_EQ(wait(none).error(), ext::texts::kNotConnected);
  auto e = authenticated();
  auto early = act("k", snapshot());
  EXPECT_EQ(wait(early).error(), ext::texts::kOpenFirst);
  auto pick = act("k", use_tab(1));
  EXPECT_EQ(wait(pick).error(), ext::texts::kOpenFirst);
  // The failed actions left no empty session behind, which would otherwise count towards the limit
  // on sessions.
  EXPECT_EQ(sessions->size(), 0u);
}

// Follows one session from an empty selection to a selected tab. Listing creates the session and
// remembers what was shown, selecting compares the tab with that list, and the selection takes
// effect once the page has been read. The steps build on each other, so their order matters.
TEST_F(SessionsTest, ListingThenSelectingATab) {
  start_sessions();
  auto e = authenticated();
  auto listing = act("k", tabs());
  serve(e, "tabs.list",
        FrameJson::array({{{"tabId", 3}, {"url", "https://example.com"}, {"title", "Example"}, {"active", true}},
                          {{"tabId", 4}, {"url", "chrome://newtab"}, {"title", "New tab"}}}));
  auto listed = wait(listing);
  ASSERT_TRUE(listed) << listed.error();
  // Tab 4 is missing because its address is not a web address, and the address of tab 3 has gained
  // the slash of its normal form.
  EXPECT_EQ(*listed, R"({"tabs":[{"tabId":3,"title":"Example","url":"https://example.com/","active":true}]})");

  auto unlisted = act("k", use_tab(4));
  // Tab 4 exists in the browser but was never shown in the list, so it is refused without asking
  // the extension. The next request served is the one for tab 3.
  EXPECT_EQ(wait(unlisted).error(), ext::texts::kNotListed);

  auto moved = act("k", use_tab(3));
  auto asked = serve(e, "tabs.get", {{"url", "https://example.com/other"}, {"status", "complete"}});
  EXPECT_EQ(asked["args"], FrameJson({{"tabId", 3}}));
  EXPECT_EQ(wait(moved).error(), ext::texts::kTabMoved);

  // The page read itself is the page-control script's; without it the path says so and the
  // selection stays empty.
  auto same = act("k", use_tab(3));
  // The address now equals the listed one, so the selection gets past the check that failed above
  // and stops at the page read.
  serve(e, "tabs.get", {{"url", "https://example.com/"}, {"status", "complete"}});
  EXPECT_EQ(wait(same).error(), ext::texts::kUnsupported);
  auto snap = act("k", snapshot());
  // The listing made a session, so the error is about the missing tab and not about a missing
  // session.
  EXPECT_EQ(wait(snap).error(), ext::texts::kNoTab);

  // With the page script, a successful read selects the tab.
  sessions->set_page_script(page_script());
  // The earlier listing still counts: no new tabs.list is needed after the failed attempts.
  auto chosen = act("k", use_tab(3));
  serve(e, "tabs.get", {{"url", "https://example.com/"}, {"status", "complete"}});
  auto evaluated = serve_read(e, "https://example.com/", 1);
  // 77 is the context id that serve_read() handed out, so the script runs in the isolated world
  // and not in the page's own.
  EXPECT_EQ(evaluated["args"]["params"]["contextId"], 77);
  std::string expression = evaluated["args"]["params"]["expression"];
  // The expression compares the address inside the page before it calls the script. That covers a
  // navigation between the tabs.get answer and the evaluation, which a check from outside could
  // miss.
  EXPECT_EQ(expression.rfind(R"(location.href === "https://example.com/" ? ((r) => r)()", 0), 0u) << expression;
  EXPECT_NE(expression.find(R"("kind":"snapshot")"), std::string::npos);
  // Asks for the value itself as JSON instead of a handle to an object in the page.
  EXPECT_EQ(evaluated["args"]["params"]["returnByValue"], true);
  auto text = wait(chosen);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Example at https://example.com/");
  auto next = act("k", snapshot());
  // No tab is named in the action, so this request shows that the session now uses its selected
  // tab.
  serve(e, "tabs.get", {{"url", "https://example.com/"}, {"status", "complete"}});
  auto second_read = serve_read(e, "https://example.com/", 1);
  EXPECT_TRUE(wait(next));
  // Each snapshot takes its own block of 64 element numbers.
  auto number = [](const FrameJson& frame) {
    std::string x = frame["args"]["params"]["expression"];
    auto at = x.find(R"("first":)");
    return std::stoull(x.substr(at + 8));
  };
  // If the first read starts at n, the next starts at n + 64, so a number from an older snapshot
  // cannot mean a different control in a newer one.
  EXPECT_EQ(number(second_read), number(evaluated) + 64);

  // A page that moved on while it was read gives no result from the other page.
  auto moved_on = act("k", snapshot());
  serve(e, "tabs.get", {{"url", "https://example.com/"}, {"status", "complete"}});
  serve_read(e, "https://example.com/", 1, /*moved=*/true);
  EXPECT_EQ(wait(moved_on).error(), ext::texts::kPageMoved);
}

// The first navigation of a key opens a tab under the session's owner tag; later ones steer that
// same tab. The extension's answers are checked too: a different tab or an impossible tab id ends
// the action with an error.
TEST_F(SessionsTest, NavigationCreatesThenReusesTheSessionsTab) {
  start_sessions();
  auto e = authenticated();
  auto first = act("k", go("https://example.com/a"));
  auto created = serve(e, "tabs.create", {{"tabId", 9}, {"url", "https://example.com/a"}});
  EXPECT_EQ(created["args"]["url"], "https://example.com/a");
  std::string owner = created["args"]["owner"];
  EXPECT_EQ(owner.rfind("tovira-marvo:", 0), 0u);
  // The prefix has 13 characters and 32 more follow it.
  EXPECT_EQ(owner.size(), 13u + 32u);
  EXPECT_EQ(wait(first).error(), ext::texts::kUnsupported) << "the page read waits for the page-control script";

  // The tab stays selected: the next navigation asks for it and navigates it.
  auto second = act("k", go("https://example.com/b"));
  serve(e, "tabs.get", {{"url", "https://example.com/a"}, {"status", "complete"}});
  // The request is for tab 9 but the answer names tab 10, so the navigation must not be reported
  // as done.
  auto navigated = serve(e, "tabs.navigate", {{"tabId", 10}, {"url", "https://example.com/b"}});
  EXPECT_EQ(navigated["args"], FrameJson({{"tabId", 9}, {"url", "https://example.com/b"}}));
  EXPECT_EQ(wait(second).error(), ext::texts::kOtherTab);

  // A different key has no tab yet, so this navigation creates one instead of using tab 9. The
  // answer's tabId of 0 is not accepted as a tab.
  auto bad = act("other", go("https://example.com/"));
  serve(e, "tabs.create", {{"tabId", 0}, {"url", "https://example.com/"}});
  EXPECT_EQ(wait(bad).error(), ext::texts::kBadTabId);
}

TEST_F(SessionsTest, NavigationNeverReachesTheBridgesOwnListener) {
  start_sessions();
  auto e = authenticated();
  // The listener can be reached by number and by name, and with any path, so both forms are tried
  // with different paths on the bridge's real port.
  for (std::string address :
       {"http://127.0.0.1:" + std::to_string(port) + "/extension", "http://localhost:" + std::to_string(port) + "/"}) {
    auto refused = act("k", go(address));
    EXPECT_EQ(wait(refused).error(), ext::texts::kRefusedAddress) << address;
  }
  // Nothing was sent: the next request the extension sees is the listing below.
  auto listing = act("k", tabs());
  // serve() checks the op, so a tabs.create that had slipped out above would be read here and fail
  // the test.
  serve(e, "tabs.list", FrameJson::array());
  EXPECT_TRUE(wait(listing));
}

// A capture is enclosed by checks: tabs.get, frame tree, screenshot, frame tree, tabs.get. The
// image is returned when the page is the same on both sides of it, so a picture of one page is
// never passed off as another.
TEST_F(SessionsTest, CaptureChecksThePageDidNotChange) {
  start_sessions();
  auto e = authenticated();
  auto nav = act("k", go("https://example.com/"));
  serve(e, "tabs.create", {{"tabId", 2}, {"url", "https://example.com/"}});
  // Only the tab is needed here: with no page script the navigation's page read is refused,
  // and that answer is not what this test checks.
  (void)wait(nav);
  // The eight bytes of the PNG signature and then filler. The capture accepts this, so it looks at
  // the signature and does not decode the image.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  std::string data = platform::base64::encode(png);
  // The browser gives each loaded document a new loaderId. Comparing it catches a reload that
  // leaves the address unchanged, which tabs.get alone would not show.
  auto frame_tree = [](const char* loader) {
    return FrameJson{{"frameTree", {{"frame", {{"id", "F"}, {"loaderId", loader}}}}}};
  };
  auto page = FrameJson{{"url", "https://example.com/"}, {"status", "complete"}};
  auto shot = capture("k");
  serve(e, "tabs.get", page);
  serve(e, "cdp", frame_tree("L1"));
  auto asked = serve(e, "cdp", {{"data", data}});
  EXPECT_EQ(asked["args"], FrameJson({{"tabId", 2},
                                      {"method", "Page.captureScreenshot"},
                                      {"params", {{"format", "png"}, {"captureBeyondViewport", false}}}}));
  serve(e, "cdp", frame_tree("L1"));
  serve(e, "tabs.get", page);
  auto bytes = wait(shot);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, png);

  struct Case {
    const char* name;
    // The loaderId in the second frame tree; the first always says L1, so any other value means
    // that the page was loaded again.
    const char* later_loader;
    FrameJson shot;
    const char* want;
  };
  // One fault per row. In the rows with faulty data the page checks still run to their end, so the
  // data is judged last.
  for (const auto& c :
       {Case{"reloaded", "L2", FrameJson{{"data", data}}, ext::texts::kPageChanged},
        Case{"no data", "L1", FrameJson::object(), ext::texts::kNoScreenshot},
        Case{"bad base64", "L1", FrameJson{{"data", "***"}}, ext::texts::kScreenshotInvalid},
        Case{"not png", "L1", FrameJson{{"data", platform::base64::encode("GIF89a..")}}, ext::texts::kNotPng}}) {
    auto again = capture("k");
    serve(e, "tabs.get", page);
    serve(e, "cdp", frame_tree("L1"));
    serve(e, "cdp", c.shot);
    serve(e, "cdp", frame_tree(c.later_loader));
    // With L2 the capture stops at the second frame tree. Waiting for a final tabs.get would then
    // stall the test.
    if (std::string(c.later_loader) == "L1") serve(e, "tabs.get", page);
    EXPECT_EQ(wait(again).error(), c.want) << c.name;
  }
  auto refused = capture("k");
  serve(e, "tabs.get", page);
  serve(e, "cdp", frame_tree("L1"));
  // A refused screenshot ends the capture there: no second frame tree is asked for.
  serve(e, "cdp", FrameJson::object(), /*ok=*/false);
  EXPECT_EQ(wait(refused).error(), ext::texts::kCaptureFailed);
  // This key never had a session. A capture reports that at once, without a request.
  auto unknown = capture("nobody");
  EXPECT_EQ(wait(unknown).error(), ext::texts::kCaptureNoTab);
}

// With room for two sessions, the third key is refused until one is closed. Closing frees the
// place and asks the extension to release the tabs held under that session's owner tag.
TEST_F(SessionsTest, ClosingReleasesTheOwnersTabsAndLimitsHold) {
  ss::Limits limits;
  limits.max_sessions = 2;
  start_sessions(limits);
  auto e = authenticated();
  std::string owner;
  for (const char* key : {"a", "b"}) {
    auto listing = act(key, tabs());
    serve(e, "tabs.list", FrameJson::array());
    EXPECT_TRUE(wait(listing));
  }
  // No request is served for this action, so the limit is applied before anything goes to the
  // extension.
  auto third = act("c", tabs());
  EXPECT_EQ(wait(third).error(), ext::texts::kTooManySessions);
  sessions->close("a");
  // Read by hand and not through serve(), because the owner tag in it is checked before the answer
  // goes out.
  auto cleanup = e.next_not_ping();
  ASSERT_TRUE(cleanup);
  EXPECT_EQ((*cleanup)["op"], "tabs.cleanup");
  EXPECT_EQ(std::string((*cleanup)["args"]["owner"]).rfind("tovira-marvo:", 0), 0u);
  e.send(FrameJson{{"id", (*cleanup)["id"]}, {"ok", true}});
  // Takes the place that closing "a" has freed; the same key was refused a moment ago.
  auto now_fits = act("c", tabs());
  serve(e, "tabs.list", FrameJson::array());
  EXPECT_TRUE(wait(now_fits));
  // The closed key is back to having no session and must open a page or list the tabs first.
  auto gone = act("a", snapshot());
  EXPECT_EQ(wait(gone).error(), ext::texts::kOpenFirst);

  // A reconnected extension: the old sessions no longer count.
  auto again = authenticated();
  // Session "b" was made on the earlier connection. It must not act through the new one, because
  // its tab ids were learned from the old one.
  auto stale = act("b", snapshot());
  EXPECT_EQ(wait(stale).error(), ext::texts::kOpenFirst);
  // The session of "c" is gone as well, although no action has touched it since the reconnection.
  EXPECT_EQ(sessions->size(), 0u);
}

}  // namespace
}  // namespace tovira::testing

namespace tovira::testing {
namespace {

// A session whose extension connection ended leaves the table at once, but its tabs stay in
// the user's browser: the key's next session carries on under the same owner tag, and
// closing the key, before or after the extension is back, has the current connection
// release that tag, exactly once.
TEST_F(SessionsTest, AKeyKeepsItsOwnerTagAcrossAReconnectionUntilItIsClosed) {
  struct Case {
    const char* name;
    // Chooses the moment of the close: right after the connection dropped, or after the key has
    // been used on the new connection.
    bool closed_while_gone;
  };
  for (auto c : {Case{"used again, then closed", false}, Case{"closed while disconnected", true}}) {
    SCOPED_TRACE(c.name);
    start_sessions();
    auto first = authenticated();
    auto opening = act("a", go("https://example.com/"));
    // The extension refuses to open the tab, yet the owner tag has already been sent and the
    // session stays, as the size below shows. The tag must therefore be released later even though
    // no tab was reported.
    auto created = serve(first, "tabs.create", FrameJson::object(), false);
    std::string owner = created["args"]["owner"];
    ASSERT_EQ(owner.rfind("tovira-marvo:", 0), 0u) << owner;
    EXPECT_FALSE(wait(opening));
    EXPECT_EQ(sessions->size(), 1u);
    first.drop();
    // This may run before the bridge has noticed the drop, so the release has to survive either
    // order of events.
    if (c.closed_while_gone) sessions->close("a");
    // Both conditions are polled for together, since the session is removed in response to the
    // lost connection and not by a call from the test.
    EXPECT_TRUE(eventually([&] { return !bridge->peer().has_value() && sessions->size() == 0; }, 10s));
    auto second = authenticated();
    if (!c.closed_while_gone) {
      // Nothing is released on reconnecting: the next request is the key's own.
      auto listing = act("a", tabs());
      serve(second, "tabs.list", FrameJson::array());
      EXPECT_TRUE(wait(listing));
      sessions->close("a");
    }
    // Both cases meet here. In one the close has just caused this request; in the other it was
    // kept until the extension came back and is sent without any new action.
    auto cleanup = second.next_not_ping();
    ASSERT_TRUE(cleanup);
    EXPECT_EQ((*cleanup)["op"], "tabs.cleanup");
    // The tag was taken from the request on the first connection, so this shows that the key's
    // later session did not get a new one.
    EXPECT_EQ((*cleanup)["args"]["owner"], owner);
    second.send(FrameJson{{"id", (*cleanup)["id"]}, {"ok", true}, {"result", FrameJson::object()}});
    // The next request is the next action's, not a second clean-up.
    auto next = act("b", tabs());
    serve(second, "tabs.list", FrameJson::array());
    EXPECT_TRUE(wait(next));
    // Shuts down this round's bridge setup and lets go of the sessions, so that the next case
    // starts from a fresh pair.
    bridge->configure(std::nullopt);
    sessions.reset();
  }
}

// An element action checks the tab, runs the script in the page, waits for loading to finish and
// then takes a fresh snapshot as its result. The later parts break this chain at different points,
// because a failure before the click and one after it must read differently.
TEST_F(SessionsTest, AnElementActionRunsInTheTabThenReadsThePageAgain) {
  start_sessions();
  sessions->set_page_script(page_script());
  auto e = authenticated();
  auto nav = act("k", go("https://example.com/"));
  serve(e, "tabs.create", {{"tabId", 5}, {"url", "https://example.com/"}});
  serve_read(e, "https://example.com/", 1);
  auto opened = wait(nav);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "Example at https://example.com/");

  auto page = FrameJson{{"url", "https://example.com/"}, {"status", "complete"}};
  // Answers the three requests of one script run in the page and returns the evaluation. Unlike
  // serve_read() it serves no address check afterwards.
  auto world = [&](FrameJson value) {
    serve(e, "cdp", {{"frameTree", {{"frame", {{"id", "MAIN"}}}}}});
    serve(e, "cdp", {{"executionContextId", 3}});
    return serve(e, "cdp", {{"result", {{"value", std::move(value)}}}});
  };
  auto click = br::Action{br::action::Element{4, br::ElementAction{br::element::Click{}}}};

  auto done = act("k", click);
  serve(e, "tabs.get", page);
  auto evaluated = world({{"ok", true}});
  // A single action has no step after it, so more is false; the index 4 is the one given in the
  // action.
  EXPECT_NE(std::string(evaluated["args"]["params"]["expression"]).find(R"({"kind":"click","index":4,"more":false})"),
            std::string::npos);
  serve(e, "tabs.get", page);  // the load wait after the action
  serve(e, "tabs.get", page);  // the fresh snapshot's address
  serve_read(e, "https://example.com/", 1);
  auto after = wait(done);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "Example at https://example.com/");

  auto refused = act("k", click);
  serve(e, "tabs.get", page);
  // The page refused the action, so its own text comes back unchanged and no load wait or snapshot
  // follows.
  world({{"error", "编号 4 的控件已不存在"}});
  EXPECT_EQ(wait(refused).error(), "编号 4 的控件已不存在");

  // The click ran but the page could not be read after it: the model is told it ran.
  auto unchecked = act("k", click);
  serve(e, "tabs.get", page);
  world({{"ok", true}});
  serve(e, "tabs.get", page);
  // The load wait above succeeded, but the tab then shows an address that is not a web page, so
  // the snapshot cannot be taken.
  serve(e, "tabs.get", FrameJson{{"url", "chrome://newtab"}});
  auto told = wait(unchecked);
  ASSERT_FALSE(told);
  // The reason is wrapped in a text that says the action was carried out. The bare reason could
  // lead the caller to click a second time.
  EXPECT_EQ(told.error(), platform::text::fill(ext::texts::kDoneButUnchecked, ext::texts::kNoWebAddress));

  auto blank = act("k", click);
  serve(e, "tabs.get", page);
  // A result that is not an object says neither ok nor error, so the action is not treated as
  // done.
  world("not an object");
  EXPECT_EQ(wait(blank).error(), ext::texts::kNoResult);
}

}  // namespace
}  // namespace tovira::testing

namespace tovira::testing {
namespace {

// Adds a ready session to the fixture, so each test begins at the operation it is about.
class PageOpsTest : public SessionsTest {
 protected:
  FakeExtension open_tab() {
    start_sessions();
    sessions->set_page_script(page_script());
    auto e = authenticated();
    auto nav = act("k", go("https://example.com/"));
    serve(e, "tabs.create", {{"tabId", 5}, {"url", "https://example.com/"}});
    serve_read(e, "https://example.com/", 1);
    EXPECT_TRUE(wait(nav));
    return e;
  }
  // Serves one script run in the page, from the frame tree to the evaluation, and returns the
  // evaluation for inspection.
  FrameJson in_world(FakeExtension& e, FrameJson value) {
    serve(e, "cdp", {{"frameTree", {{"frame", {{"id", "MAIN"}}}}}});
    serve(e, "cdp", {{"executionContextId", 3}});
    return serve(e, "cdp", {{"result", {{"value", std::move(value)}}}});
  }
  // A tabs.get answer. The defaults describe the page open_tab() leaves behind, fully loaded.
  FrameJson page(const std::string& url = "https://example.com/", const char* status = "complete") {
    return FrameJson{{"url", url}, {"status", status}};
  }
};

// Walks through the polling rounds: a page still loading is not probed, a loaded page without a
// match leads to another round, and a match ends the polling. The page is then read for the final
// text.
TEST_F(PageOpsTest, CheckPollsUntilThePageMatchesThenReadsIt) {
  auto e = open_tab();
  br::workflow::Condition condition{br::workflow::condition::UrlContains{"example"}, 2000ms};
  auto checking = act("k", br::Action{br::action::Check{condition}});
  serve(e, "tabs.get", page("https://example.com/", "loading"));
  serve(e, "tabs.get", page());
  // An empty object means "not yet" and the check goes on. An error, as in the second part, ends
  // it at once.
  in_world(e, FrameJson::object());  // nothing matched yet
  serve(e, "tabs.get", page());
  auto probe = in_world(e, {{"match", "https://example.com/"}});
  EXPECT_NE(std::string(probe["args"]["params"]["expression"]).find(R"({"kind":"check"})"), std::string::npos);
  serve(e, "tabs.get", page());
  serve_read(e, "https://example.com/", 1);
  auto text = wait(checking);
  ASSERT_TRUE(text) << text.error();
  // The first line is the match reported by the page, the second the snapshot taken after it.
  EXPECT_EQ(*text, "matched https://example.com/\nExample at https://example.com/");

  // A selector the page refuses fails the check with the page's own text.
  auto refused = act("k", br::Action{br::action::Check{condition}});
  serve(e, "tabs.get", page());
  in_world(e, {{"error", "选择器无效"}});
  EXPECT_EQ(wait(refused).error(), "选择器无效");
}

// Going back is done through the browser's history list: find the entry before the current one,
// navigate to it by id, then wait until the browser is really there before reading.
TEST_F(PageOpsTest, BackNeedsAnEarlierEntryAndWaitsForTheBrowserToReachIt) {
  auto e = open_tab();
  auto first = act("k", br::Action{br::action::Back{}});
  serve(e, "tabs.get", page());
  // Index 0 is the oldest entry, so there is nothing before it and no navigation is sent.
  serve(e, "cdp", {{"currentIndex", 0}, {"entries", FrameJson::array({{{"id", 1}, {"url", "https://example.com/"}}})}});
  EXPECT_EQ(wait(first).error(), ext::texts::kNoPreviousPage);

  FrameJson entries = FrameJson::array(
      {{{"id", 11}, {"url", "https://example.com/prev"}}, {{"id", 12}, {"url", "https://example.com/"}}});
  auto going = act("k", br::Action{br::action::Back{}});
  serve(e, "tabs.get", page());
  // The current index is 1, so the target is entry 0, whose id is 11.
  serve(e, "cdp", {{"currentIndex", 1}, {"entries", entries}});
  auto moved = serve(e, "cdp", FrameJson::object());
  EXPECT_EQ(moved["args"]["method"], "Page.navigateToHistoryEntry");
  // The request needs the entry's id, 11, and not its position in the list, 0.
  EXPECT_EQ(moved["args"]["params"], FrameJson({{"entryId", 11}}));
  // Just after the request the tab still shows the old address. Reading now would return the page
  // being left, so the action has to ask again.
  serve(e, "tabs.get", page("https://example.com/", "loading"));
  serve(e, "tabs.get", page("https://example.com/prev"));
  // The history is asked for once more, and index 0 confirms that the browser has arrived at the
  // intended entry.
  serve(e, "cdp", {{"currentIndex", 0}, {"entries", entries}});
  serve_read(e, "https://example.com/prev", 1);
  auto text = wait(going);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Example at https://example.com/prev");
}

// Each step is a probe for readiness followed by the action itself. The first batch stops at its
// second step, the other runs through; both end with a page read so that the caller knows the
// current state.
TEST_F(PageOpsTest, BatchReportsHowFarItGot) {
  auto e = open_tab();
  auto click = br::ElementAction{br::element::Click{}};
  auto steps = std::vector<br::workflow::Step>{{1, click}, {2, click}};
  auto running = act("k", br::Action{br::action::Batch{steps, std::nullopt}});
  serve(e, "tabs.get", page());
  // The frame tree and the world are requested once for the batch. The steps share that world
  // instead of making their own.
  serve(e, "cdp", {{"frameTree", {{"frame", {{"id", "MAIN"}}}}}});
  serve(e, "cdp", {{"executionContextId", 3}});
  // The answer to the probe of step 1: the control is ready, so the click may be sent.
  serve(e, "cdp", {{"result", {{"value", {{"match", "ready"}}}}}});
  auto applied = serve(e, "cdp", {{"result", {{"value", {{"ok", true}}}}}});
  // Step 2 is still to come when step 1 is applied, which is what more tells the page.
  EXPECT_NE(std::string(applied["args"]["params"]["expression"]).find(R"("more":true)"), std::string::npos);
  // This answers the probe of step 2. It reports an error, so the second click is never sent.
  serve(e, "cdp", {{"result", {{"value", {{"error", "编号 2 的控件已不存在"}}}}}});
  // A stopped batch asks for the address once before the read; the completed one below also has a
  // load wait and therefore asks twice.
  serve(e, "tabs.get", page());
  serve_read(e, "https://example.com/", 1);
  auto text = wait(running);
  ASSERT_FALSE(text);
  // Although the batch failed, the text includes the snapshot, because the first click has already
  // changed what the caller can rely on.
  EXPECT_EQ(text.error(), platform::text::fill(ext::texts::kBatchStopped,
                                               {"2", "1", "编号 2 的控件已不存在", "Example at https://example.com/"}));

  auto whole = act("k", br::Action{br::action::Batch{steps, std::nullopt}});
  serve(e, "tabs.get", page());
  serve(e, "cdp", {{"frameTree", {{"frame", {{"id", "MAIN"}}}}}});
  serve(e, "cdp", {{"executionContextId", 3}});
  // Two rounds of probe and action, one for each step, all in the same world.
  for (int i = 0; i < 2; ++i) {
    serve(e, "cdp", {{"result", {{"value", {{"match", "ready"}}}}}});
    serve(e, "cdp", {{"result", {{"value", {{"ok", true}}}}}});
  }
  serve(e, "tabs.get", page());  // the load wait
  serve(e, "tabs.get", page());  // the final read's address
  serve_read(e, "https://example.com/", 1);
  auto done = wait(whole);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, platform::text::fill(ext::texts::kBatchDone, {"2", "Example at https://example.com/"}));
}

}  // namespace
}  // namespace tovira::testing

namespace tovira::testing {
namespace {

// Takes one download per case through its whole course: read the link from the page, start it
// under a watch id, poll its status, check the file on disk, then release the watch on success or
// cancel it on failure. The extension's word that a download is complete is not enough; the file
// has to bear it out.
TEST_F(PageOpsTest, DownloadsAreVerifiedOnDiskThenReleasedOrCancelled) {
  // The process id keeps test runs at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("bridge-download-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "report.pdf";
  // The temporary stream is closed at the end of this statement, so the 12 bytes are on disk
  // before the first check.
  std::ofstream(file) << "twelve bytes";
  auto e = open_tab();
  struct Case {
    const char* name;
    FrameJson final_status;
    std::optional<std::string> error;  // nullopt: success
  };
  // A size may be left out, but when given it must match the file: 12 passes and 10 does not. The
  // path must be absolute and lead to an existing file, not a directory. The last two rows end in
  // the extension, before there is a file to look at.
  std::vector<Case> cases = {
      {"complete", {{"state", "complete"}, {"path", file.string()}, {"size", 12}}, std::nullopt},
      {"no size", {{"state", "complete"}, {"path", file.string()}}, std::nullopt},
      {"relative path", {{"state", "complete"}, {"path", "report.pdf"}}, ext::texts::kNoDownloadPath},
      {"other size", {{"state", "complete"}, {"path", file.string()}, {"size", 10}}, ext::texts::kDownloadMismatch},
      {"a directory", {{"state", "complete"}, {"path", dir.string()}}, ext::texts::kDownloadMismatch},
      {"missing file", {{"state", "complete"}, {"path", (dir / "gone").string()}}, ext::texts::kUnreadableDownload},
      {"cancelled", {{"state", "cancelled"}}, ext::texts::kDownloadCancelled},
      {"interrupted", {{"state", "interrupted"}}, ext::texts::kDownloadFailed},
  };
  for (const auto& c : cases) {
    auto downloading = act("k", br::Action{br::action::Download{3}});
    serve(e, "tabs.get", page());
    auto asked = in_world(e, {{"url", "https://example.com/report.pdf"}});
    EXPECT_NE(std::string(asked["args"]["params"]["expression"]).find(R"({"kind":"download_link","index":3})"),
              std::string::npos);
    // The start request is answered with an empty object; the outcome comes through the status
    // requests that follow.
    auto start = serve(e, "downloads.managedStart", FrameJson::object());
    // The id is made on this side and sent along with the start. The closing request must carry
    // the same one, or the extension could not tell which download is meant.
    std::string id = start["args"]["watchId"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(start["args"]["tabId"], 5);
    EXPECT_EQ(start["args"]["pageUrl"], "https://example.com/");
    EXPECT_EQ(start["args"]["url"], "https://example.com/report.pdf");
    // A pending answer first, so each case also shows that the status is asked for again.
    serve(e, "downloads.managedStatus", {{"state", "pending"}});
    serve(e, "downloads.managedStatus", c.final_status);
    auto closing = e.next_not_ping();
    ASSERT_TRUE(closing) << c.name;
    // Rows reported as "complete" whose file does not pass the check are cancelled too, so the
    // choice follows the verdict on the file and not the reported state.
    EXPECT_EQ((*closing)["op"], c.error ? "downloads.managedCancel" : "downloads.managedRelease") << c.name;
    EXPECT_EQ((*closing)["args"], FrameJson({{"watchId", id}})) << c.name;
    // The closing request is answered before the outcome is awaited, in case the action waits for
    // it.
    e.send(FrameJson{{"id", (*closing)["id"]}, {"ok", true}});
    auto outcome = wait(downloading);
    if (c.error) {
      EXPECT_EQ(outcome.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      // The file name is the last part of the path the extension reported.
      FrameJson report{{"filename", "report.pdf"}, {"path", file.string()}};
      EXPECT_EQ(*outcome, platform::text::fill(ext::texts::kDownloaded, report.dump())) << c.name;
    }
  }
  // A link that is no web address is refused before anything is downloaded.
  auto bad = act("k", br::Action{br::action::Download{4}});
  serve(e, "tabs.get", page());
  // No download request is served after this, so the link is turned down as soon as the page has
  // returned it.
  in_world(e, {{"url", "javascript:alert(1)"}});
  EXPECT_EQ(wait(bad).error(), ext::texts::kBadDownloadLink);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovira::testing
