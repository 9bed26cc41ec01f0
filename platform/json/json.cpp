#include "platform/json/json.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/json/unique_top.hpp"

namespace tovira::platform::json {
namespace {

// Builds the value as the library's own DOM parser does, with a bound on nesting (the copies
// and the printing of a value recurse, so an unbounded depth would let outside input overflow
// the stack) and, when strict, a refusal of repeated keys. The library's reader itself keeps
// its own stack, so parsing a deep text is safe up to the point where this one stops it.
//
// The library's builder finds each key by a linear search of the ordered object, so an object
// of n keys took n²/2 string comparisons: a 650 KB object of 60,000 keys kept a thread busy for
// seconds, a few MiB for minutes. Here a wide object gets a hash index of its keys, and a new
// key is appended without a search.
class BoundedSax {
 public:
  // `strict`: every repeated key fails. `top`: a repeated key of the outermost object fails
  // when it is one of `top_keys` (any key when there are none).
  BoundedSax(Json& root, bool strict, bool top = false, std::initializer_list<std::string_view> top_keys = {})
      : root_(root), strict_(strict), top_(top), top_keys_(top_keys) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    open_.push_back(Open{place(Json(Json::value_t::object)), {}});
    return true;
  }
  bool end_object() {
    --depth_;
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    open_.push_back(Open{place(Json(Json::value_t::array)), {}});
    return true;
  }
  bool end_array() {
    --depth_;
    open_.pop_back();
    return true;
  }
  bool key(Json::string_t& k) {
    Open& top = open_.back();
    // The object's members in order, as the vector the ordered map is: indexed by position.
    auto& members = static_cast<Members&>(top.value->get_ref<Json::object_t&>());
    std::optional<std::size_t> at = find(top, members, k);
    if (at) {
      if (strict_ || (top_ && open_.size() == 1 && listed(k))) {
        duplicate_ = k;
        return false;
      }
      // A key given twice keeps its first position and takes the later value.
      if (repeated_at_ == 0 || depth_ < repeated_at_) repeated_at_ = depth_;
      member_ = &members[*at].second;
      return true;
    }
    if (!top.index.empty()) top.index.emplace(k, members.size());
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    if (top.index.empty() && members.size() >= kIndexFrom)
      for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  std::optional<std::string> duplicate_;
  std::size_t repeated_at_ = 0;
  bool too_deep_ = false;
  std::string error_;

 private:
  using Members = Json::object_t::Container;
  // Objects with fewer keys are searched key by key: for them that is cheaper than an index.
  static constexpr std::size_t kIndexFrom = 32;

  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // filled once the object is wide
  };

  static std::optional<std::size_t> find(const Open& top, const Members& members, const std::string& k) {
    if (!top.index.empty()) {
      auto it = top.index.find(k);
      if (it == top.index.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == k) return i;
    return std::nullopt;
  }

  // Where a value goes: the root, the end of the open array, or the member just named.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* container = open_.back().value;
    if (container->is_array()) {
      auto& elements = container->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool enter() {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  bool listed(const std::string& k) const {
    return top_keys_.size() == 0 || std::find(top_keys_.begin(), top_keys_.end(), k) != top_keys_.end();
  }

  Json& root_;
  bool strict_;
  bool top_;
  std::initializer_list<std::string_view> top_keys_;
  std::size_t depth_ = 0;
  std::vector<Open> open_;
  Json* member_ = nullptr;
};

std::string strip_library_prefix(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." -> keep the sentence.
  auto close = what.find("] ");
  if (what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) return what.substr(close + 2);
  return what;
}

Result<Json> read(std::string_view text, BoundedSax& sax, Json& root) {
  // The library's reader takes a NUL byte for the end of the input; a NUL is never valid
  // JSON (inside a string it must be escaped), so whatever follows one must not be ignored.
  if (text.find('\0') != std::string_view::npos)
    return fail("invalid JSON: a NUL byte, and nothing but white space may follow the value");
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const nlohmann::json::exception& ex) {
    return fail(strip_library_prefix(ex.what()));
  }
  if (sax.too_deep_) return fail(kTooDeep);
  if (sax.duplicate_) return fail("duplicate field `" + *sax.duplicate_ + "`");
  if (!ok) return fail(strip_library_prefix(sax.error_.empty() ? "invalid JSON" : sax.error_));
  return std::move(root);
}

}  // namespace

Result<Json> parse(std::string_view text) {
  Json root;
  BoundedSax sax(root, false);
  return read(text, sax, root);
}

Result<Json> parse_strict(std::string_view text) {
  Json root;
  BoundedSax sax(root, true);
  return read(text, sax, root);
}

Result<Json> parse_unique_top(std::string_view text, std::initializer_list<std::string_view> keys) {
  Json root;
  BoundedSax sax(root, false, true, keys);
  return read(text, sax, root);
}

Result<Json> parse_noting_repeats(std::string_view text, std::size_t& repeated_at) {
  Json root;
  BoundedSax sax(root, false);
  auto parsed = read(text, sax, root);
  repeated_at = parsed ? sax.repeated_at_ : 0;
  return parsed;
}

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
