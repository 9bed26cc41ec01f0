/*
 * Prepares the client side of a WebSocket handshake and judges the server's answer: `accept_value`
 * turns the request's key into the value that `valid_headers` then expects back.
 */
#include "agent_server/channels/socket/socket.hpp"

#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::socket {

namespace {

// Allows tab and 32 to 126; an empty value passes. `unsigned char` keeps bytes above 127 from
// comparing as negative.
bool visible(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

bool same_ascii(std::string_view a, std::string_view b) {
  return tovira::platform::text::ascii_lower(a) == tovira::platform::text::ascii_lower(b);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

workers::ClientSettings client() {
  workers::ClientSettings settings = workers::http_client();
  // The Upgrade mechanism of this handshake does not exist in HTTP/2.
  settings.http1_only = true;
  return settings;
}

std::string accept_value(std::string_view key) {
  auto sum = tovira::platform::crypto::sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  // Encodes the 20 raw digest bytes, not their hex form, giving 28 characters.
  return tovira::platform::base64::encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

bool valid_headers(const tovira::platform::http::Headers& headers, std::string_view expected) {
  auto accept = headers.get_all("sec-websocket-accept");
  if (accept.size() != 1 || accept[0] != expected) return false;
  bool upgrade_token = false;
  for (std::string_view value : headers.get_all("connection")) {
    // An unprintable value is passed over, not fatal: another "connection" value may still hold
    // the token.
    if (!visible(value)) continue;
    while (true) {
      auto comma = value.find(',');
      // "keep-alive, Upgrade" gives "keep-alive", then "Upgrade" once trimmed; without a comma,
      // `npos` makes `substr` take the whole rest.
      if (same_ascii(trimmed(value.substr(0, comma)), "upgrade")) upgrade_token = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (!upgrade_token) return false;
  auto upgrade = headers.get("upgrade");
  // Not split at commas, so "websocket, h2c" fails.
  if (!upgrade || !visible(*upgrade) || !same_ascii(*upgrade, "websocket")) return false;
  return !headers.get("sec-websocket-extensions") && !headers.get("sec-websocket-protocol");
}

}  // namespace tovira_app_server::channels::socket
