// The page-control script: the one function the built-in windows and the extension run in
// a page, called with one request object ("({})({})" with the script, then the request as
// compact JSON) and answering one JSON object.
#pragma once

#include <string_view>

namespace tovira_desktop::browser {

// Compiled in from page_control.js.
extern const std::string_view kPageControlScript;

}  // namespace tovira_desktop::browser
