// The WebSocket side of the stream transports (WeCom, Feishu, DingTalk): their HTTP client
// settings and the strict check of a server's answer to the WebSocket handshake.
#pragma once

#include <string_view>

#include "agent_server/channels/workers/workers.hpp"
#include "platform/http/http.hpp"

namespace tovira_app_server::channels::socket {

// The client settings of the WebSocket transports: those of the polling transports
// (no redirects, no retries, 8 s to connect) over HTTP/1.1 only.
workers::ClientSettings client();

// The key every handshake answer is checked against: SHA-1 of the key and the fixed
// WebSocket GUID, in standard Base64.
std::string accept_value(std::string_view key);

// Whether a 101 answer completes the handshake: exactly one "sec-websocket-accept" equal to
// `expected`, an "upgrade" token among the "connection" values, "upgrade" exactly
// "websocket" (letter case aside), and neither an extension nor a subprotocol chosen.
bool valid_headers(const tovira::platform::http::Headers& headers, std::string_view expected);

}  // namespace tovira_app_server::channels::socket
