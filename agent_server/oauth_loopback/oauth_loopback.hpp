// The program's side of one OAuth loopback redirect: reading the browser's callback
// request on an accepted connection (only GET, only our own host and port, only the
// redirect path, only the query fields asked for, each once) and writing the short
// plain-text page the browser shows afterwards. The caller owns the listener, the time
// limits and what counts as success; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/task.hpp"

namespace tovira::platform::http_server {
class Connection;
}
namespace tovira::platform::url {
class Url;
}

namespace tovira_app_server::oauth_loopback {

inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kMaxRequestBytes = 16384;
inline constexpr std::size_t kMaxHeaders = 32;

using Fields = std::map<std::string, std::string, std::less<>>;

// The allowed fields of an acceptable callback, or nothing (never an error of its own).
// No time limit: the caller wraps it in one.
tovira::platform::async::Task<std::optional<Fields>> read_fields(tovira::platform::http_server::Connection& connection,
                                                                 const tovira::platform::url::Url& redirect,
                                                                 const std::vector<std::string>& allowed);

// Writes the whole reply within one second; failures are ignored.
tovira::platform::async::Task<void> respond(tovira::platform::http_server::Connection& connection,
                                            std::string_view status, std::string_view body);

// The parts of read_fields that need no socket, for the caller's tests and the MCP flow.
// `request` is the buffered bytes up to and including the blank line (anything after it ignored).
std::optional<Fields> parse_callback(std::string_view request, const tovira::platform::url::Url& redirect,
                                     const std::vector<std::string>& allowed);
// application/x-www-form-urlencoded pairs, in order ("+" a space, escapes decoded, empty pairs skipped).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);
// The reply bytes of respond().
std::string reply_text(std::string_view status, std::string_view body);

}  // namespace tovira_app_server::oauth_loopback
