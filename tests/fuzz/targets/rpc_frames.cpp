// The request frames a host reads from a pipe: the byte stream cut into lines under the frame
// cap, in any chunking, and each line decoded as a JSON-RPC envelope.
#include "agent_server/app_server/frame_reader.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "tests/fuzz/support/target.hpp"

namespace app_server = tovira_app_server::app_server;
namespace rpc = tovira_app_server::rpc;

TOVIRA_FUZZ_TARGET(rpc_frames) {
  tovira::fuzz::Bytes bytes(input);
  std::uint8_t seed = bytes.byte();
  // A small cap as well, so the over-cap path is reached by short inputs.
  std::size_t cap = (seed & 0x80) ? 64 : app_server::kMaxFrameBytes;
  app_server::FrameReader reader(
      [](std::string_view line) {
        rpc::Frame frame = rpc::decode(line);
        if (frame.request) {
          (void)frame.request->session_id();
          (void)frame.request->id_json();
        }
      },
      [] {}, cap);
  for (auto piece : tovira::fuzz::chunks(bytes.rest(), seed & 0x7f)) reader.push(piece);
  reader.finish();
}
