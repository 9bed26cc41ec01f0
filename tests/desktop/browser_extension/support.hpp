// A running bridge on a free loopback port with short timings, and helpers that start
// extension requests from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/browser/extension/bridge.hpp"
#include "platform/async/runtime.hpp"
#include "tests/desktop/browser_extension/fake_extension.hpp"

namespace tovira::testing {

namespace ext = tovira_desktop::browser::extension;
using namespace std::chrono_literals;

// start() configures the bridge with this token and authenticated() presents the same one, so the
// two sides agree.
inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

inline ext::Timings fast_timings() {
  ext::Timings t;
  t.handshake = 500ms;
  t.first_message = 500ms;
  t.send = 1000ms;
  t.close = 300ms;
  t.ping = 200ms;
  t.heartbeat = 600ms;
  t.pair_deadline = 1500ms;
  t.bind_retry = 100ms;
  t.restart_pause = 100ms;
  t.request = 800ms;
  t.long_request = 1600ms;
  // Outlasts the 5s that eventually() and get() wait by default, unlike the other timings here.
  t.pairing_window = 60s;
  return t;
}

// Runs pred on the calling thread about every 5ms, so pred must tolerate repeated calls.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, for a condition that came true during the final sleep.
  return pred();
}

class BridgeTest : public ::testing::Test {
 protected:
  platform::async::Runtime rt{2, 1};
  std::shared_ptr<ext::Bridge> bridge;
  std::uint16_t port = 0;

  // With port 0 this waits until the bridge listens, then stores the port it got. With a fixed
  // port it returns at once and port stays 0, so the test must set port before connect().
  void start(ext::Timings timings = fast_timings(), std::uint16_t fixed_port = 0) {
    ext::BridgeConfig config;
    config.port = fixed_port;
    config.timings = timings;
    bridge = ext::Bridge::create(config);
    // The closure shares ownership of the bridge but only points at rt.
    rt.spawn([b = bridge, r = &rt]() { return b->run(*r); });
    bridge->configure(std::string(kToken));
    if (fixed_port == 0) {
      ASSERT_TRUE(eventually([&] { return bridge->current_status().value("listening", false); }));
      port = bridge->bound_port();
    }
  }
  void TearDown() override {
    // bridge is null when a test never called start().
    if (bridge) bridge->configure(std::nullopt);
  }

  FakeExtension connect() {
    auto e = FakeExtension::connect(port, std::string(ext::kExtensionId));
    EXPECT_TRUE(e.has_value()) << "refused with " << (e ? 0 : e.error());
    // There is no FakeExtension to return; the EXPECT above has already reported the refusal.
    if (!e) std::abort();
    return std::move(*e);
  }
  FakeExtension authenticated(const std::string& user_agent = "Mozilla/5.0 Chrome/120.0") {
    auto before = bridge->peer();
    // 0 stands for no earlier peer.
    std::uint64_t previous = before ? before->connection : 0;
    auto e = connect();
    EXPECT_TRUE(e.authenticate(kToken, user_agent));
    // Selected once it replaced whichever peer came before.
    EXPECT_TRUE(eventually([&] {
      auto now = bridge->peer();
      return now && now->connection != previous;
    }));
    return e;
  }

  std::future<ext::Reply> request(const ext::Peer& peer, std::string op, ext::Json args = ext::Json::object()) {
    auto promise = std::make_shared<std::promise<ext::Reply>>();
    auto future = promise->get_future();
    // The coroutine reads its captures through the closure, even after co_await, so the closure
    // must live until the coroutine finishes.
    rt.spawn([peer, op = std::move(op), args = std::move(args), promise]() -> platform::async::Task<void> {
      auto reply = co_await peer.request(op, args);
      promise->set_value(std::move(reply));
    });
    return future;
  }
};

// A timeout becomes an error reply and leaves f valid for another get(); a delivered reply uses f
// up.
inline ext::Reply get(std::future<ext::Reply>& f, std::chrono::milliseconds limit = 5s) {
  if (f.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string("no answer in time"));
  return f.get();
}

}  // namespace tovira::testing
