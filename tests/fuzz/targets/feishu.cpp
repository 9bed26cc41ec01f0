// Feishu long-connection frames: protobuf frames decoded, events put back together from
// their parts, each event payload read into the agent's inbound message; the pong's client
// settings and the endpoint answer with the address it hands out.
#include <chrono>

#include "agent_server/channels/feishu/feishu.hpp"
#include "agent_server/channels/feishu/wire/wire.hpp"
#include "platform/json/json.hpp"
#include "tests/fuzz/support/target.hpp"

namespace feishu = tovira_app_server::channels::feishu;
namespace wire = tovira_app_server::channels::feishu::wire;
namespace json = tovira::platform::json;

TOVIRA_FUZZ_TARGET(feishu) {
  tovira::fuzz::Bytes bytes(input);
  wire::Fragments fragments;
  auto now = std::chrono::steady_clock::time_point{};
  // Up to 40 binary messages of one session, each at most 64 KiB, cut at "\xff\xfe".
  for (int i = 0; i < 40 && !bytes.empty(); ++i) {
    std::string_view message = bytes.piece("\xff\xfe");
    auto decoded = wire::Frame::decode(message);
    if (!decoded) continue;
    wire::Frame f = std::move(*decoded);
    // What the session writes back must decode to the same frame.
    if (wire::Frame::decode(f.encode()) != f) std::abort();
    auto type = f.header("type");
    if (f.method == wire::kControl && type == "pong" && f.payload) {
      if (auto parsed = json::parse_strict(*f.payload)) {
        if (auto config = feishu::PingConfig::read(*parsed)) (void)config->interval();
        if (auto endpoint = feishu::Endpoint::read(*parsed)) {
          if (auto address = feishu::endpoint(endpoint->url)) (void)feishu::service_id(*address);
        }
      }
      continue;
    }
    if (f.method != wire::kData || type != "event") continue;
    (void)wire::Frame::ack(f, 200, now);
    now += std::chrono::milliseconds(700);
    auto assembled = fragments.assemble(f, now);
    if (auto* complete = std::get_if<wire::Complete>(&assembled))
      (void)feishu::Inbound::read(complete->payload, "ou_bot");
  }
}
