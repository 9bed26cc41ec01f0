/*
 * Builds the relay's POST requests and turns each outcome into a record or one error text. Both
 * poll_updates and call check the token, build the request with request_of, wait for the fetch,
 * then test its outcome in a fixed order before reading the body. They differ in the reader: the
 * long poll streams through the bounded poll reader, while call collects a capped body and lets
 * the Record type choose the read_reply overload. The relay's own refusal codes are not judged
 * here: a record with a nonzero "ret" is still a success, and RelayStatus::check() tells the two
 * apart.
 */
#include "agent_server/channels/wechat/transport/relay.hpp"

#include <algorithm>
#include <chrono>

#include "agent_server/channels/poll/reader.hpp"
#include "agent_server/channels/wechat/fetch.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::wechat::transport {

namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

bool status_ok(int status) { return status >= 200 && status <= 299; }

// A token set by hand in the connection's settings could hold a line break, which would add
// headers of its own to the request: such a token is never sent.
bool header_safe(std::string_view value) {
  // Taking each byte as unsigned keeps those above 0x7f from turning negative, so they fail the
  // range test on every platform. Tab is the one control character let through, and an empty token
  // passes.
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}
}  // namespace

std::string client_identity() {
  // The first eight hex digits of a version 4 UUID carry no version or variant bits, so all 32
  // bits are random. They are joined high byte first: "0000012c" becomes 300, and the text "300"
  // is then encoded as "MzAw". The digits of the number are encoded, not its four bytes.
  auto bytes = tovira::platform::crypto::unhex(tovira::platform::crypto::uuid_v4_simple().substr(0, 8));
  std::uint32_t n = 0;
  for (unsigned char b : *bytes) n = (n << 8) | b;
  return tovira::platform::base64::encode(std::to_string(n));
}

std::string method_url(std::string_view base, std::string_view method) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/ilink/bot/" + std::string(method);
}

namespace {

constexpr std::string_view kGetUpdates = "getupdates";

http::Request request_of(const Relay& relay, std::string_view bot_token, std::string_view method, int seconds,
                         Json body) {
  // Set on every call, replacing a "base_info" the caller may have put in; `body` has to be an
  // object or null for this key to be added.
  body["base_info"] = Json{{"channel_version", kChannelVersion}};
  http::Request request;
  request.method = "POST";
  request.url = method_url(relay.base, method);
  request.headers = {
      {"AuthorizationType", "ilink_bot_token", false},
      {"Authorization", "Bearer " + std::string(bot_token), true},
      {"X-WECHAT-UIN", relay.identity, false},
      {"Content-Type", "application/json", false},
  };
  request.body = json::dump(body);
  request.total_timeout = std::chrono::seconds(seconds);
  request.connect_timeout = std::chrono::seconds(8);
  return request;
}

}  // namespace

async::Task<Result<Updates>> poll_updates(const Relay& relay, std::string_view bot_token, int seconds, Json body) {
  if (!header_safe(bot_token)) co_return std::unexpected(std::string(texts::kRelayConnect));
  auto request = request_of(relay, bot_token, kGetUpdates, seconds, std::move(body));
  auto polling = poll::fetch(*relay.client, std::move(request), updates_shape(), updates_limits(), relay.cancel);
  auto polled = co_await std::move(polling);
  // The order decides which text is given. Cancellation comes first so that a stopped worker is
  // not reported as a connection failure, and the status is read only once a head has arrived. A
  // refused status comes before a failed body, so a 503 whose body breaks off is still reported as
  // 503.
  if (polled.cancelled) co_return std::unexpected(std::string(texts::kStopped));
  if (!polled.head) co_return std::unexpected(std::string(texts::kRelayConnect));
  if (polled.status < 200 || polled.status > 299) {
    co_return std::unexpected(text::fill(texts::kRelayHttp, std::to_string(polled.status)));
  }
  if (polled.failed) co_return std::unexpected(std::string(texts::kRelayRead));
  if (polled.answer.ending == poll::Ending::TooLarge) co_return std::unexpected(std::string(texts::kRelayTooLarge));
  Updates updates;
  if (!read_updates(polled.answer, updates)) co_return std::unexpected(std::string(texts::kRelayFormat));
  co_return updates;
}

template <typename Record>
async::Task<Result<Record>> call(const Relay& relay, std::string_view bot_token, std::string_view method, int seconds,
                                 Json body) {
  if (!header_safe(bot_token)) co_return std::unexpected(std::string(texts::kRelayConnect));
  auto request = request_of(relay, bot_token, method, seconds, std::move(body));
  auto fetching = fetch_capped(*relay.client, std::move(request), kMaxReplyBytes, &status_ok, relay.cancel);
  auto fetched = co_await std::move(fetching);
  if (fetched.cancelled) co_return std::unexpected(std::string(texts::kStopped));
  if (!fetched.head) co_return std::unexpected(std::string(texts::kRelayConnect));
  if (fetched.status < 200 || fetched.status > 299) {
    co_return std::unexpected(text::fill(texts::kRelayHttp, std::to_string(fetched.status)));
  }
  if (fetched.too_large) co_return std::unexpected(std::string(texts::kRelayTooLarge));
  if (fetched.failed) co_return std::unexpected(std::string(texts::kRelayRead));
  Record record;
  // Reached only with a complete body under the cap, so a failure here means the format is wrong,
  // not that the transfer broke.
  if (!read_reply(fetched.body, record)) co_return std::unexpected(std::string(texts::kRelayFormat));
  co_return record;
}

// The template's body is visible only in this source file, so each record type used elsewhere
// needs its instantiation here; a new one also needs a read_reply overload.
template async::Task<Result<RelayStatus>> call<RelayStatus>(const Relay&, std::string_view, std::string_view, int,
                                                            Json);
template async::Task<Result<TypingConfig>> call<TypingConfig>(const Relay&, std::string_view, std::string_view, int,
                                                              Json);

}  // namespace tovira_app_server::channels::wechat::transport
