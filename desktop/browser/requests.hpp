// Between the typed browser actions and the page-control script: the requests for one
// numbered control and for one condition, and the texts the model reads of a page result
// and of a condition's outcome. Both back ends use them, so the model sees the same text
// whichever browser runs the page.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agent_server/browser/browser.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::browser {

using Json = tovira::platform::json::Json;

Json element_request(uint64_t index, const tovira_app_server::browser::ElementAction& action, bool keep_snapshot);
Json condition_request(const tovira_app_server::browser::workflow::Condition& condition);
// The page-control script called with `request`: "({})({})".
std::string request_script(const Json& request);
// The model's text of a snapshot or extract result at `address` (read after the script ran).
tovira::platform::Result<std::string> format_snapshot(Json result, const tovira::platform::url::Url& address);
tovira::platform::Result<std::string> verification_result(std::optional<std::string> matched,
                                                          const std::string& snapshot);

}  // namespace tovira_desktop::browser
