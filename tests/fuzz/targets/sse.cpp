// Server-sent-event framing: any bytes in any chunking give events or a cap error, and the
// events do not depend on the chunking.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sse/sse.hpp"
#include "tests/fuzz/support/target.hpp"

namespace sse = tovira::platform::sse;

namespace {

struct Seen {
  std::vector<std::string> events;
  bool failed = false;
  bool dropped = false;
};

Seen read(std::string_view stream, std::uint8_t seed, sse::Limits limits) {
  Seen seen;
  sse::Parser parser(limits);
  auto on_event = [&](const sse::Event& e) {
    seen.events.push_back(std::string(e.type) + '\0' + std::string(e.data) + '\0' + std::string(e.id));
  };
  for (auto piece : tovira::fuzz::chunks(stream, seed)) {
    if (!parser.feed(piece, on_event)) {
      seen.failed = true;
      return seen;
    }
  }
  auto end = parser.finish(on_event);
  if (!end)
    seen.failed = true;
  else
    seen.dropped = end->dropped_partial_event;
  return seen;
}

}  // namespace

TOVIRA_FUZZ_TARGET(sse) {
  tovira::fuzz::Bytes bytes(input);
  std::uint8_t seed = bytes.byte();
  std::uint8_t caps = bytes.byte();
  sse::Limits limits;
  if (caps & 1) limits = sse::Limits{static_cast<std::size_t>(caps >> 1) + 1, static_cast<std::size_t>(caps) * 4 + 1};
  std::string_view stream = bytes.rest();
  Seen whole = read(stream, 0, limits);
  Seen cut = read(stream, seed % 17, limits);
  // Up to the first failure the same events come, whatever the chunking; a cap is a cap of
  // lines and events, so both readings fail or neither does.
  if (whole.failed != cut.failed) std::abort();
  if (!whole.failed && (whole.events != cut.events || whole.dropped != cut.dropped)) std::abort();
}
