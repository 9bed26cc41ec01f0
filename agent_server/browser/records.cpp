/*
 * Turns the argument text of a tool call into typed values in three stages: read_text parses it
 * strictly, record checks its shape and yields Fields, and the typed readers take single keys from
 * it. Failures travel as short internal messages, which the browser tool parser replaces with its
 * own sentences. The readers differ mainly in how they treat a missing key and a null.
 */
#include "agent_server/browser/records.hpp"

#include <limits>

namespace tovira_app_server::browser::detail {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// A null pointer inside a successful result means the key is absent; an error means the lookup
// itself failed. The callers rely on this difference.
Result<const Json*> member(const Fields& f, std::string_view name) {
  auto v = f.get(name);
  if (!v) return std::unexpected(v.error().message);
  return *v;
}

}  // namespace

Result<Json> read_text(std::string_view arguments) {
  auto v = json::parse_strict(arguments);
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

Result<Fields> record(const Json& value, std::initializer_list<std::string_view> keys, bool strict) {
  auto f = Fields::of(value, "a record", keys);
  if (!f) return std::unexpected(f.error().message);
  // Only a record written with key names can have unknown ones, so the array form skips this
  // check.
  if (strict && !f->is_array())
    if (auto ok = f->deny_unknown(keys); !ok) return std::unexpected(ok.error().message);
  return std::move(*f);
}

Result<uint64_t> required_u64(const Fields& f, std::string_view name) {
  auto v = TRY(member(f, name));
  if (!v) return std::unexpected("missing field");
  auto n = json::as_u64(*v);
  if (!n) return std::unexpected("not an unsigned integer");
  return *n;
}

// A null is present and therefore reported as "not a string", not as a missing field.
Result<std::string> required_string(const Fields& f, std::string_view name) {
  auto v = TRY(member(f, name));
  if (!v) return std::unexpected("missing field");
  if (!v->is_string()) return std::unexpected("not a string");
  return v->get<std::string>();
}

// Absent and null both give an empty optional, while a value of the wrong type is still an error
// and is not quietly dropped.
Result<std::optional<uint64_t>> optional_u64(const Fields& f, std::string_view name) {
  auto v = TRY(member(f, name));
  if (!v || v->is_null()) return std::nullopt;
  auto n = json::as_u64(*v);
  if (!n) return std::unexpected("not an unsigned integer");
  return *n;
}

Result<std::optional<int32_t>> optional_i32(const Fields& f, std::string_view name) {
  auto v = TRY(member(f, name));
  if (!v || v->is_null()) return std::nullopt;
  auto n = json::as_i64(*v);
  // The value is read as 64 bits first so that the range can be tested before narrowing:
  // 2147483647 passes and 2147483648 is refused instead of wrapping to a negative number.
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
    return std::unexpected("not a 32-bit integer");
  return static_cast<int32_t>(*n);
}

Result<std::optional<std::string>> optional_string(const Fields& f, std::string_view name) {
  auto v = TRY(member(f, name));
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected("not a string");
  return v->get<std::string>();
}

// The fallback stands in for a missing key only. Unlike in the optional readers, an explicit null
// is refused.
Result<bool> defaulted_bool(const Fields& f, std::string_view name, bool fallback) {
  auto v = TRY(member(f, name));
  if (!v) return fallback;
  if (!v->is_boolean()) return std::unexpected("not a boolean");
  return v->get<bool>();
}

// Follows the same rule as defaulted_bool: the fallback covers a missing key, not a value that
// fails to read as an unsigned integer.
Result<uint64_t> defaulted_u64(const Fields& f, std::string_view name, uint64_t fallback) {
  auto v = TRY(member(f, name));
  if (!v) return fallback;
  auto n = json::as_u64(*v);
  if (!n) return std::unexpected("not an unsigned integer");
  return *n;
}

// Controls are numbered from 1, so 0 is refused. The upper end keeps each number exact even where
// it passes through a double.
bool valid_element(uint64_t index) { return index >= 1 && index <= kMaxElement; }

}  // namespace tovira_app_server::browser::detail
