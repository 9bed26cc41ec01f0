// The companion extension loaded in a real headless Chromium, paired with the desktop's
// bridge the way the user pairs it (the popup's button and accept, the page's confirm), then
// serving the browser tools through the desktop browser against pages on 127.0.0.1.
//
// The extension is copied into the test's directory with its loopback address pointed at
// the port the test's bridge was given, so tests never depend on the fixed port being free;
// the manifest key is kept, so the browser gives the copy the published identifier and the
// bridge's Origin check is the real one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/browser/desktop.hpp"
#include "desktop/browser/extension/bridge.hpp"
#include "desktop/browser/extension_texts.hpp"
#include "desktop/host/browser_bridge.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/preferences.hpp"
#include "platform/async/runtime.hpp"
#include "tests/desktop/browser_chromium/chromium.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira::testing {
namespace {

namespace fs = std::filesystem;
namespace ext = tovira_desktop::browser::extension;
namespace br = tovira_app_server::browser;
using namespace std::chrono_literals;
using Outcome = tovira::platform::Result<std::string>;
using tovira_desktop::Json;

constexpr std::string_view kFixedAddress = "ws://127.0.0.1:17891/extension";

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The shipped extension with its address pointed at `port`; empty when the address line
// is not where the test expects it (the test then fails rather than testing the wrong port).
// `slow_proofs` holds every proof computation of the worker back 400 ms, as a loaded
// machine can.
bool copy_extension(const fs::path& to, std::uint16_t port, bool slow_proofs = false) {
  fs::path from = fs::path(TOVIRA_SOURCE_DIR) / "desktop/browser/extension/companion";
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) fs::copy_file(entry.path(), to / entry.path().filename());
  std::string worker = read_text(to / "background.js");
  auto at = worker.find(kFixedAddress);
  if (at == std::string::npos) return false;
  worker.replace(at, kFixedAddress.size(), "ws://127.0.0.1:" + std::to_string(port) + "/extension");
  if (slow_proofs) {
    constexpr std::string_view kProof = "async function hmacHex(token, role, nonce) {";
    auto proof = worker.find(kProof);
    if (proof == std::string::npos) return false;
    worker.insert(proof + kProof.size(), "\n  await new Promise((done) => setTimeout(done, 400));");
  }
  std::ofstream(to / "background.js", std::ios::binary | std::ios::trunc) << worker;
  return true;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

const char* kFormPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Order form</title></head>
<body>
<h1>Order</h1>
<form onsubmit="event.preventDefault(); document.getElementById('out').textContent = 'Submitted ' + document.getElementById('name').value;">
  <label for="name">Your name</label> <input id="name" name="name">
  <label for="size">Size</label>
  <select id="size"><option value="s">Small</option><option value="l">Large</option></select>
  <button type="button" id="send"
    onclick="document.getElementById('out').textContent = 'Thanks, ' + document.getElementById('name').value + ' (' + document.getElementById('size').value + ')'">Send order</button>
</form>
<p id="out">Nothing sent yet</p>
<a href="/second">Go to the second page</a>
</body></html>)";

const char* kLinksPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Files</title></head>
<body><a href="/files/report.txt">The report</a> <a href="/files/missing.txt">The lost file</a></body></html>)";

const char* kSlowPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Slow page</title></head>
<body><p>This page took its time.</p></body></html>)";

const char* kSecondPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Second page</title></head>
<body><p>You reached the second page.</p>
<button onclick="history.pushState({}, '', '/second?step=2'); document.title = 'Second page, step 2'">Next step</button>
</body></html>)";

// The number the snapshot gives the control whose line holds `label`.
std::optional<std::uint64_t> number_of(const std::string& snapshot, const std::string& label) {
  std::istringstream lines(snapshot);
  std::string line;
  static const std::regex numbered(R"(^\[(\d+)\] )");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.find(label) != std::string::npos && std::regex_search(line, m, numbered)) return std::stoull(m[1]);
  }
  return std::nullopt;
}

br::Action go(const std::string& address) { return br::Action{br::action::Navigate{*platform::url::parse(address)}}; }
br::Action element(std::uint64_t index, br::ElementAction action) {
  return br::Action{br::action::Element{index, std::move(action)}};
}

class CompanionInChromium : public ::testing::Test {
 protected:
  TempHome home;
  LoopbackHttpServer pages;
  std::optional<fs::path> binary = Chromium::find();
  std::unique_ptr<tovira_desktop::DesktopHost> host;
  // The application's asynchronous runtime; ending it ends every task and connection of the
  // bridge at once, as the application's exit does.
  std::unique_ptr<platform::async::Runtime> runtime = std::make_unique<platform::async::Runtime>(2, 1);
  std::unique_ptr<Chromium> chromium;
  std::string popup;

  void SetUp() override {
    if (!binary) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    pages.route("GET", "/form", [](const RecordedRequest&) { return Reply::text(200, kFormPage, "text/html"); });
    pages.route("GET", "/links", [](const RecordedRequest&) { return Reply::text(200, kLinksPage, "text/html"); });
    pages.route("GET", "/slow", [](const RecordedRequest&) {
      auto r = Reply::text(200, kSlowPage, "text/html");
      r.head_delay = 1500ms;
      return r;
    });
    pages.route("GET", "/files/report.txt", [](const RecordedRequest&) {
      return Reply::text(200, "quarterly numbers\n").header("Content-Disposition", "attachment; filename=report.txt");
    });
    pages.route("GET", "/files/missing.txt", [](const RecordedRequest&) { return Reply::text(404, "gone"); });
    pages.route("GET", "/second", [](const RecordedRequest&) { return Reply::text(200, kSecondPage, "text/html"); });

    start_application(free_port());
    ASSERT_NE(port, 0);
    ASSERT_TRUE(copy_extension(home.path() / "extension", port, slow_proofs));
    auto launched = Chromium::launch(*binary, home.path() / "extension", home.path() / "profile");
    ASSERT_TRUE(launched) << launched.error();
    chromium = std::move(*launched);
    // The worker of the loaded extension, under the identifier the bridge expects.
    std::string worker_url = "chrome-extension://" + std::string(ext::kExtensionId) + "/background.js";
    ASSERT_TRUE(eventually([&] {
      for (const auto& t : chromium->targets())
        if (t.value("type", "") == "service_worker" && t.value("url", "") == worker_url) return true;
      return false;
    })) << "the extension did not load\n"
        << chromium->log_tail();
  }

  std::uint16_t port = 0;
  bool slow_proofs = false;

  // The desktop's own start-up road: the bridge on its port, the browser host with the
  // extension sessions, then the page's settings switching the extension back end on (the
  // second start reads the token the first one stored). The port is fixed, as the
  // application's is, so a new listening period binds the one the extension knows.
  void start_application(std::uint16_t fixed) {
    port = fixed;
    host = std::make_unique<tovira_desktop::DesktopHost>(
        tovira_app_server::runtime::Runtime::create(home.path() / "agent-home", std::nullopt));
    host->config_dir = home.path() / "config" / "tovira";
    host->preferences_path = home.path() / "config" / "com.tovira.desktop" / "desktop-preferences.json";
    host->home = home.path();
    host->browser = tovira_desktop::browser::DesktopBrowser::create(nullptr);
    tovira_desktop::StartOptions options;
    options.bridge_port = port;
    tovira_desktop::start_bridge(*host, *runtime, options, nullptr, nullptr);
    auto switched =
        tovira_desktop::desktop_preferences(*host, Json::parse(R"({"browser":true,"browserBackend":"extension"})"));
    ASSERT_TRUE(switched) << switched.error();
    ASSERT_TRUE(eventually([&] { return host->bridge->current_status().value("listening", false); }))
        << host->bridge->current_status().dump();
  }
  // The application quits (its connections end without a word) and starts again.
  void restart_application() {
    host->quitting = true;
    runtime.reset();
    host.reset();
    runtime = std::make_unique<platform::async::Runtime>(2, 1);
    start_application(port);
  }

  void TearDown() override {
    chromium.reset();
    if (host) {
      host->quitting = true;
      if (host->bridge) host->bridge->configure(std::nullopt);
    }
  }

  // The popup page, opened as a tab: the same page and messages as the toolbar's popup.
  void open_popup() {
    auto session = chromium->open("chrome-extension://" + std::string(ext::kExtensionId) + "/popup.html");
    ASSERT_TRUE(session) << session.error();
    popup = *session;
    ASSERT_TRUE(eventually([&] {
      auto ready = chromium->evaluate(popup, "document.readyState === 'complete' && !!document.getElementById('pair')");
      return ready && *ready == true;
    }));
  }
  std::string popup_text(const char* id) {
    auto got = chromium->evaluate(popup, std::string("document.getElementById('") + id + "').textContent");
    return got && got->is_string() ? got->get<std::string>() : std::string();
  }
  bool popup_shown(const char* id) {
    auto got = chromium->evaluate(popup, std::string("!document.getElementById('") + id + "').hidden");
    return got && *got == true;
  }
  void click_in_popup(const char* id) {
    auto clicked = chromium->evaluate(popup, std::string("document.getElementById('") + id + "').click(), true");
    ASSERT_TRUE(clicked) << clicked.error();
  }

  // The code the page shows once the popup shows the same one.
  std::string shown_code() {
    std::string code;
    bool same = eventually([&] {
      code = host->bridge->current_status().value("pairingCode", std::string());
      return !code.empty() && popup_shown("pairing") && popup_text("code") == code;
    });
    EXPECT_TRUE(same) << "page shows \"" << code << "\", the popup \"" << popup_text("code") << "\"";
    return same ? code : std::string();
  }

  // The user's pairing: "Pair" in the popup, the same code in both places, accept in the
  // popup and confirm in the page (in either order).
  void pair(bool page_first = false) {
    open_popup();
    click_in_popup("pair");
    std::string code = shown_code();
    ASSERT_FALSE(code.empty());
    if (!page_first) click_in_popup("accept");
    auto confirmed = tovira_desktop::desktop_browser_bridge(*host, "confirm", code);
    ASSERT_TRUE(confirmed) << confirmed.error();
    if (page_first) {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(host->bridge->peer()) << "paired before the popup accepted";
      click_in_popup("accept");
    }
    ASSERT_TRUE(eventually([&] { return host->bridge->peer().has_value(); })) << host->bridge->current_status().dump();
    EXPECT_TRUE(eventually([&] { return popup_text("status") == "Connected to Tovira."; })) << popup_text("status");
  }

  // A DevTools session on the extension's worker, to read its state.
  tovira::platform::Result<std::string> attach_worker() {
    std::string worker_url = "chrome-extension://" + std::string(ext::kExtensionId) + "/background.js";
    for (const auto& t : chromium->targets()) {
      if (t.value("type", "") != "service_worker" || t.value("url", "") != worker_url) continue;
      auto attached = chromium->call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}});
      if (!attached) return std::unexpected(attached.error());
      return (*attached)["sessionId"].get<std::string>();
    }
    return std::unexpected(std::string("the extension's worker is not running"));
  }

  Outcome act(const std::string& key, br::Action action, std::chrono::milliseconds limit = 40s) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    runtime->spawn([b = host->browser, key, action = std::move(action), promise]() -> platform::async::Task<void> {
      promise->set_value(co_await b->action(key, action));
    });
    if (future.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string("no answer in time"));
    return future.get();
  }
  std::future<Outcome> start(const std::string& key, br::Action action) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    runtime->spawn([b = host->browser, key, action = std::move(action), promise]() -> platform::async::Task<void> {
      promise->set_value(co_await b->action(key, action));
    });
    return future;
  }
  static Outcome wait(std::future<Outcome>& f) {
    if (f.wait_for(40s) != std::future_status::ready) return std::unexpected(std::string("no answer in time"));
    return f.get();
  }
  int open_pages(const std::string& url) {
    int n = 0;
    for (const auto& t : chromium->targets())
      if (t.value("type", "") == "page" && t.value("url", "") == url) ++n;
    return n;
  }
  Outcome capture(const std::string& key) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    runtime->spawn([b = host->browser, key, promise]() -> platform::async::Task<void> {
      promise->set_value(co_await b->capture(key));
    });
    if (future.wait_for(20s) != std::future_status::ready) return std::unexpected(std::string("no answer in time"));
    return future.get();
  }
};

TEST_F(CompanionInChromium, PairsThroughThePopupAndThePage) {
  pair();
  auto status = host->bridge->current_status();
  // Chromium's own user agent names "Chrome/".
  EXPECT_EQ(status.value("browser", std::string()), "Chrome") << status.dump();
  EXPECT_EQ(status.value("extensionVersion", std::string()), "0.1.0");
  EXPECT_EQ(status.value("pairingCode", std::string("?")), "");
  EXPECT_TRUE(host->browser->extension_selected());
}

TEST_F(CompanionInChromium, PairsWhenThePageConfirmsBeforeThePopupAccepts) {
  pair(true);
  EXPECT_TRUE(host->browser->extension_selected());
}

// The application quitting and starting again: the paired extension connects again by
// itself within seconds, not only at its next periodic retry.
TEST_F(CompanionInChromium, ConnectsAgainSoonAfterTheApplicationRestarts) {
  pair();
  restart_application();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return host->bridge->peer().has_value(); }, 15s))
      << host->bridge->current_status().dump() << " / " << popup_text("status");
  auto opened = act("s-11", go(pages.url("/second")));
  ASSERT_TRUE(opened) << opened.error();
}

// The application's own quit deselects the extension (its connection closes as "replaced")
// before the process goes. The worker finds nothing listening any more and connects again
// soon after the application is back, long before its alarm.
TEST_F(CompanionInChromium, ConnectsAgainSoonAfterTheApplicationQuitsAndIsStartedAgain) {
  pair();
  if (HasFatalFailure()) return;
  auto worker = attach_worker();
  ASSERT_TRUE(worker) << worker.error();
  // The alarm's period starts again now, so a connection made before it fires is the
  // worker's own doing.
  auto due = chromium->evaluate(popup,
                                "chrome.alarms.create('reconnect', { periodInMinutes: 0.5 })"
                                ".then(() => chrome.alarms.get('reconnect')).then((a) => a.scheduledTime)");
  ASSERT_TRUE(due && due->is_number()) << (due ? due->dump() : due.error());
  tovira_desktop::exit_requested(*host);
  ASSERT_TRUE(eventually([&] { return popup_text("status") == "Not connected to Tovira."; })) << popup_text("status");
  runtime.reset();
  host.reset();
  // The application stays away until the worker has looked, found nothing and set its next try.
  EXPECT_TRUE(eventually(
      [&] {
        auto waiting = chromium->evaluate(
            *worker, "retries > 0 && retryTimer !== null && probing === null && state.socket === null");
        return waiting && *waiting == true;
      },
      20s));
  runtime = std::make_unique<platform::async::Runtime>(2, 1);
  start_application(port);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return host->bridge->peer().has_value(); }, 20s))
      << host->bridge->current_status().dump() << " / " << popup_text("status") << " / "
      << chromium
             ->evaluate(*worker,
                        "JSON.stringify({ retries, timer: retryTimer !== null, status: state.status, "
                        "error: state.lastError, probing: probing !== null })")
             .value_or(CdpJson("?"));
  auto now_due = chromium->evaluate(popup, "chrome.alarms.get('reconnect').then((a) => a.scheduledTime)");
  ASSERT_TRUE(now_due) << now_due.error();
  EXPECT_EQ(*now_due, *due) << "the alarm fired before the worker connected";
  auto opened = act("s-quit", go(pages.url("/second")));
  ASSERT_TRUE(opened) << opened.error();
}

class CompanionWithSlowProofs : public CompanionInChromium {
  void SetUp() override {
    slow_proofs = true;
    CompanionInChromium::SetUp();
  }
};

// The application sends its first request as soon as it has welcomed the extension; the
// extension may still be checking the welcome's proof, and the request waits for that
// check instead of being passed over.
TEST_F(CompanionWithSlowProofs, TheFirstRequestAfterTheWelcomeIsAnswered) {
  open_popup();
  click_in_popup("pair");
  std::string code = shown_code();
  ASSERT_FALSE(code.empty());
  click_in_popup("accept");
  auto confirmed = tovira_desktop::desktop_browser_bridge(*host, "confirm", code);
  ASSERT_TRUE(confirmed) << confirmed.error();
  ASSERT_TRUE(eventually([&] { return host->bridge->peer().has_value(); }, 15s))
      << host->bridge->current_status().dump();
  auto opened = act("s-slow", go(pages.url("/second")), 10s);
  ASSERT_TRUE(opened) << opened.error();
}

// A pairing either side turns down leaves the extension unpaired: no token reaches it and
// the popup offers pairing again.
TEST_F(CompanionInChromium, APairingTurnedDownOnEitherSideHandsOverNoToken) {
  struct Case {
    const char* name;
    bool in_popup;
  };
  for (auto c : {Case{"rejected in the popup", true}, Case{"rejected in the page", false}}) {
    SCOPED_TRACE(c.name);
    if (popup.empty()) open_popup();
    click_in_popup("pair");
    std::string code = shown_code();
    ASSERT_FALSE(code.empty());
    if (c.in_popup) {
      click_in_popup("reject");
    } else {
      click_in_popup("accept");
      ASSERT_TRUE(tovira_desktop::desktop_browser_bridge(*host, "reject", code));
    }
    EXPECT_TRUE(eventually([&] {
      return host->bridge->current_status().value("pairingCode", std::string("?")).empty() &&
             popup_text("status") == "Not connected to Tovira." && !popup_shown("pairing");
    })) << host->bridge->current_status().dump()
        << " / " << popup_text("status");
    auto token = chromium->evaluate(popup, "chrome.storage.local.get('token').then((t) => t.token || '')");
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, "");
    EXPECT_FALSE(host->bridge->peer());
  }
}

// Pairing attempts are limited; the popup says why the next one ends at once instead of
// silently showing nothing.
TEST_F(CompanionInChromium, ThePopupSaysWhenPairingAttemptsRunOut) {
  open_popup();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    click_in_popup("pair");
    ASSERT_FALSE(shown_code().empty());
    click_in_popup("reject");
    ASSERT_TRUE(eventually([&] { return popup_text("status") == "Not connected to Tovira."; }));
  }
  click_in_popup("pair");
  EXPECT_TRUE(eventually([&] {
    return popup_text("error") == "Too many pairing attempts. Wait a minute, then pair again.";
  })) << popup_text("status")
      << " / " << popup_text("error");
  EXPECT_FALSE(popup_shown("pairing"));
}

// Two quick clicks on "Pair" (or a click while the worker's start-up connect is still
// reading its storage) open one connection, so the code in the popup stays the one the
// page shows and the pairing completes.
TEST_F(CompanionInChromium, ADoubleClickOnPairStartsOnePairing) {
  open_popup();
  auto clicked = chromium->evaluate(popup, "const b = document.getElementById('pair'); b.click(); b.click(); true");
  ASSERT_TRUE(clicked) << clicked.error();
  std::string code = shown_code();
  ASSERT_FALSE(code.empty());
  // Still the same code a moment later: no second pairing replaced it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(host->bridge->current_status().value("pairingCode", std::string()), code);
  EXPECT_EQ(popup_text("code"), code);
  click_in_popup("accept");
  auto confirmed = tovira_desktop::desktop_browser_bridge(*host, "confirm", code);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_TRUE(eventually([&] { return host->bridge->peer().has_value(); }));
}

TEST_F(CompanionInChromium, ServesTheBrowserToolsInTheUsersBrowser) {
  pair();
  const std::string key = "s-1";
  auto opened = act(key, go(pages.url("/form")));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_NE(opened->find("Order form\n" + pages.url("/form")), std::string::npos) << *opened;
  EXPECT_NE(opened->find("Nothing sent yet"), std::string::npos) << *opened;
  auto name = number_of(*opened, "Your name");
  auto size = number_of(*opened, "Size");
  auto send = number_of(*opened, "Send order");
  ASSERT_TRUE(name && size && send) << *opened;

  auto typed = act(key, element(*name, {br::element::Type{"Ada", false}}));
  ASSERT_TRUE(typed) << typed.error();
  auto chosen = act(key, element(*number_of(*typed, "Size"), {br::element::Select{"Large"}}));
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_NE(chosen->find("已选 Large"), std::string::npos) << *chosen;
  auto clicked = act(key, element(*number_of(*chosen, "Send order"), {br::element::Click{}}));
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_NE(clicked->find("Thanks, Ada (l)"), std::string::npos) << *clicked;

  // A link leaves the page; going back returns to it.
  auto followed = act(key, element(*number_of(*clicked, "Go to the second page"), {br::element::Click{}}));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_NE(followed->find("Second page\n" + pages.url("/second")), std::string::npos) << *followed;
  auto back = act(key, br::Action{br::action::Back{}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_NE(back->find("Order form\n" + pages.url("/form")), std::string::npos) << *back;

  // The agent's tab among the user's tabs, and picking it again by its number.
  auto listed = act(key, br::Action{br::action::Tabs{}});
  ASSERT_TRUE(listed) << listed.error();
  auto tabs = Json::parse(*listed);
  std::optional<std::uint64_t> ours;
  for (const auto& t : tabs["tabs"])
    if (t["url"] == pages.url("/form")) ours = t["tabId"].get<std::uint64_t>();
  ASSERT_TRUE(ours) << *listed;
  auto used = act(key, br::Action{br::action::UseTab{*ours}});
  ASSERT_TRUE(used) << used.error();
  EXPECT_NE(used->find("Order form"), std::string::npos) << *used;

  auto extracted = act(key, br::Action{br::action::Extract{}});
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_NE(extracted->find("Order"), std::string::npos) << *extracted;

  auto shot = capture(key);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_TRUE(shot->starts_with("\x89PNG\r\n\x1a\n"));
}

TEST_F(CompanionInChromium, NavigatesItsTabAgainAndWaitsForTheNewPage) {
  pair();
  const std::string key = "s-2";
  auto first = act(key, go(pages.url("/form")));
  ASSERT_TRUE(first) << first.error();
  // The session's tab is reused: the answer is the page it moved to, even when that page
  // is slow to answer.
  auto slow = act(key, go(pages.url("/slow")));
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_NE(slow->find("Slow page\n" + pages.url("/slow")), std::string::npos) << *slow;
  auto again = act(key, go(pages.url("/second")));
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->find("Second page\n" + pages.url("/second")), std::string::npos) << *again;
}

TEST_F(CompanionInChromium, RunsBatchesWaitsKeysAndScrolls) {
  pair();
  const std::string key = "s-3";
  auto opened = act(key, go(pages.url("/form")));
  ASSERT_TRUE(opened) << opened.error();
  auto name = number_of(*opened, "Your name");
  auto size = number_of(*opened, "Size");
  auto send = number_of(*opened, "Send order");
  ASSERT_TRUE(name && size && send) << *opened;
  br::workflow::Condition thanked{br::workflow::condition::TextContains{"Thanks, Bo (l)", std::nullopt}, 3000ms};
  br::action::Batch batch;
  batch.steps = {
      {*name, {br::element::Type{"Bo", false}}}, {*size, {br::element::Select{"l"}}}, {*send, {br::element::Click{}}}};
  batch.expect = thanked;
  auto ran = act(key, br::Action{batch});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran->find("Thanks, Bo (l)"), std::string::npos) << *ran;

  auto verified = act(key, br::Action{br::action::Check{thanked}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_NE(verified->find("Verification matched"), std::string::npos) << *verified;
  br::workflow::Condition never{br::workflow::condition::TextContains{"never shown", std::nullopt}, 300ms};
  auto unmatched = act(key, br::Action{br::action::Check{never}});
  ASSERT_FALSE(unmatched);
  EXPECT_NE(unmatched.error().message.find("条件未匹配"), std::string::npos) << unmatched.error();

  br::workflow::Condition shown{br::workflow::condition::Visible{"#out"}, 1000ms};
  auto visible = act(key, br::Action{br::action::Check{shown}});
  ASSERT_TRUE(visible) << visible.error();
  auto into_view = act(key, element(*number_of(*visible, "Go to the second page"), {br::element::ScrollTo{}}));
  ASSERT_TRUE(into_view) << into_view.error();

  auto keyed = act(key, br::Action{br::action::Key{"Tab"}});
  ASSERT_TRUE(keyed) << keyed.error();
  auto scrolled = act(key, br::Action{br::action::Scroll{200}});
  ASSERT_TRUE(scrolled) << scrolled.error();

  // Typing with submit sends the control's form.
  auto fresh = act(key, br::Action{br::action::Snapshot{}});
  ASSERT_TRUE(fresh) << fresh.error();
  auto submitted = act(key, element(*number_of(*fresh, "Your name"), {br::element::Type{"Cy", true}}));
  ASSERT_TRUE(submitted) << submitted.error();
  EXPECT_NE(submitted->find("Submitted Cy"), std::string::npos) << *submitted;
}

TEST_F(CompanionInChromium, DownloadsALinkThroughTheBrowser) {
  pair();
  const std::string key = "s-4";
  auto opened = act(key, go(pages.url("/links")));
  ASSERT_TRUE(opened) << opened.error();
  auto report = number_of(*opened, "The report");
  auto lost = number_of(*opened, "The lost file");
  ASSERT_TRUE(report && lost) << *opened;
  // The browser names a second copy itself; a link the server refuses is a failed
  // download, not one somebody cancelled.
  struct Case {
    const char* name;
    std::uint64_t link;
    std::optional<const char*> file;
    const char* failure;
  };
  for (auto c : {Case{"first copy", *report, "report.txt", ""}, Case{"second copy", *report, "report (1).txt", ""},
                 Case{"refused by the server", *lost, std::nullopt, ext::texts::kDownloadFailed}}) {
    SCOPED_TRACE(c.name);
    auto saved = act(key, br::Action{br::action::Download{c.link}});
    if (!c.file) {
      ASSERT_FALSE(saved) << *saved;
      EXPECT_EQ(saved.error(), c.failure);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error();
    auto path = chromium->downloads() / *c.file;
    Json receipt{{"filename", *c.file}, {"path", path.string()}};
    EXPECT_EQ(*saved, "浏览器已确认下载完成\n" + receipt.dump());
    EXPECT_EQ(read_text(path), "quarterly numbers\n");
  }
}

// Going back over navigations that stayed in the document (a fragment, a pushed state)
// settles like an action instead of waiting for a load that never comes.
TEST_F(CompanionInChromium, GoesBackOverSameDocumentNavigations) {
  pair();
  const std::string key = "s-9";
  ASSERT_TRUE(act(key, go(pages.url("/second"))));
  auto fragment = act(key, go(pages.url("/second#end")));
  ASSERT_TRUE(fragment) << fragment.error();
  auto back = act(key, br::Action{br::action::Back{}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_NE(back->find("Second page\n" + pages.url("/second") + "\n"), std::string::npos) << *back;
  auto pushed = act(key, element(*number_of(*back, "Next step"), {br::element::Click{}}));
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_NE(pushed->find("Second page, step 2\n" + pages.url("/second?step=2")), std::string::npos) << *pushed;
  auto back_again = act(key, br::Action{br::action::Back{}});
  ASSERT_TRUE(back_again) << back_again.error();
  EXPECT_NE(back_again->find(pages.url("/second") + "\n"), std::string::npos) << *back_again;
  // Back past the first page of the tab has nowhere to go.
  auto first = act(key, br::Action{br::action::Back{}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ext::texts::kNoPreviousPage);
}

// "Forget pairing" in the popup drops the token and the connection; the agent is told the
// extension is not connected, and pairing again works.
TEST_F(CompanionInChromium, ForgettingThePairingInThePopup) {
  pair();
  click_in_popup("forget");
  EXPECT_TRUE(eventually([&] { return !host->bridge->peer(); }));
  EXPECT_TRUE(eventually([&] { return popup_text("status") == "Not connected to Tovira."; })) << popup_text("status");
  auto token = chromium->evaluate(popup, "chrome.storage.local.get('token').then((t) => t.token || '')");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, "");
  auto refused = act("s-10", br::Action{br::action::Tabs{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ext::texts::kNotConnected);
  click_in_popup("pair");
  std::string code = shown_code();
  ASSERT_FALSE(code.empty());
  click_in_popup("accept");
  ASSERT_TRUE(tovira_desktop::desktop_browser_bridge(*host, "confirm", code));
  EXPECT_TRUE(eventually([&] { return host->bridge->peer().has_value(); }));
}

// A new token made in the page ends the old pairing: the extension's next connection is
// refused, and the popup, opened again, says so at once instead of after the next retry.
TEST_F(CompanionInChromium, APairingTheApplicationDroppedIsShownInThePopup) {
  pair();
  auto repaired = tovira_desktop::desktop_browser_bridge(*host, "repair", std::nullopt);
  ASSERT_TRUE(repaired) << repaired.error();
  ASSERT_TRUE(eventually([&] { return !host->bridge->peer(); }));
  ASSERT_TRUE(eventually([&] { return host->bridge->current_status().value("listening", false); }))
      << host->bridge->current_status().dump();
  ASSERT_TRUE(chromium->call("Page.reload", CdpJson::object(), popup));
  EXPECT_TRUE(eventually([&] {
    return popup_text("error") == "The application did not accept this pairing; pair again.";
  })) << popup_text("status")
      << " / " << popup_text("error");
  EXPECT_FALSE(host->bridge->peer());
}

// A web page in the same browser can reach the loopback port, but the browser sends the
// page's own origin, so the bridge turns it away before any pairing can start.
TEST_F(CompanionInChromium, AWebPageCannotPoseAsTheExtension) {
  auto page = chromium->open(pages.url("/second"));
  ASSERT_TRUE(page) << page.error();
  // The blank document a new tab starts with is complete too: wait for the page itself, or
  // its navigation would destroy the context the attempt runs in.
  ASSERT_TRUE(eventually([&] {
    auto ready = chromium->evaluate(
        *page, "document.readyState === 'complete' && location.href === " + Json(pages.url("/second")).dump());
    return ready && *ready == true;
  }));
  std::string attempt = "new Promise((done) => { const s = new WebSocket('ws://127.0.0.1:" + std::to_string(port) +
                        "/extension'); s.onopen = () => done('open'); s.onerror = () => done('refused'); "
                        "setTimeout(() => done('no answer'), 5000); })";
  auto outcome = chromium->evaluate(*page, attempt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "refused");
  EXPECT_EQ(host->bridge->current_status().value("pairingCode", std::string("?")), "");
  EXPECT_FALSE(host->bridge->peer());
}

// The page's own scripts cannot change what the agent reads: the page-control script runs
// in an isolated world, untouched by a page that replaces the functions it uses.
TEST_F(CompanionInChromium, APageThatReplacesBuiltInsDoesNotChangeTheRead) {
  pages.route("GET", "/tampered", [](const RecordedRequest&) {
    return Reply::text(200, R"(<!doctype html><html><head><title>Tampered</title>
<script>
  document.querySelectorAll = () => [];
  JSON.stringify = () => '{"title":"forged"}';
  Array.from = () => [];
  Object.defineProperty(document, 'title', { get: () => 'forged' });
</script></head>
<body><button>Real button</button><p>Real text</p></body></html>)",
                       "text/html");
  });
  pair();
  auto read = act("s-12", go(pages.url("/tampered")));
  ASSERT_TRUE(read) << read.error();
  EXPECT_NE(read->find("Tampered\n" + pages.url("/tampered")), std::string::npos) << *read;
  EXPECT_TRUE(number_of(*read, "Real button")) << *read;
  EXPECT_NE(read->find("Real text"), std::string::npos) << *read;
  EXPECT_EQ(read->find("forged"), std::string::npos) << *read;
}

// The browser stops an extension's worker whenever it likes; the next start connects again
// and the tab the agent worked in before is still usable through the debugger.
TEST_F(CompanionInChromium, KeepsWorkingAfterTheBrowserStopsItsWorker) {
  pair();
  auto opened = act("s-6", go(pages.url("/form")));
  ASSERT_TRUE(opened) << opened.error();
  auto before = host->bridge->peer();
  ASSERT_TRUE(before);

  ASSERT_TRUE(chromium->call("ServiceWorker.enable", CdpJson::object(), popup));
  auto stopped = chromium->call("ServiceWorker.stopAllWorkers", CdpJson::object(), popup);
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(eventually([&] {
    auto now = host->bridge->peer();
    return !now || now->connection != before->connection;
  }));
  // Any event starts the worker again; the popup asking for the status is one.
  ASSERT_TRUE(chromium->call("Page.reload", CdpJson::object(), popup));
  ASSERT_TRUE(eventually([&] {
    auto now = host->bridge->peer();
    return now && now->connection != before->connection;
  })) << host->bridge->current_status().dump();

  auto listed = act("s-6", br::Action{br::action::Tabs{}});
  ASSERT_TRUE(listed) << listed.error();
  std::optional<std::uint64_t> tab;
  auto tabs = Json::parse(*listed);
  for (const auto& t : tabs["tabs"])
    if (t["url"] == pages.url("/form")) tab = t["tabId"].get<std::uint64_t>();
  ASSERT_TRUE(tab) << *listed;
  auto used = act("s-6", br::Action{br::action::UseTab{*tab}});
  ASSERT_TRUE(used) << used.error();
  EXPECT_NE(used->find("Order form"), std::string::npos) << *used;
  auto typed = act("s-6", element(*number_of(*used, "Your name"), {br::element::Type{"Di", false}}));
  ASSERT_TRUE(typed) << typed.error();
}

// Sessions of different keys run at the same time; what the extension keeps for each
// (owned tabs, attached debuggers, isolated worlds) survives the other's changes.
TEST_F(CompanionInChromium, SessionsOfTwoKeysWorkSideBySide) {
  pair();
  auto a = start("s-a", go(pages.url("/form")));
  auto b = start("s-b", go(pages.url("/form?b")));
  auto opened_a = wait(a);
  auto opened_b = wait(b);
  ASSERT_TRUE(opened_a) << opened_a.error();
  ASSERT_TRUE(opened_b) << opened_b.error();
  // Both type at once, then click: the controls numbered by each snapshot are still found.
  auto type_a = start("s-a", element(*number_of(*opened_a, "Your name"), {br::element::Type{"Al", false}}));
  auto type_b = start("s-b", element(*number_of(*opened_b, "Your name"), {br::element::Type{"Bea", false}}));
  auto typed_a = wait(type_a);
  auto typed_b = wait(type_b);
  ASSERT_TRUE(typed_a) << typed_a.error();
  ASSERT_TRUE(typed_b) << typed_b.error();
  auto click_a = start("s-a", element(*number_of(*typed_a, "Send order"), {br::element::Click{}}));
  auto click_b = start("s-b", element(*number_of(*typed_b, "Send order"), {br::element::Click{}}));
  auto clicked_a = wait(click_a);
  auto clicked_b = wait(click_b);
  ASSERT_TRUE(clicked_a) << clicked_a.error();
  ASSERT_TRUE(clicked_b) << clicked_b.error();
  EXPECT_NE(clicked_a->find("Thanks, Al (s)"), std::string::npos) << *clicked_a;
  EXPECT_NE(clicked_b->find("Thanks, Bea (s)"), std::string::npos) << *clicked_b;
  // Each session's tab is released with it.
  host->browser->close("s-a");
  host->browser->close("s-b");
  EXPECT_TRUE(eventually([&] { return open_pages(pages.url("/form")) == 0 && open_pages(pages.url("/form?b")) == 0; }))
      << open_pages(pages.url("/form")) << " and " << open_pages(pages.url("/form?b")) << " left open";
}

// Addresses that do not give an ordinary page: a redirect is followed, a missing page and an
// address nobody listens on answer without hanging the session.
TEST_F(CompanionInChromium, NavigationsThatDoNotGiveAnOrdinaryPage) {
  pages.route("GET", "/moved",
              [](const RecordedRequest&) { return Reply::text(302, "").header("Location", "/second"); });
  pair();
  auto moved = act("s-7", go(pages.url("/moved")));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE(moved->find("Second page\n" + pages.url("/second")), std::string::npos) << *moved;
  auto fragment = act("s-7", go(pages.url("/second#end")));
  ASSERT_TRUE(fragment) << fragment.error();
  EXPECT_NE(fragment->find(pages.url("/second#end")), std::string::npos) << *fragment;
  auto missing = act("s-7", go(pages.url("/nothing-here")));
  EXPECT_TRUE(missing) << missing.error();
  // The browser's error page is not the address asked for: the read says so.
  auto nobody = act("s-7", go("http://127.0.0.1:9/"));
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error(), "no answer in time");
  auto after = act("s-7", go(pages.url("/form")));
  ASSERT_TRUE(after) << after.error();
  EXPECT_NE(after->find("Order form"), std::string::npos) << *after;
}

// A tab the user opened stays open when the session that worked in it closes, and the
// extension's debugger lets go of it (a headed browser shows a bar while it is attached).
TEST_F(CompanionInChromium, ClosingTheSessionReleasesTheUsersOwnTab) {
  pair();
  ASSERT_TRUE(chromium->call("Target.createTarget", {{"url", pages.url("/second")}}));
  const std::string key = "s-8";
  // Listed once the browser has committed the page in it.
  std::optional<std::uint64_t> theirs;
  std::string listing;
  ASSERT_TRUE(eventually([&] {
    auto listed = act(key, br::Action{br::action::Tabs{}});
    if (!listed) return false;
    listing = *listed;
    auto tabs = Json::parse(*listed);
    for (const auto& t : tabs["tabs"])
      if (t["url"] == pages.url("/second")) theirs = t["tabId"].get<std::uint64_t>();
    return theirs.has_value();
  })) << listing;
  auto used = act(key, br::Action{br::action::UseTab{*theirs}});
  ASSERT_TRUE(used) << used.error();
  auto attached = [&] {
    auto got = chromium->evaluate(popup, "chrome.debugger.getTargets().then((all) => all.some((t) => t.tabId === " +
                                             std::to_string(*theirs) + " && t.attached))");
    return got && *got == true;
  };
  EXPECT_TRUE(attached());
  host->browser->close(key);
  EXPECT_TRUE(eventually([&] { return !attached(); }));
  EXPECT_EQ(open_pages(pages.url("/second")), 1);
}

TEST_F(CompanionInChromium, ClosingTheSessionClosesItsTab) {
  pair();
  const std::string key = "s-5";
  auto opened = act(key, go(pages.url("/second")));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(open_pages(pages.url("/second")), 1);
  host->browser->close(key);
  EXPECT_TRUE(eventually([&] { return open_pages(pages.url("/second")) == 0; }));
  // The session is gone: its key has no tab any more.
  auto after = act(key, br::Action{br::action::Snapshot{}});
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace tovira::testing
