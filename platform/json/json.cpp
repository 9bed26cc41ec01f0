#include "platform/json/json.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace tovira::platform::json {
namespace {

// Builds the value like the library's own DOM parser, with a bound on nesting (the copies and
// the printing of a value recurse, so an unbounded depth would let outside input overflow the
// stack) and, when strict, a refusal of repeated keys. The library's reader itself keeps its
// own stack, so parsing a deep text is safe up to the point where this one stops it.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  BoundedSax(Json& root, bool strict) : Base(root, false), strict_(strict) {}

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (strict_) frames_.push_back(Frame{true, {}});
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    if (strict_) frames_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    if (strict_) frames_.push_back(Frame{false, {}});
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    if (strict_) frames_.pop_back();
    return Base::end_array();
  }
  bool key(string_t& k) {
    if (strict_) {
      auto& keys = frames_.back().keys;
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) {
        duplicate_ = k;
        return false;
      }
      keys.push_back(k);
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  std::optional<std::string> duplicate_;
  bool too_deep_ = false;
  std::string error_;

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  struct Frame {
    bool object;
    std::vector<std::string> keys;
  };
  bool strict_;
  std::size_t depth_ = 0;
  std::vector<Frame> frames_;
};

std::string strip_library_prefix(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." -> keep the sentence.
  auto close = what.find("] ");
  if (what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) return what.substr(close + 2);
  return what;
}

Result<Json> read(std::string_view text, bool strict) {
  // The library's reader takes a NUL byte for the end of the input; a NUL is never valid
  // JSON (inside a string it must be escaped), so whatever follows one must not be ignored.
  if (text.find('\0') != std::string_view::npos)
    return fail("invalid JSON: a NUL byte, and nothing but white space may follow the value");
  Json root;
  BoundedSax sax(root, strict);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const nlohmann::json::exception& ex) {
    return fail(strip_library_prefix(ex.what()));
  }
  if (sax.too_deep_) return fail(kTooDeep);
  if (sax.duplicate_) return fail("duplicate field `" + *sax.duplicate_ + "`");
  if (!ok) return fail(strip_library_prefix(sax.error_.empty() ? "invalid JSON" : sax.error_));
  return root;
}

}  // namespace

Result<Json> parse(std::string_view text) { return read(text, false); }

Result<Json> parse_strict(std::string_view text) { return read(text, true); }

bool is_integer(const Json& value) { return value.is_number_integer(); }

std::optional<int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> as_str(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

std::optional<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

const Json* get(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end()) return nullptr;
  return &*it;
}

std::optional<std::string_view> get_str(const Json& value, std::string_view key) {
  const Json* member = get(value, key);
  if (!member) return std::nullopt;
  return as_str(*member);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Result<Fields> Fields::of(const Json& value, std::string_view expected,
                          std::initializer_list<std::string_view> positional) {
  if (value.is_object()) return Fields(&value, {});
  if (value.is_array() && positional.size() > 0) {
    if (value.size() > positional.size())
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(expected));
    return Fields(&value, std::vector<std::string_view>(positional));
  }
  return fail(invalid_type(value, expected));
}

const Json* Fields::lookup(std::string_view name) const {
  if (value_->is_array()) {
    for (std::size_t i = 0; i < positional_.size() && i < value_->size(); ++i)
      if (positional_[i] == name) return &(*value_)[i];
    return nullptr;
  }
  return json::get(*value_, name);
}

Result<const Json*> Fields::get(std::string_view name, std::initializer_list<std::string_view> aliases) const {
  const Json* found = lookup(name);
  if (!value_->is_array()) {
    for (auto alias : aliases) {
      const Json* other = json::get(*value_, alias);
      if (!other) continue;
      if (found) return fail("duplicate field `" + std::string(name) + "`");
      found = other;
    }
  }
  return found;
}

Result<const Json*> Fields::require(std::string_view name, std::initializer_list<std::string_view> aliases) const {
  const Json* found = TRY(get(name, aliases));
  if (!found) return fail("missing field `" + std::string(name) + "`");
  return found;
}

Result<std::string> Fields::string(std::string_view name, std::initializer_list<std::string_view> aliases) const {
  const Json* found = TRY(require(name, aliases));
  if (!found->is_string()) return fail(invalid_type(*found, "a string"));
  return found->get<std::string>();
}

Result<std::optional<std::string>> Fields::opt_string(std::string_view name,
                                                      std::initializer_list<std::string_view> aliases) const {
  const Json* found = TRY(get(name, aliases));
  if (!found || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(invalid_type(*found, "a string"));
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::optional<bool>> Fields::opt_bool(std::string_view name) const {
  const Json* found = TRY(get(name));
  if (!found || found->is_null()) return std::optional<bool>();
  if (!found->is_boolean()) return fail(invalid_type(*found, "a boolean"));
  return std::optional<bool>(found->get<bool>());
}

Result<std::optional<int64_t>> Fields::opt_i64(std::string_view name) const {
  const Json* found = TRY(get(name));
  if (!found || found->is_null()) return std::optional<int64_t>();
  auto v = as_i64(*found);
  if (!v) return fail(invalid_type(*found, "i64"));
  return std::optional<int64_t>(*v);
}

Result<std::optional<uint64_t>> Fields::opt_u64(std::string_view name) const {
  const Json* found = TRY(get(name));
  if (!found || found->is_null()) return std::optional<uint64_t>();
  auto v = as_u64(*found);
  if (!v) return fail(invalid_type(*found, "u64"));
  return std::optional<uint64_t>(*v);
}

Result<void> Fields::deny_unknown(std::initializer_list<std::string_view> known) const {
  if (!value_->is_object()) return {};
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) != known.end()) continue;
    std::string expected;
    for (auto k : known) {
      if (!expected.empty()) expected += ", ";
      expected += "`" + std::string(k) + "`";
    }
    return fail("unknown field `" + it.key() + "`, expected one of " + expected);
  }
  return {};
}

}  // namespace tovira::platform::json
