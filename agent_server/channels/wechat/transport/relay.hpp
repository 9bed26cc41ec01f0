// One relay call: a JSON POST to "{base}/ilink/bot/{method}" with the bot's credentials,
// a total time limit, the reply body under 1 MiB read as the method's reply record (the long
// poll's through the poll reader, bounded per message and per batch). The worker's token
// abandons a call at once.
#pragma once

#include <string>
#include <string_view>

#include "agent_server/channels/wechat/transport/records.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::http {
class Client;
}

namespace tovira_app_server::channels::wechat::transport {

inline constexpr std::size_t kMaxReplyBytes = 1'048'576;
inline constexpr std::string_view kChannelVersion = "1.0.3";

// The "X-WECHAT-UIN" value of one worker run: a random 32-bit number in decimal, in
// standard Base64.
std::string client_identity();

struct Relay {
  tovira::platform::http::Client* client = nullptr;
  std::string base;      // trailing "/" removed when the URL is built
  std::string identity;  // client_identity() of this worker run
  tovira::platform::async::CancellationToken cancel;
};

// The method's URL for `base`.
std::string method_url(std::string_view base, std::string_view method);

// The relay's long poll, "getupdates": its reply read through the channels' bounded poll
// reader. The reply record, or an error text as `call` gives them.
tovira::platform::async::Task<tovira::platform::Result<Updates>> poll_updates(const Relay& relay,
                                                                              std::string_view bot_token, int seconds,
                                                                              Json body);

// The reply record (RelayStatus or TypingConfig), or an error text (texts::kStopped when the
// token fired).
template <typename Record>
tovira::platform::async::Task<tovira::platform::Result<Record>> call(const Relay& relay, std::string_view bot_token,
                                                                     std::string_view method, int seconds, Json body);

}  // namespace tovira_app_server::channels::wechat::transport
