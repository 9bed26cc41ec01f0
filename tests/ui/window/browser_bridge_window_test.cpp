// The companion-extension bridge in the running application: the user switches browser
// control to their own browser in the preferences, a stand-in extension asks to pair, the
// page shows the code, the user confirms it, the extension receives the token, comes back
// with the HMAC proof and the page shows it connected.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/desktop/browser_extension/fake_extension.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;
using tovira::testing::FakeExtension;
using tovira::testing::FrameJson;

constexpr const char* kExtensionId = "gepanjiinmejghpkklbkdjhcigcooidg";

std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

std::optional<FakeExtension> connect_when_listening(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    auto e = FakeExtension::connect(port, kExtensionId);
    if (e) return std::move(*e);
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(BrowserBridgeWindow, PairingIsConfirmedInThePageAndTheExtensionConnects) {
  tovira::testing::TempHome home;
  chinese(home);
  tovira::testing::Desktop desktop(home.path());
  std::uint16_t port = free_port();
  auto page = desktop.drive({"--bridge-port=" + std::to_string(port)});

  click(page, "偏好设置");
  ASSERT_TRUE(wait_true(page, "$('section.browser-bridge input.bridge-on')", 10s));
  run(page, "$('section.browser-bridge input.bridge-on').click(); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.settings.value.browser === true", 10s));
  run(page,
      "const s = $('select.bridge-backend'); s.value = 'extension';"
      "s.dispatchEvent(new Event('change', { bubbles: true })); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.settings.value.browserBackend === 'extension'", 10s));
  ASSERT_TRUE(wait_true(page, "$('.bridge-status')?.textContent.includes('等待浏览器扩展连接')", 10s))
      << run(page, "return $('section.browser-bridge').textContent;").dump();

  // The extension asks to pair; the page shows the code it was offered.
  auto pairing = connect_when_listening(port);
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(pairing->next());
  pairing->send(FrameJson{{"type", "pair"}});
  auto offer = pairing->next_not_ping();
  ASSERT_TRUE(offer);
  std::string code = (*offer)["code"];
  ASSERT_TRUE(wait_true(page, "$('.bridge-code')?.textContent === '" + code + "'", 10s));
  pairing->send(FrameJson{{"type", "pairAccept"}});
  run(page, "$('section.browser-bridge').scrollIntoView(); return true;");
  screenshot(desktop, "bridge-pairing");
  run(page, "$('.bridge-confirm').click(); return true;");
  auto paired = pairing->next_not_ping(true, 10s);
  ASSERT_TRUE(paired);
  ASSERT_EQ((*paired)["type"], "paired");
  std::string token = (*paired)["token"];
  EXPECT_EQ(pairing->wait_closed().code, 4003);
  EXPECT_TRUE(wait_true(page, "!$('.bridge-code')", 10s));

  // The token is the one kept in the owner-only preferences file.
  auto prefs = home.path() / ".config" / "com.tovira.desktop" / "desktop-preferences.json";
  EXPECT_NE(read_file(prefs).find(token), std::string::npos);

  auto diagnostics = [&] {
    auto read = page.invoke("desktop_diagnostics", {{"action", "read"}});
    return read.ok ? read.value.get<std::string>() : read.error;
  };
  EXPECT_NE(diagnostics().find("Browser extension connected: false"), std::string::npos);

  auto extension = FakeExtension::connect(port, kExtensionId);
  ASSERT_TRUE(extension);
  ASSERT_TRUE(extension->authenticate(token, "Mozilla/5.0 Chrome/126.0", "0.1.0"));
  EXPECT_TRUE(wait_true(page, "$('.bridge-status')?.textContent.includes('已连接 Chrome')", 10s))
      << run(page, "return $('section.browser-bridge').textContent;").dump();
  EXPECT_NE(diagnostics().find("Browser extension connected: true"), std::string::npos) << diagnostics();

  // Unpairing makes a new token: the extension's proof no longer holds.
  run(page, "$('.bridge-unpair').click(); return true;");
  auto ended = extension->wait_closed(10s);
  EXPECT_TRUE(ended.code == 4002 || ended.code == 0) << ended.code;
  auto stale = connect_when_listening(port);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->authenticate(token));
}

}  // namespace
