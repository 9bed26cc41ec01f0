// Whether a cited address is a plain web page address: it parses as an absolute URL by
// the WHATWG rules, its scheme is http or https and it carries no user name or password.
// Internal to the history module; only the acceptance is computed, nothing is serialised.
#pragma once

#include <string_view>

namespace tovira_app_server::history::detail {

bool is_plain_web_address(std::string_view text);

}  // namespace tovira_app_server::history::detail
