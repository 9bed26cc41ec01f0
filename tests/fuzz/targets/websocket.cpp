// The loopback WebSocket server: the opening handshake and the frames after it, from a
// client that sends any bytes and closes. With the first byte's low bit set, a valid opening
// handshake is sent first, so the frame reader is reached by every input.
#include <memory>

#include "platform/async/runtime.hpp"
#include "platform/http_server/websocket.hpp"
#include "tests/fuzz/support/peer.hpp"
#include "tests/fuzz/support/target.hpp"

namespace async = tovira::platform::async;
namespace hs = tovira::platform::http_server;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHandshake =
    "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Origin: chrome-extension://abcdefghijklmnop\r\n\r\n";

struct Served {
  async::Runtime rt{1, 1};
  hs::WebSocketListener listener;
  Served() : listener(std::move(*hs::WebSocketListener::bind(rt.io_context().get_executor(), 0))) {}
};

Served& served() {
  static Served* s = new Served();  // left to the end of the process: its threads outlive main
  return *s;
}

async::Task<void> serve(hs::WebSocketListener& listener, std::size_t cap, bool refuse) {
  auto pending = co_await listener.accept();
  if (!pending) co_return;
  hs::WebSocketOptions options;
  options.max_message_bytes = cap;
  options.handshake_limit = 2000ms;
  if (refuse)
    options.check = [](const hs::UpgradeRequest& r) -> std::optional<int> {
      if (r.target != "/bridge") return 404;
      return std::nullopt;
    };
  auto socket = co_await hs::WebSocket::accept(std::move(*pending), std::move(options));
  if (!socket) co_return;
  for (int i = 0; i < 256; ++i) {
    auto message = co_await socket->read();
    if (message.kind == hs::WebSocket::Kind::ended) break;
  }
  co_await socket->close(1000, "bye", 200ms);
}

}  // namespace

TOVIRA_FUZZ_TARGET(websocket) {
  tovira::fuzz::Bytes bytes(input);
  std::uint8_t choice = bytes.byte();
  std::string sent = (choice & 1) ? std::string(kHandshake) : std::string();
  sent += bytes.rest();
  std::size_t cap = (choice & 2) ? 125 : 1u << 20;
  Served& s = served();
  tovira::fuzz::Client client(s.listener.port(), std::move(sent));
  s.rt.block_on(serve(s.listener, cap, choice & 4));
}
