// The listener: the opening handshake's target and Origin test, the status it publishes,
// a busy port, and restarts on settings changes.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "desktop/browser/extension/texts.hpp"
#include "platform/text/text.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/desktop/browser_extension/support.hpp"

namespace tovira::testing {
namespace {

TEST_F(BridgeTest, UpgradeNeedsTheExactTargetAndOneMatchingOrigin) {
  start();
  std::string origin = "chrome-extension://" + std::string(ext::kExtensionId);
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> origins;
  };
  std::vector<Case> refused = {
      {"query", "/extension?x=1", {origin}},
      {"trailing slash", "/extension/", {origin}},
      {"root", "/", {origin}},
      {"no origin", "/extension", {}},
      {"two origins", "/extension", {origin, origin}},
      {"other case", "/extension", {"Chrome-Extension://" + std::string(ext::kExtensionId)}},
      {"origin with slash", "/extension", {origin + "/"}},
      {"a web page", "/extension", {"https://example.com"}},
  };
  for (const auto& c : refused) {
    auto e = FakeExtension::connect(port, UpgradeOptions{c.target, c.origins});
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error(), 403) << c.name;
  }
  auto ok = FakeExtension::connect(port, UpgradeOptions{"/extension", {origin}});
  ASSERT_TRUE(ok.has_value());
  auto challenge = ok->next();
  ASSERT_TRUE(challenge);
  EXPECT_EQ((*challenge)["type"], "challenge");
  std::string nonce = (*challenge)["nonce"];
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The refusals changed nothing the page sees.
  EXPECT_EQ(bridge->current_status()["browser"], "");
  EXPECT_TRUE(bridge->current_status()["error"].is_null());
}

TEST_F(BridgeTest, ClientThatNeverUpgradesIsDropped) {
  start();
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  std::string partial = "GET /extension HTTP/1.1\r\nHost: x\r\n";
  boost::asio::write(socket, boost::asio::buffer(partial));
  timeval tv{3, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  auto started = std::chrono::steady_clock::now();
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, 0);
  EXPECT_EQ(n, 0) << "the bridge should close the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(BridgeTest, StatusStartsWithoutErrorAndFollowsConfigure) {
  auto fresh = ext::Bridge::create();
  auto initial = fresh->current_status();
  EXPECT_EQ(initial.dump(), R"({"listening":false,"browser":"","extensionVersion":"","pairingCode":"","port":17891})");
  fresh->configure(std::nullopt);
  EXPECT_EQ(fresh->current_status().dump(),
            R"({"listening":false,"port":17891,"error":null,"browser":"","extensionVersion":"","pairingCode":""})");

  start();
  auto e = authenticated("Mozilla/5.0 Chrome/120.0 Safari/537.36 Edg/120.0");
  auto status = bridge->current_status();
  EXPECT_EQ(status["listening"], true);
  EXPECT_EQ(status["port"], port);
  EXPECT_EQ(status["browser"], "Microsoft Edge");
  EXPECT_EQ(status["extensionVersion"], "1.2.3");
  // The same token again keeps the peer and the listener.
  bridge->configure(std::string(kToken));
  EXPECT_TRUE(bridge->peer().has_value());
  EXPECT_EQ(bridge->current_status()["browser"], "Microsoft Edge");
  // Off: the connection ends ("replaced", or cut by the listener's restart) and the status empties.
  bridge->configure(std::nullopt);
  auto code = e.wait_closed().code;
  EXPECT_TRUE(code == 4002 || code == 0) << code;
  status = bridge->current_status();
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(status["browser"], "");
  EXPECT_FALSE(bridge->peer().has_value());
  // On again with the same token: it binds again (address reuse).
  bridge->configure(std::string(kToken));
  ASSERT_TRUE(eventually([&] { return bridge->current_status().value("listening", false); }));
  port = bridge->bound_port();
  auto again = authenticated();
  EXPECT_EQ(bridge->current_status()["browser"], "Chrome");
}

// The application's port is fixed, so a new token must find the port free again: the
// listening period it replaces has let go of it, with or without a connected extension.
TEST_F(BridgeTest, ANewTokenListensAgainOnTheSameFixedPort) {
  std::uint16_t fixed = 0;
  {
    boost::asio::io_context probe;
    boost::asio::ip::tcp::acceptor a(probe, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    fixed = a.local_endpoint().port();
  }
  start(fast_timings(), fixed);
  port = fixed;
  ASSERT_TRUE(eventually([&] { return bridge->current_status().value("listening", false); }));
  std::string current = kToken;
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "with a connected extension" : "with nobody connected");
    std::optional<FakeExtension> e;
    if (connected) {
      e.emplace(connect());
      ASSERT_TRUE(e->authenticate(current));
      ASSERT_TRUE(eventually([&] { return bridge->peer().has_value(); }));
    }
    std::string next = current;
    next[0] = connected ? '1' : '2';
    current = next;
    bridge->configure(next);
    EXPECT_TRUE(eventually([&] { return bridge->current_status().value("listening", false); }, 2s))
        << bridge->current_status().dump();
    EXPECT_EQ(bridge->bound_port(), fixed);
  }
}

// A program that listens on a port of its own choosing and prints it.
constexpr const char* kHolder =
    "import socket, time\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', 0))\n"
    "s.listen()\n"
    "print(s.getsockname()[1], flush=True)\n"
    "time.sleep(60)\n";

// A busy port is reported with who holds it, as far as can be seen: this very process (still
// letting go of it), another running instance of this program, or some other program; and the
// port is tried again until it is free.
TEST_F(BridgeTest, BusyPortIsReportedAsWhoHoldsItAndRetried) {
  TempHome home;
  // "This program" by name: the interpreter copied under this executable's own name.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::filesystem::path twin = home.path() / std::filesystem::path(std::string(self, std::size_t(n))).filename();
  std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), twin);
  struct Case {
    const char* holder;
    std::filesystem::path program;  // empty: an acceptor of this process
    const char* text;
  } cases[] = {
      {"this process", {}, ext::texts::kPortStillOurs},
      {"another instance of this program", twin, ext::texts::kPortOtherInstance},
      {"another program", "/usr/bin/python3", ext::texts::kPortBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    auto holder = std::make_unique<boost::asio::io_context>();
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::optional<Child> other;
    std::uint16_t busy = 0;
    if (c.program.empty()) {
      acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
          *holder, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
      busy = acceptor->local_endpoint().port();
    } else {
      std::filesystem::path log = home.path() / (std::string(c.holder) + ".log");
      other.emplace(std::vector<std::string>{c.program.string(), "-c", kHolder},
                    std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, log);
      ASSERT_TRUE(eventually(
          [&] {
            std::ifstream in(log);
            int p = 0;
            if (in >> p) busy = std::uint16_t(p);
            return busy != 0;
          },
          10s));
    }
    start(fast_timings(), busy);
    std::string want = platform::text::fill(c.text, std::to_string(busy));
    ASSERT_TRUE(eventually([&] { return bridge->current_status()["error"] == want; }, 5s))
        << bridge->current_status().dump();
    EXPECT_EQ(bridge->current_status()["listening"], false);
    acceptor.reset();
    other.reset();
    ASSERT_TRUE(eventually([&] { return bridge->current_status().value("listening", false); }, 5s));
    EXPECT_TRUE(bridge->current_status()["error"].is_null());
    port = busy;
    auto e = authenticated();
    bridge->configure(std::nullopt);
    ASSERT_TRUE(eventually([&] { return !bridge->current_status().value("listening", false); }, 5s));
  }
}

}  // namespace
}  // namespace tovira::testing
