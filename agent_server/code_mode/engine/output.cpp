// The engine-neutral parts of a run: output pieces and byte-limited prefixes.
#include <string>

#include "agent_server/code_mode/engine/engine.hpp"

namespace tovira_app_server::code_mode {

std::string_view limit_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // Back off over continuation bytes to the first byte of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

Reply send_output(const HostFn& host, std::string_view text, bool request_yield) {
  std::string_view kept = limit_text(text, kOutputCap);
  const bool dropped = kept.size() < text.size();
  std::size_t at = 0;
  do {
    std::string_view piece = limit_text(kept.substr(at), kOutputPiece);
    // Malformed text that starts with continuation bytes still moves forward.
    if (piece.empty() && at < kept.size()) piece = kept.substr(at, kOutputPiece);
    at += piece.size();
    const bool last = at >= kept.size();
    auto reply = host(request::Output{std::string(piece), last && request_yield, last && dropped});
    if (!reply) return reply;
    if (last) break;
  } while (true);
  return std::string();
}

}  // namespace tovira_app_server::code_mode
