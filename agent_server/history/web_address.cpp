#include "agent_server/history/web_address.hpp"

#include "platform/url/url.hpp"

namespace tovira_app_server::history::detail {

bool is_plain_web_address(std::string_view text) {
  auto url = tovira::platform::url::parse(text);
  if (!url) return false;
  return (url->scheme() == "http" || url->scheme() == "https") && url->username().empty() && url->password().empty();
}

}  // namespace tovira_app_server::history::detail
