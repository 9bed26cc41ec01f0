// The desktop browser host without windows: the switch, the extension path, the address
// rule and the requests and texts both back ends share.
#include <gtest/gtest.h>

#include "desktop/browser/desktop.hpp"
#include "desktop/browser/requests.hpp"
#include "desktop/browser/texts.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/ordinary_user.hpp"

namespace {

namespace ab = tovira_app_server::browser;
namespace async = tovira::platform::async;
namespace texts = tovira_desktop::browser::texts;
using tovira_desktop::browser::DesktopBrowser;
using tovira_desktop::browser::Json;

// Both layers of the outcome must be set: the parse succeeded and it gave an action. EXPECT_TRUE
// records a failure without stopping, and the double dereference follows regardless, so pass only
// tools and arguments known to parse.
ab::Action parsed(const char* tool, const char* args) {
  auto outcome = ab::parse(tool, args);
  EXPECT_TRUE(outcome && *outcome) << tool << " " << args;
  return **outcome;
}

// An extension path as the bridge gives it: selected while paired, answering every action
// with the action's tag and the counter's value.
struct Extension final : tovira_desktop::browser::ExtensionPath {
  // The test keeps a pointer to the same object it hands to the browser, so flipping this flag
  // changes what selected() answers from then on.
  bool paired = true;
  std::vector<std::string> closed;
  bool selected() const override { return paired; }
  async::Task<tovira::platform::Result<std::string>> action(std::string key, ab::Action action,
                                                            tovira_desktop::browser::ElementCounter counter) override {
    // The counter is read when the action runs, so the last number shows the value the browser
    // shares at that moment.
    co_return key + ":" + std::to_string(action.kind.index()) + ":" + std::to_string(counter->load());
  }
  async::Task<tovira::platform::Result<std::string>> capture(std::string key) override { co_return "png:" + key; }
  void close(std::string key) override { closed.push_back(key); }
};

TEST(DesktopBrowser, SwitchAddressRuleAndExtension) {
  async::Runtime rt{1, 1, 1};
  // A null shell means no window can open. What remains observable is which refusal comes back,
  // and the checks below tell the cases apart by that text.
  auto browser = DesktopBrowser::create(nullptr);
  EXPECT_FALSE(browser->enabled());
  EXPECT_TRUE(browser->supports_capture());
  // The host starts switched off, and then even a plain read is answered with the disabled text.
  EXPECT_EQ(rt.block_on(browser->action("s", parsed("browser_snapshot", ""))).error(), texts::kDisabled);

  browser->configure(true);
  browser->refuse_loopback_port(17891);
  EXPECT_TRUE(browser->enabled());
  EXPECT_FALSE(browser->extension_selected());
  // Refused before any window is asked for.
  const char* refused[] = {R"({"url":"http://127.0.0.1:17891/extension"})", R"({"url":"http://localhost:17891/"})",
                           R"({"url":"http://[::1]:17891/"})"};
  for (const char* args : refused)
    EXPECT_EQ(rt.block_on(browser->action("s", parsed("browser_navigate", args))).error(), texts::kRefusedAddress)
        << args;
  // Another loopback port is a page like any other; here there is no shell to open it.
  EXPECT_EQ(
      rt.block_on(browser->action("s", parsed("browser_navigate", R"({"url":"http://127.0.0.1:8080/"})"))).error(),
      texts::kDisabled);
  // The failed navigation left no page behind. With the switch on, the answer is now kNoPage,
  // where the same snapshot gave kDisabled before configure(true).
  EXPECT_EQ(rt.block_on(browser->action("s", parsed("browser_snapshot", ""))).error(), texts::kNoPage);

  // Paired, the extension serves everything, navigation included, with the shared counter.
  auto extension = std::make_shared<Extension>();
  browser->set_extension(extension);
  EXPECT_TRUE(browser->extension_selected());
  // Expected "k:0:1" reads as the session key, index 0 for the navigate alternative, and a counter
  // standing at 1.
  EXPECT_EQ(*rt.block_on(browser->action("k", parsed("browser_navigate", R"({"url":"https://example.com/"})"))),
            "k:0:1");
  EXPECT_EQ(*rt.block_on(browser->capture("k")), "png:k");
  browser->close("k");
  EXPECT_EQ(extension->closed, std::vector<std::string>{"k"});
  // The extension is unpaired and the switch turned off before the last check, so it says nothing
  // about enabled() with just one of the two off.
  extension->paired = false;
  browser->configure(false);
  EXPECT_FALSE(browser->enabled());
}

// The refusal of the application's own listeners holds for an ordinary user as for root.
TEST(DesktopBrowser, TheApplicationsOwnPortsAreRefusedForEveryUser) {
  // The runtime and the browser are built inside the body, so each run starts with a fresh switch
  // and an empty list of refused ports.
  tovira::testing::as_each_user([] {
    async::Runtime rt{1, 1, 1};
    auto browser = DesktopBrowser::create(nullptr);
    browser->configure(true);
    browser->refuse_loopback_port(17891);
    // A second port adds to the first: 17891 must still be refused after 40123 is registered.
    browser->refuse_loopback_port(40123);
    const char* refused[] = {R"({"url":"http://127.0.0.1:17891/extension"})", R"({"url":"http://LOCALHOST:17891/"})",
                             R"({"url":"http://[::1]:40123/callback"})", R"({"url":"http://127.1:40123/"})"};
    for (const char* args : refused)
      EXPECT_EQ(rt.block_on(browser->action("s", parsed("browser_navigate", args))).error(), texts::kRefusedAddress)
          << args;
    EXPECT_EQ(
        rt.block_on(browser->action("s", parsed("browser_navigate", R"({"url":"http://127.0.0.1:8080/"})"))).error(),
        texts::kDisabled);
  });
}

// A finish catches up with every start so far instead of adding one: from {3, 1} it gives {3, 3}.
// When nothing is outstanding, as at {3, 3}, it raises both counters to {4, 4}.
TEST(BrowserLoad, FinishesNeverPassStarts) {
  using tovira_desktop::browser::Load;
  // Events in order, and the counters after each: an orphan finish counts as a start.
  const std::pair<bool, Load> steps[] = {
      {true, {1, 1}}, {false, {2, 1}}, {false, {3, 1}}, {true, {3, 3}}, {true, {4, 4}}, {false, {5, 4}},
  };
  // One value is carried through all steps, so each expected pair depends on the rows before it;
  // reordering the table changes the results.
  Load load;
  for (const auto& [finished, expected] : steps) {
    tovira_desktop::browser::advance(load, finished);
    EXPECT_EQ(load.started, expected.started);
    EXPECT_EQ(load.finished, expected.finished);
  }
}

// The requests are compared as dumped text, which pins the key order as well as the values: "kind"
// comes before "index", so the order is not alphabetical.
TEST(BrowserRequests, ElementAndConditionRequests) {
  using tovira_desktop::browser::condition_request;
  using tovira_desktop::browser::element_request;
  EXPECT_EQ(element_request(3, {ab::element::Type{"hi", false}}, true).dump(),
            R"({"kind":"type","index":3,"text":"hi","submit":false,"keepSnapshot":true})");
  EXPECT_EQ(element_request(4, {ab::element::Click{}}, false).dump(),
            R"({"kind":"click","index":4,"keepSnapshot":false})");
  // The spaces around the value must survive; trimming " b " would fail here.
  EXPECT_EQ(element_request(5, {ab::element::Select{" b "}}, false).dump(),
            R"({"kind":"select","index":5,"value":" b ","keepSnapshot":false})");
  EXPECT_EQ(element_request(6, {ab::element::ScrollTo{}}, false).dump(),
            R"({"kind":"scroll","index":6,"keepSnapshot":false})");
  // The same condition is reused with a new kind each time.
  ab::workflow::Condition c;
  // An absent selector is sent as an explicit null, whereas the url_contains request below has no
  // selector key at all.
  c.kind = ab::workflow::condition::TextContains{"done", std::nullopt};
  EXPECT_EQ(condition_request(c).dump(), R"({"kind":"check","match":"text_contains","selector":null,"value":"done"})");
  c.kind = ab::workflow::condition::UrlContains{"x"};
  EXPECT_EQ(condition_request(c).dump(), R"({"kind":"check","match":"url_contains","value":"x"})");
  c.kind = ab::workflow::condition::Enabled{"#a"};
  EXPECT_EQ(condition_request(c).dump(), R"({"kind":"check","match":"enabled","selector":"#a"})");
}

// A snapshot is laid out as title, address, numbered controls and page text. A page without usable
// text is an error, and a verification that did not match still carries the snapshot in its error.
TEST(BrowserRequests, SnapshotAndVerificationTexts) {
  using tovira_desktop::browser::format_snapshot;
  // The address line comes from this argument; the "url" inside the page's own JSON is ignored.
  auto address = *tovira::platform::url::parse("https://example.com/a");
  // Controls with the indexes -1 and 2.5 are dropped, since an index must be a positive whole
  // number. The number 3 among the options is dropped because it is not a string, and an empty
  // label still leaves the space after "button".
  Json page = Json::parse(R"({"title":"T","url":"ignored","text":"body","controls":[
      {"index":1,"kind":"button","label":""},
      {"index":-1,"kind":"a","label":"skipped"},
      {"index":2.5,"kind":"a","label":"skipped"},
      {"index":3,"kind":"select","label":"颜色","options":["A","B",3],"selected":"B"}]})");
  EXPECT_EQ(*format_snapshot(page, address),
            "T\nhttps://example.com/a\n\n可操作元素\n[1] button \n[3] select 颜色（已选 B，选项 A、B）\n\n\nbody");
  // A missing title leaves an empty first line, and an empty control list drops the whole section
  // with its heading.
  EXPECT_EQ(*format_snapshot(Json::parse(R"({"text":"only","controls":[]})"), address),
            "\nhttps://example.com/a\n\nonly");
  EXPECT_EQ(format_snapshot(Json::parse(R"({"text":5,"controls":[]})"), address).error(), texts::kNoPageContent);
  EXPECT_EQ(format_snapshot(Json::parse(R"({"error":"x"})"), address).error(), texts::kNoPageContent);
  EXPECT_EQ(*tovira_desktop::browser::verification_result("m", "snap"), "Verification matched（已匹配）\nm\n\nsnap");
  EXPECT_EQ(tovira_desktop::browser::verification_result(std::nullopt, "snap").error(), "等待结束，条件未匹配\n\nsnap");
}

}  // namespace
