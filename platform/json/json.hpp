// Ordered JSON (keys keep insertion order; a replaced key keeps its place) and the
// strict record reader used wherever a stored or submitted record is decoded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result/result.hpp"

namespace tovira::platform::json {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused by both readers: a value that deep
// is never meant, and copying or printing one recurses. SQLite's own JSON functions refuse
// somewhat deeper texts, so a value that passes here can always be stored and queried.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr const char* kTooDeep = "recursion limit exceeded";

// One JSON value with nothing but white space after it. A key given twice keeps its
// first position and takes the later value.
Result<Json> parse(std::string_view text);

// As parse, but a key given twice in any object fails with "duplicate field `k`".
Result<Json> parse_strict(std::string_view text);

// As parse, and `repeated_at` tells where a key was first given twice: the depth of its
// object (1 for the outermost value), 0 when no key was.
Result<Json> parse_noting_repeats(std::string_view text, std::size_t& repeated_at);

// Compact text; invalid UTF-8 inside strings is replaced rather than failing.
std::string dump(const Json& value);
// As dump, appended to `out`.
void dump_to(std::string& out, const Json& value);
// Appends `s` as a JSON string, exactly the bytes dump gives for a string value holding it.
void append_quoted(std::string& out, std::string_view s);

// Integers and floats are kept apart: 3.0 is a float, never an integer.
bool is_integer(const Json& value);
std::optional<int64_t> as_i64(const Json& value);   // integers within the signed 64-bit range
std::optional<uint64_t> as_u64(const Json& value);  // non-negative integers within 64 bits
std::optional<std::string_view> as_str(const Json& value);
std::optional<bool> as_bool(const Json& value);

// The member `key` of an object; nullptr when the value is not an object or lacks it.
const Json* get(const Json& value, std::string_view key);
// The member as text when it is a string, else nullopt.
std::optional<std::string_view> get_str(const Json& value, std::string_view key);

// How a value is named in reader messages: `integer `3``, `string "x"`, `null`, `map`, ...
std::string describe(const Json& value);
// "invalid type: {describe(value)}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);

// Reads one record: an object, or, where positional names are given, an array whose
// elements stand for those fields in order (fewer elements leave the rest absent,
// more fail). Other keys are ignored unless deny_unknown is called.
class Fields {
 public:
  static Result<Fields> of(const Json& value, std::string_view expected,
                           std::initializer_list<std::string_view> positional = {});

  // The member named `name` or one of its aliases; nullptr when absent. A field that is
  // present under two spellings fails with "duplicate field `name`".
  Result<const Json*> get(std::string_view name, std::initializer_list<std::string_view> aliases = {}) const;
  // As get, but absence fails with "missing field `name`".
  Result<const Json*> require(std::string_view name, std::initializer_list<std::string_view> aliases = {}) const;

  // Typed readers; a present value of another type fails with invalid_type. The
  // optional forms treat null as absent.
  Result<std::string> string(std::string_view name, std::initializer_list<std::string_view> aliases = {}) const;
  Result<std::optional<std::string>> opt_string(std::string_view name,
                                                std::initializer_list<std::string_view> aliases = {}) const;
  Result<std::optional<bool>> opt_bool(std::string_view name) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view name) const;
  Result<std::optional<uint64_t>> opt_u64(std::string_view name) const;

  // Fails with "unknown field `k`, expected one of `a`, `b`" for a key outside `known`.
  Result<void> deny_unknown(std::initializer_list<std::string_view> known) const;

  bool is_array() const { return positional_.size() > 0 && value_->is_array(); }

 private:
  Fields(const Json* value, std::vector<std::string_view> positional)
      : value_(value), positional_(std::move(positional)) {}
  const Json* lookup(std::string_view name) const;
  const Json* value_;
  std::vector<std::string_view> positional_;
};

}  // namespace tovira::platform::json
