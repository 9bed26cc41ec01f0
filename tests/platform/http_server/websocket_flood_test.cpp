// A WebSocket peer that writes frames as fast as the connection takes them (pings, which the
// server answers inside its read, or small messages): the connection is dropped once past what
// it may send, at a bounded cost, and a reader whose task is interrupted ends within a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/http_server/websocket.hpp"
#include "tests/platform/http_server/raw_client.hpp"
#include "tests/support/flood_peer.hpp"
#include "tests/support/process_memory.hpp"

namespace {

namespace async = tovira::platform::async;
namespace hs = tovira::platform::http_server;
using tovira::testing::RawClient;
using namespace std::chrono_literals;
using tovira::testing::kWithinASecond;

constexpr std::string_view kHandshake =
    "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One masked frame from a client (RFC 6455 5.3), payload below 126 bytes.
std::string masked(unsigned opcode, std::string_view payload) {
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  out.push_back(static_cast<char>(0x80 | payload.size()));
  out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// A client that, once upgraded, writes `frame` again and again until the server closes.
struct Flooder {
  explicit Flooder(std::uint16_t port, std::string frame) : client(port) {
    std::string burst;
    while (burst.size() < (64u << 10)) burst += frame;
    writer = std::thread([this, burst] {
      // Once the server has taken the upgrade (it starts serving after this is made).
      client.send(kHandshake);
      client.read_until("\r\n\r\n");
      // Nothing is read back: the pongs pile up in the socket, as a hostile client leaves them.
      while (!stop && client.send(burst)) sent += burst.size();
    });
  }
  ~Flooder() {
    stop = true;
    client.shutdown();
    writer.join();
  }
  RawClient client;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread writer;
};

struct Server {
  async::Runtime rt{2, 2};
  hs::WebSocketListener listener{std::move(*hs::WebSocketListener::bind(rt.io_context().get_executor(), 0))};
  std::atomic<std::uint64_t> messages{0};

  // Accepts one connection and reads messages from it until it ends.
  async::Task<void> serve(hs::WebSocketOptions options = {}) {
    auto pending = co_await listener.accept();
    if (!pending) co_return;
    auto socket = co_await hs::WebSocket::accept(std::move(*pending), std::move(options));
    if (!socket) co_return;
    for (;;) {
      auto message = co_await socket->read();
      if (message.kind == hs::WebSocket::Kind::ended) break;
      ++messages;
    }
  }
};

TEST(WebSocketFlood, APeerPastWhatItMaySendIsDropped) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {{"pings", masked(0x9, "")}, {"messages", masked(0x1, "x")}};
  for (const Case& c : cases) {
    Server server;
    Flooder flooder(server.listener.port(), c.frame);
    double cpu_before = tovira::testing::cpu_seconds();
    auto begun = std::chrono::steady_clock::now();
    auto served =
        server.rt.block_on(async::with_deadline(server.serve(), async::deadline_after(std::chrono::seconds(30))));
    EXPECT_TRUE(served.is_done()) << c.name << ": still reading after 30 s";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << c.name;
    // The window's bytes, each frame counting at least its least: no more was read.
    EXPECT_LE(server.messages.load() * hs::kLeastFrame, hs::kWindowBytes) << c.name;
    EXPECT_LT(tovira::testing::cpu_seconds() - cpu_before, 20.0) << c.name;
    server.rt.shutdown();
  }
}

// However much the connection may send: the interrupt, not a bound, ends the reading here.
TEST(WebSocketFlood, AReaderInterruptedDuringAPingFloodEndsWithinASecond) {
  Server server;
  hs::WebSocketOptions unbounded;
  unbounded.reading = {};
  Flooder flooder(server.listener.port(), masked(0x9, "p"));
  async::CancellationToken stop;
  std::chrono::steady_clock::time_point stopped_at{};
  std::thread user([&] {
    while (flooder.sent.load() < (1u << 20)) std::this_thread::sleep_for(1ms);
    stopped_at = std::chrono::steady_clock::now();
    stop.cancel();
  });
  auto raced = server.rt.block_on(async::select(stop, server.serve(unbounded)));
  auto ended = std::chrono::steady_clock::now();
  user.join();
  EXPECT_TRUE(raced.is_cancelled());
  EXPECT_LT(ended - stopped_at, kWithinASecond);
  server.rt.shutdown();
}

}  // namespace
