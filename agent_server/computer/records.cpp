#include "agent_server/computer/records.hpp"

#include <cmath>
#include <limits>

using tovira::platform::Result;

namespace tovira_app_server::computer {

namespace json = tovira::platform::json;

namespace detail {

Result<Fields> record(const Json& value, std::string_view expected, std::initializer_list<std::string_view> keys) {
  auto f = Fields::of(value, expected, keys);
  if (!f) return std::unexpected(f.error().message);
  if (!f->is_array())
    if (auto ok = f->deny_unknown(keys); !ok) return std::unexpected(ok.error().message);
  return std::move(*f);
}

Result<std::optional<uint64_t>> unsigned_field(const Fields& f, std::string_view name, uint64_t max) {
  auto v = f.get(name);
  if (!v) return std::unexpected(v.error().message);
  if (!*v) return std::nullopt;
  auto n = json::as_u64(**v);
  if (!n || *n > max) return std::unexpected(json::invalid_type(**v, "an unsigned integer in range"));
  return *n;
}

Result<std::optional<bool>> bool_field(const Fields& f, std::string_view name) {
  auto v = f.get(name);
  if (!v) return std::unexpected(v.error().message);
  if (!*v) return std::nullopt;
  if (!(*v)->is_boolean()) return std::unexpected(json::invalid_type(**v, "a boolean"));
  return (*v)->get<bool>();
}

Result<std::optional<double>> number_field(const Fields& f, std::string_view name) {
  auto v = f.get(name);
  if (!v) return std::unexpected(v.error().message);
  if (!*v) return std::nullopt;
  if (!(*v)->is_number()) return std::unexpected(json::invalid_type(**v, "f64"));
  return (*v)->get<double>();
}

Result<std::optional<std::string>> string_field(const Fields& f, std::string_view name) {
  auto v = f.get(name);
  if (!v) return std::unexpected(v.error().message);
  if (!*v) return std::nullopt;
  if (!(*v)->is_string()) return std::unexpected(json::invalid_type(**v, "a string"));
  return (*v)->get<std::string>();
}

Result<std::optional<std::vector<std::string>>> strings_field(const Fields& f, std::string_view name) {
  auto v = f.get(name);
  if (!v) return std::unexpected(v.error().message);
  if (!*v) return std::nullopt;
  if (!(*v)->is_array()) return std::unexpected(json::invalid_type(**v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : **v) {
    if (!e.is_string()) return std::unexpected(json::invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace detail

using namespace detail;

const char* direction_name(ScrollDirection direction) {
  switch (direction) {
    case ScrollDirection::Up: return "Up";
    case ScrollDirection::Down: return "Down";
    case ScrollDirection::Left: return "Left";
    case ScrollDirection::Right: return "Right";
  }
  return "Down";
}

Result<WindowQuery> read_window_query(const Json& value) {
  auto f = TRY(record(value, "struct WindowQuery",
                      {"pid", "window_id", "query", "max_elements", "max_depth", "timeout_ms", "include_screenshot",
                       "include_accessibility_tree", "max_dimension"}));
  constexpr uint64_t u32 = std::numeric_limits<uint32_t>::max(), u64 = std::numeric_limits<uint64_t>::max();
  WindowQuery q;
  auto pid = TRY(unsigned_field(f, "pid", u32));
  auto window = TRY(unsigned_field(f, "window_id", u32));
  if (!pid) return std::unexpected("missing field `pid`");
  if (!window) return std::unexpected("missing field `window_id`");
  q.pid = uint32_t(*pid);
  q.window_id = uint32_t(*window);
  q.query = TRY(optional_field(f, "query", string_field));
  if (auto v = TRY(unsigned_field(f, "max_elements", u64))) q.max_elements = *v;
  if (auto v = TRY(unsigned_field(f, "max_depth", u64))) q.max_depth = *v;
  if (auto v = TRY(unsigned_field(f, "timeout_ms", u64))) q.timeout_ms = *v;
  if (auto v = TRY(bool_field(f, "include_screenshot"))) q.include_screenshot = *v;
  if (auto v = TRY(bool_field(f, "include_accessibility_tree"))) q.include_accessibility_tree = *v;
  if (auto v = TRY(unsigned_field(f, "max_dimension", u64))) q.max_dimension = *v;
  return q;
}

std::string write_window_query(const WindowQuery& q) {
  Json out = Json::object();
  out["pid"] = q.pid;
  out["window_id"] = q.window_id;
  out["query"] = q.query ? Json(*q.query) : Json(nullptr);
  out["max_elements"] = q.max_elements;
  out["max_depth"] = q.max_depth;
  out["timeout_ms"] = q.timeout_ms;
  out["include_screenshot"] = q.include_screenshot;
  out["include_accessibility_tree"] = q.include_accessibility_tree;
  out["max_dimension"] = q.max_dimension;
  return json::dump(out);
}

Result<InputTarget> read_input_target(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct InputTarget"));
  auto fields = Fields::of(value, "struct InputTarget");
  if (!fields) return std::unexpected(fields.error().message);
  auto& f = *fields;
  if (auto ok = f.deny_unknown({"pid", "window_id"}); !ok) return std::unexpected(ok.error().message);
  constexpr uint64_t u32 = std::numeric_limits<uint32_t>::max();
  auto pid = TRY(unsigned_field(f, "pid", u32));
  auto window = TRY(unsigned_field(f, "window_id", u32));
  if (!pid) return std::unexpected("missing field `pid`");
  if (!window) return std::unexpected("missing field `window_id`");
  return InputTarget{uint32_t(*pid), uint32_t(*window)};
}

Result<WindowFrame> read_window_frame(const Json& value) {
  static constexpr const char* kKeys[] = {"x", "y", "width", "height"};
  double out[4] = {};
  if (value.is_array()) {
    if (value.size() != 4)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct WindowFrame with 4 elements");
    for (int i = 0; i < 4; ++i) {
      if (!value[i].is_number()) return std::unexpected(json::invalid_type(value[i], "f64"));
      out[i] = value[i].get<double>();
    }
  } else if (value.is_object()) {
    // The value came from a reader that keeps repeated keys apart only in its text, so a
    // repeat is looked for in the members as stored.
    bool seen[4] = {};
    for (auto it = value.begin(); it != value.end(); ++it)
      for (int i = 0; i < 4; ++i)
        if (it.key() == kKeys[i]) {
          if (seen[i]) return std::unexpected(std::string("duplicate field `") + kKeys[i] + "`");
          if (!it.value().is_number()) return std::unexpected(json::invalid_type(it.value(), "f64"));
          seen[i] = true;
          out[i] = it.value().get<double>();
        }
    for (int i = 0; i < 4; ++i)
      if (!seen[i]) return std::unexpected(std::string("missing field `") + kKeys[i] + "`");
  } else {
    return std::unexpected(json::invalid_type(value, "struct WindowFrame"));
  }
  return WindowFrame{out[0], out[1], out[2], out[3]};
}

Result<Point> read_point(const Json& value) {
  auto f = TRY(record(value, "struct Point", {"x", "y"}));
  auto x = TRY(number_field(f, "x"));
  auto y = TRY(number_field(f, "y"));
  if (!x) return std::unexpected("missing field `x`");
  if (!y) return std::unexpected("missing field `y`");
  return Point{*x, *y};
}

}  // namespace tovira_app_server::computer
