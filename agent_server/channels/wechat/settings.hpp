// Where the WeChat relay and the WeChat media service live. The values are settings: the
// application uses the defaults below, and tests hand their own loopback addresses to the
// objects they construct.
#pragma once

#include <string>
#include <string_view>

namespace tovira_app_server::channels::wechat {

// The relay's public base URL: https, no path, no trailing slash.
inline constexpr std::string_view kDefaultRelayBase = "https://ilinkai.weixin.qq.com";
// A relay base handed out by the relay at sign-in must be a host under this suffix.
inline constexpr std::string_view kDefaultRelaySuffix = ".weixin.qq.com";
// Media URLs must be on a subdomain of this domain.
inline constexpr std::string_view kDefaultMediaDomain = "weixin.qq.com";
// The media service's download endpoint base (a subdomain of the media domain, path /c2c).
inline constexpr std::string_view kDefaultMediaBase = "https://novac2c.cdn.weixin.qq.com/c2c";

struct Endpoints {
  std::string relay_base{kDefaultRelayBase};
  std::string relay_suffix{kDefaultRelaySuffix};
  std::string media_domain{kDefaultMediaDomain};
  std::string media_base{kDefaultMediaBase};
};

}  // namespace tovira_app_server::channels::wechat
