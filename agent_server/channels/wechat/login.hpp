// Signing a personal WeChat account in to the relay by QR code: "wechat/loginStart" asks the
// relay for a code and hands the page a PNG of it with a login token; "wechat/loginPoll"
// follows the scan and, on confirmation, stores the relay's credentials on a WeChat
// connection (the one named, the one already holding that account, or a new one). Pending
// logins live in memory only, at most 16, each for 300 s.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/wechat/settings.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/task.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::http {
class Client;
}

namespace tovira_app_server::channels::wechat {

inline constexpr std::chrono::seconds kAttemptLifetime{300};
inline constexpr std::size_t kMaxAttempts = 16;
inline constexpr std::size_t kMaxQrBytes = 4096;
inline constexpr int kQrSeconds = 15;
inline constexpr int kStatusSeconds = 45;
inline constexpr std::size_t kMaxLoginReplyBytes = 1'048'576;

struct QrResponse {
  std::string qrcode;
  std::string qrcode_img_content;
};

struct StatusResponse {
  std::string status;
  std::string ilink_bot_id;
  std::string bot_token;
  std::string baseurl;
  std::string ilink_user_id;
};

struct Starting {};
struct Waiting {
  std::string qrcode;
};
struct Confirmed {
  std::string connection;
};
struct Expired {};
using LoginState = std::variant<Starting, Waiting, Confirmed, Expired>;

struct Attempt {
  std::string plugin;
  std::string connection;
  std::chrono::steady_clock::time_point expires;
  tovira::platform::async::Mutex state_lock;
  LoginState state = Starting{};
};

// The registry of one store (Store::logins<Logins>()).
struct Logins {
  tovira::platform::async::Mutex lock;
  std::map<std::string, std::shared_ptr<Attempt>> attempts;
  // The monotonic clock; tests move it forward.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// A relay base the relay handed out: https, a host under `suffix`, no port, credentials,
// query or fragment.
tovira::platform::Result<tovira::platform::url::Url> relay_url(std::string_view text, std::string_view suffix);
// "data:image/png;base64,…" of the QR code of `text` (level M, 4-module border, ≤ 320 px).
tovira::platform::Result<std::string> qr_image(std::string_view text);
// The same, here: what the pictures part runs (agent_tools/picture_part.hpp).
tovira::platform::Result<std::string> draw_qr_image(std::string_view text);
Json confirmed(std::string_view connection);

// The page's two steps of a sign-in: the QR code to scan ("wechat/loginStart") and its state
// ("wechat/loginPoll").
enum class LoginStep { Start, Poll };
// What a step names: the WeChat plugin, the connection (empty: a new one) and, to poll, the
// login's token. Params that do not say it (missing, of another kind, an empty plugin) are
// refused with the step's text.
struct LoginRequest {
  std::string plugin;
  std::string connection;
  std::string token;
  static tovira::platform::Result<LoginRequest> read(LoginStep step, const Json& params);
};
// A step against the relay at its default base, with a client of its own.
tovira::platform::async::Task<tovira::platform::Result<Json>> login(Store store, LoginStep step, Json params,
                                                                    Endpoints endpoints = {});
// The same against `base` through `client`.
tovira::platform::async::Task<tovira::platform::Result<Json>> login_at(
    Store store, std::string base, std::shared_ptr<tovira::platform::http::Client> client, LoginStep step, Json params,
    Endpoints endpoints = {});

// Stores the confirmed account's credentials; the connection's uuid.
tovira::platform::Result<std::string> save_login(const Store& store, std::string_view plugin,
                                                 std::string_view connection, const StatusResponse& reply,
                                                 std::string_view relay_suffix);

}  // namespace tovira_app_server::channels::wechat
