// Small helpers shared by the model client tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_server/chat_model/sink.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"

namespace chat_model_test {

using Json = tovira::platform::json::Json;

inline Json J(std::string_view text) { return tovira::platform::json::parse(text).value(); }
inline std::string D(const Json& value) { return tovira::platform::json::dump(value); }

// Raw picture bytes of a format, padded to `size` bytes.
inline std::string picture(std::string_view magic, std::size_t size) {
  std::string bytes(magic);
  if (bytes.size() < size) bytes.resize(size, '\0');
  return bytes;
}
inline std::string png_bytes(std::size_t size = 16) { return picture(std::string_view("\x89PNG\r\n\x1a\n", 8), size); }
inline std::string gif_bytes(std::size_t size = 16) { return picture("GIF89a", size); }
inline std::string jpeg_bytes(std::size_t size = 16) { return picture("\xFF\xD8\xFF", size); }
inline std::string b64(std::string_view bytes) { return tovira::platform::base64::encode(bytes); }

// Collects what a reading hands to its callback; reasoning that is never shown is kept
// apart from the pieces, which are what the page would see.
struct Collected {
  std::string text;
  std::string reasoning;
  std::string hidden;
  std::vector<std::string> pieces;  // "T:..." or "R:..."
  void operator()(const tovira_app_server::chat_model::StreamDelta& d) {
    if (d.kind == tovira_app_server::chat_model::StreamDelta::Kind::Hidden) {
      hidden.append(d.text);
      return;
    }
    bool is_text = d.kind == tovira_app_server::chat_model::StreamDelta::Kind::Text;
    (is_text ? text : reasoning).append(d.text);
    pieces.push_back(std::string(is_text ? "T:" : "R:") + std::string(d.text));
  }
};

}  // namespace chat_model_test
