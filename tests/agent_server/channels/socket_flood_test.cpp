// A chat platform's WebSocket that writes frames as fast as the connection takes them (pings,
// which the client answers inside its read, or small messages): the connection ends once past
// what the server may send, at a bounded cost, and a reader whose worker stops ends within a
// second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent_server/channels/socket/socket.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "tests/support/flood_peer.hpp"
#include "tests/support/process_memory.hpp"

namespace {

namespace async = tovira::platform::async;
namespace socket = tovira_app_server::channels::socket;
using tovira::testing::FloodPeer;
using namespace std::chrono_literals;
using tovira::testing::kWithinASecond;

std::string ws_url(const FloodPeer& peer) { return "ws://127.0.0.1:" + std::to_string(peer.port()) + "/stream"; }

// Reads events until the connection ends; how many there were.
async::Task<std::uint64_t> read_all(socket::Socket& s) {
  std::uint64_t events = 0;
  for (;;) {
    auto reading = s.next();
    socket::Event e = co_await std::move(reading);
    if (e.kind == socket::Event::Kind::Closed) co_return events;
    ++events;
  }
}

struct Flood {
  const char* name;
  std::string frame;
};

const Flood kFloods[] = {{"pings", FloodPeer::frame(0x9, "")}, {"messages", FloodPeer::frame(0x1, "x")}};

TEST(ChannelSocketFlood, AServerPastWhatItMaySendIsCutOff) {
  for (const Flood& f : kFloods) {
    async::Runtime rt(2, 2);
    FloodPeer peer(FloodPeer::websocket(), "", f.frame);
    auto connected = rt.block_on(socket::connect(ws_url(peer), socket::Options{}));
    ASSERT_TRUE(connected) << f.name << ": " << connected.error();
    double cpu_before = tovira::testing::cpu_seconds();
    auto begun = std::chrono::steady_clock::now();
    auto read = rt.block_on(async::with_deadline(read_all(*connected), async::deadline_after(30s)));
    EXPECT_TRUE(read.is_done()) << f.name << ": still reading after 30 s";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << f.name;
    EXPECT_LT(tovira::testing::cpu_seconds() - cpu_before, 20.0) << f.name;
    EXPECT_TRUE(peer.wait_for_closed(1, 5s)) << f.name;
    connected->close();
    rt.shutdown();
  }
}

// However much the connection may send: the worker's stop, not a bound, ends the reading here.
TEST(ChannelSocketFlood, AReaderWhoseWorkerStopsEndsWithinASecond) {
  for (const Flood& f : kFloods) {
    async::Runtime rt(2, 2);
    FloodPeer peer(FloodPeer::websocket(), "", f.frame);
    socket::Options unbounded;
    unbounded.reading = {};
    auto connected = rt.block_on(socket::connect(ws_url(peer), unbounded));
    ASSERT_TRUE(connected) << f.name << ": " << connected.error();
    async::CancellationToken stop;
    std::chrono::steady_clock::time_point stopped_at{};
    std::thread worker_stop([&] {
      for (int i = 0; i < 2000 && peer.bytes_sent() < (1u << 20); ++i) std::this_thread::sleep_for(1ms);
      stopped_at = std::chrono::steady_clock::now();
      stop.cancel();
    });
    auto raced = rt.block_on(async::select(stop, read_all(*connected)));
    auto ended = std::chrono::steady_clock::now();
    worker_stop.join();
    EXPECT_TRUE(raced.is_cancelled()) << f.name;
    EXPECT_LT(ended - stopped_at, kWithinASecond) << f.name;
    connected->close();
    rt.shutdown();
  }
}

}  // namespace
