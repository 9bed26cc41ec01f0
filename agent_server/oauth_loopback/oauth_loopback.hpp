// The program's side of one OAuth loopback redirect: reading the browser's callback
// request on an accepted connection (only GET, only our own host and port, only the
// redirect path, only the query fields asked for, each once) and writing the short
// plain-text page the browser shows afterwards; and serving a listener's connections side
// by side until one carries the callback. The caller owns the listener, the time limits
// and what counts as success; nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/task.hpp"

namespace tovira::platform::http_server {
class Connection;
class Listener;
}  // namespace tovira::platform::http_server
namespace tovira::platform::url {
class Url;
}

namespace tovira_app_server::oauth_loopback {

inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kMaxRequestBytes = 16384;
inline constexpr std::size_t kMaxHeaders = 32;
// Connections read at once by wait_for_callback; a new one beyond pushes out the oldest.
inline constexpr std::size_t kMaxConnections = 16;

using Fields = std::map<std::string, std::string, std::less<>>;

// The allowed fields of an acceptable callback, or nothing (never an error of its own).
// No time limit: the caller wraps it in one.
tovira::platform::async::Task<std::optional<Fields>> read_fields(tovira::platform::http_server::Connection& connection,
                                                                 const tovira::platform::url::Url& redirect,
                                                                 const std::vector<std::string>& allowed);

// The connection that carried the callback, still open for the caller's answer.
struct Callback {
  std::unique_ptr<tovira::platform::http_server::Connection> connection;
  Fields fields;
};

// Serves the listener's connections side by side (at most kMaxConnections at once, a new
// one pushing out the oldest) until one carries a callback that `claims` accepts: each is
// read with read_fields within `read_limit` of its arrival, and one that is refused, or not
// complete in time, is answered "400 Bad Request" with `invalid_page` and closed, so an
// idle or stray connection never holds back the browser's. The other connections are
// closed unanswered once one is claimed. Nothing when accepting fails; stopping the wait
// stops every connection it serves. `claims` runs on the caller's strand.
tovira::platform::async::Task<std::optional<Callback>> wait_for_callback(
    tovira::platform::http_server::Listener& listener, tovira::platform::url::Url redirect,
    std::vector<std::string> allowed, std::chrono::milliseconds read_limit, std::string invalid_page,
    std::function<bool(const Fields&)> claims);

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
