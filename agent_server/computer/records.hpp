// Typed field readers shared by the record and argument readers: integers only as JSON
// integers within their type, null counted as absent only where a field is optional.
#pragma once

#include "agent_server/computer/computer.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::computer::detail {

using tovira::platform::json::Fields;

// A required or defaulted field: absence gives nullopt, null or a wrong type fails.
tovira::platform::Result<std::optional<uint64_t>> unsigned_field(const Fields& f, std::string_view name, uint64_t max);
tovira::platform::Result<std::optional<bool>> bool_field(const Fields& f, std::string_view name);
tovira::platform::Result<std::optional<double>> number_field(const Fields& f, std::string_view name);
tovira::platform::Result<std::optional<std::string>> string_field(const Fields& f, std::string_view name);
tovira::platform::Result<std::optional<std::vector<std::string>>> strings_field(const Fields& f, std::string_view name);
// An optional field: null is absent.
template <typename F>
auto optional_field(const Fields& f, std::string_view name, F read) -> decltype(read(f, name)) {
  auto v = f.get(name);
  if (!v) return std::unexpected(v.error().message);
  if (*v && (*v)->is_null()) return std::nullopt;
  return read(f, name);
}
tovira::platform::Result<Fields> record(const Json& value, std::string_view expected,
                                        std::initializer_list<std::string_view> keys);

}  // namespace tovira_app_server::computer::detail
