// One HTTP exchange of the WeChat transport with its body read under a cap. Every caller
// maps the outcome to its own texts, so this only tells what happened: whether a response
// head came, its status, whether the body was refused as too large (declared or streamed),
// whether reading failed, and whether the caller's token stopped it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/http/http.hpp"

namespace tovira_app_server::channels::wechat {

struct Fetched {
  bool cancelled = false;  // the token fired first; nothing else is meaningful
  bool head = false;       // a response head arrived
  int status = 0;
  bool too_large = false;  // the declared length or the bytes read passed the cap
  bool failed = false;     // the exchange failed after the head (read error, time limit)
  std::string body;
};

// Sends `request` and reads the body only when `read_status(status)` holds, at most `cap`
// bytes; a declared Content-Length above the cap is refused before any body is read.
tovira::platform::async::Task<Fetched> fetch_capped(tovira::platform::http::Client& client,
                                                    tovira::platform::http::Request request, std::uint64_t cap,
                                                    bool (*read_status)(int),
                                                    tovira::platform::async::CancellationToken token);

}  // namespace tovira_app_server::channels::wechat
