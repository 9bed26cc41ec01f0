// Typed readers for the browser tools' argument records: an object, or an array holding
// the values in field order; integers only as JSON integers within their type.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/browser/browser.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::browser::detail {

using tovira::platform::json::Fields;

// The record's fields. `strict` also refuses keys outside `keys` (an object only).
tovira::platform::Result<Fields> record(const Json& value, std::initializer_list<std::string_view> keys, bool strict);
// Required fields: absence, null and a wrong type fail.
tovira::platform::Result<uint64_t> required_u64(const Fields& f, std::string_view name);
tovira::platform::Result<std::string> required_string(const Fields& f, std::string_view name);
// Optional fields: absence and null give nullopt, a wrong type fails.
tovira::platform::Result<std::optional<uint64_t>> optional_u64(const Fields& f, std::string_view name);
tovira::platform::Result<std::optional<int32_t>> optional_i32(const Fields& f, std::string_view name);
tovira::platform::Result<std::optional<std::string>> optional_string(const Fields& f, std::string_view name);
// A defaulted field: absence gives `fallback`; null or a wrong type fails.
tovira::platform::Result<bool> defaulted_bool(const Fields& f, std::string_view name, bool fallback);
tovira::platform::Result<uint64_t> defaulted_u64(const Fields& f, std::string_view name, uint64_t fallback);
// The whole argument text as one JSON value (a repeated key fails).
tovira::platform::Result<Json> read_text(std::string_view arguments);
// 1 to kMaxElement.
bool valid_element(uint64_t index);

}  // namespace tovira_app_server::browser::detail
