// The loopback HTTP server's request reader: a connection that sends any bytes and closes
// gets requests or a clear error, within the size caps, never a crash or a wait.
#include <memory>

#include "platform/async/runtime.hpp"
#include "platform/http_server/http_server.hpp"
#include "tests/fuzz/support/peer.hpp"
#include "tests/fuzz/support/target.hpp"

namespace async = tovira::platform::async;
namespace hs = tovira::platform::http_server;

namespace {

struct Served {
  async::Runtime rt{1, 1};
  hs::Listener listener;
  Served() : listener(std::move(*hs::Listener::bind(rt.io_context().get_executor()))) {}
};

Served& served() {
  static Served* s = new Served();  // left to the end of the process: its threads outlive main
  return *s;
}

async::Task<void> read_all(hs::Listener& listener, std::size_t cap) {
  auto connection = co_await listener.accept();
  if (!connection) co_return;
  for (int i = 0; i < 64; ++i) {
    auto request = co_await connection->read_request(cap);
    if (!request) break;
    (void)request->header("content-type");
    (void)request->header("Host");
  }
}

}  // namespace

TOVIRA_FUZZ_TARGET(http_request) {
  tovira::fuzz::Bytes bytes(input);
  std::uint8_t choice = bytes.byte();
  // A small body cap too, so short inputs reach the too-large path.
  std::size_t cap = (choice & 1) ? 64 : hs::kDefaultMaxRequestBytes;
  Served& s = served();
  tovira::fuzz::Client client(s.listener.port(), std::string(bytes.rest()));
  s.rt.block_on(read_all(s.listener, cap));
}
