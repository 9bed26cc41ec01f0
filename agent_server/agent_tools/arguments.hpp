// Reading a read tool's JSON arguments: only the members the tool knows, and each optional
// member absent or null when not given; a member of the wrong type marks the whole record
// invalid through `bad`, so a tool checks once after reading all of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace tovira_app_server::agent_tools::arguments {

using tovira::platform::json::Json;

// Keys outside `allowed` make a record invalid.
inline bool only_keys(const Json& obj, std::initializer_list<std::string_view> allowed) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return false;
  return true;
}

inline std::optional<uint64_t> opt_u64(const Json& obj, const char* key, bool& bad) {
  const Json* v = tovira::platform::json::get(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  auto n = tovira::platform::json::as_u64(*v);
  if (!n) bad = true;
  return n;
}

inline std::optional<std::string> opt_str(const Json& obj, const char* key, bool& bad) {
  const Json* v = tovira::platform::json::get(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return v->get<std::string>();
}

}  // namespace tovira_app_server::agent_tools::arguments
