// A reader for records whose outermost keys must each come once while the values inside them
// are read leniently, as the relay replies and the mail tools' arguments are; kept apart from
// json.hpp, which nearly every source includes.
#pragma once

#include <initializer_list>
#include <string_view>

#include "platform/json/json.hpp"

namespace tovira::platform::json {

// As parse, but a key given twice in the outermost object fails with "duplicate field `k`":
// any key, or only the keys named in `keys` when some are; the values inside read as parse
// reads them.
Result<Json> parse_unique_top(std::string_view text, std::initializer_list<std::string_view> keys = {});

}  // namespace tovira::platform::json
