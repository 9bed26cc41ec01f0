// Small pieces the session operations share.
#pragma once

#include <string>

#include "desktop/browser/extension/sessions.hpp"

namespace tovira_desktop::browser::extension::sessions::helpers {

inline Text fail(const char* text) { return std::unexpected(std::string(text)); }

inline Json object_with(const char* key, Json value) {
  Json o = Json::object();
  o[key] = std::move(value);
  return o;
}

inline Json snapshot_request(std::uint64_t first) {
  Json r = Json::object();
  r["kind"] = "snapshot";
  r["first"] = first;
  r["limit"] = 64;
  return r;
}

}  // namespace tovira_desktop::browser::extension::sessions::helpers
