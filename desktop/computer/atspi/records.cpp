/*
 * Converts the worker's records to JSON and back. The to_json overloads nest into each other, from
 * a node up to a whole request, and the *_from functions take the same shapes apart, so a field
 * changed on one side must change on the other. Small helpers check type and range before a value
 * is narrowed, and the first failure ends the parse and is handed up to the caller. An element's
 * binding passes through Bound and Command as plain JSON until binding_from reads it.
 */
#include "desktop/computer/atspi/records.hpp"

#include <limits>

namespace tovira_desktop::computer::accessibility {

namespace json = tovira::platform::json;
using tovira::platform::fail;

namespace {

Json frame_json(const std::array<int32_t, 4>& f) { return Json::array({f[0], f[1], f[2], f[3]}); }
// Written as an array of numbers, one per byte, which is the form digest_of reads.
Json digest_json(const Digest& d) {
  Json out = Json::array();
  for (uint8_t b : d) out.push_back(b);
  return out;
}

Result<const Json*> need(const json::Fields& fields, std::string_view name) { return fields.require(name); }

// max is inclusive. Checking it here makes the callers' narrowing casts exact: a pid of 4294967296
// is refused, where a bare cast to 32 bits would give 0.
Result<uint64_t> unsigned_of(const Json& value, uint64_t max, std::string_view what) {
  auto v = json::as_u64(value);
  if (!v || *v > max) return fail(json::invalid_type(value, what));
  return *v;
}

Result<std::string> string_of(const Json& value) {
  auto s = json::as_str(value);
  if (!s) return fail(json::invalid_type(value, "a string"));
  return std::string(*s);
}

// Needs exactly four numbers. Each is read as 64 bits and compared with the int32_t limits first,
// so 2147483648 is an error and doesn't turn negative.
Result<std::array<int32_t, 4>> frame_of(const Json& value) {
  if (!value.is_array() || value.size() != 4) return fail(json::invalid_type(value, "an array of 4 numbers"));
  std::array<int32_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = json::as_i64(value[i]);
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
      return fail(json::invalid_type(value[i], "i32"));
    out[i] = static_cast<int32_t>(*v);
  }
  return out;
}

// The length must be exactly 32, so a short digest fails here and isn't padded with the zeros that
// out starts with.
Result<Digest> digest_of(const Json& value) {
  if (!value.is_array() || value.size() != 32) return fail(json::invalid_type(value, "an array of 32 bytes"));
  Digest out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(TRY(unsigned_of(value[i], 255, "u8")));
  return out;
}

Result<bool> bool_of(const Json& value) {
  auto b = json::as_bool(value);
  if (!b) return fail(json::invalid_type(value, "a boolean"));
  return *b;
}

}  // namespace

// The order is the format: bus name first, then path, with no keys. node_from reads them by
// position.
Json to_json(const Node& node) { return Json::array({node.bus, node.path}); }
Json to_json(const Target& t) { return Json{{"title", t.title}, {"frame", frame_json(t.frame)}}; }
Json to_json(const Fingerprint& f) {
  return Json{{"role", f.role},
              {"frame", frame_json(f.frame)},
              {"label", digest_json(f.label)},
              {"identifier", digest_json(f.identifier)}};
}
// An absent click or baseline is written as null, so the keys are always there. For a click index
// of 0 the number 0 is written, which must stay distinct from null because 0 is a valid action.
Json to_json(const Descriptor& d) {
  return Json{{"node", to_json(d.node)},
              {"fingerprint", to_json(d.fingerprint)},
              {"click", d.click ? Json(*d.click) : Json(nullptr)},
              {"baseline", d.baseline ? digest_json(*d.baseline) : Json(nullptr)}};
}
Json to_json(const Binding& b) {
  return Json{{"bus_id", b.bus_id},
              {"root", to_json(b.root)},
              {"target", to_json(b.target)},
              {"descriptor", to_json(b.descriptor)}};
}
Json to_json(const Bound& b) {
  return Json{{"index", b.index}, {"click", b.click}, {"edit", b.edit}, {"data", b.data}};
}
Json to_json(const Snapshot& s) {
  Json bindings = Json::array();
  for (const Bound& b : s.bindings) bindings.push_back(to_json(b));
  return Json{{"state", s.state}, {"bindings", std::move(bindings)}};
}
// A click carries no data and becomes the bare string "Click", while a new value becomes an object
// with one key, such as {"SetValue": "abc"}. operation_from accepts these two forms.
Json to_json(const Operation& op) {
  if (const auto* set = std::get_if<SetValue>(&op)) return Json{{"SetValue", set->text}};
  return "Click";
}
Json to_json(const Command& c) {
  return Json{{"pid", c.pid}, {"window_id", c.window_id}, {"binding", c.binding}, {"operation", to_json(c.operation)}};
}
Json to_json(const WindowQuery& q) {
  return Json{{"pid", q.pid},
              {"window_id", q.window_id},
              {"query", q.query ? Json(*q.query) : Json(nullptr)},
              {"max_elements", q.max_elements},
              {"max_depth", q.max_depth},
              {"timeout_ms", q.timeout_ms},
              {"include_screenshot", q.include_screenshot},
              {"include_accessibility_tree", q.include_accessibility_tree},
              {"max_dimension", q.max_dimension}};
}
Json to_json(const InputTarget& t) { return Json{{"pid", t.pid}, {"window_id", t.window_id}}; }
Json to_json(const Request& r) {
  if (const auto* read = std::get_if<ReadRequest>(&r)) return Json{{"Read", to_json(read->query)}};
  if (const auto* apply = std::get_if<ApplyRequest>(&r)) return Json{{"Apply", to_json(apply->command)}};
  // std::get throws when the request holds another type, so a new kind of request needs its own
  // branch above this line.
  const auto& type = std::get<TypeTextRequest>(r);
  return Json{{"TypeText", Json{{"target", to_json(type.target)}, {"text", type.text}}}};
}

// An array of any other length is refused before the elements are indexed. The strings are not
// checked as bus name or path here; is_descendant tests the path before it uses it.
Result<Node> node_from(const Json& value) {
  if (!value.is_array() || value.size() != 2) return fail(json::invalid_type(value, "a tuple of size 2"));
  return Node{TRY(string_of(value[0])), TRY(string_of(value[1]))};
}

Result<Target> target_from(const Json& value) {
  auto f = TRY(json::Fields::of(value, "struct Target", {"title", "frame"}));
  return Target{TRY(string_of(*TRY(need(f, "title")))), TRY(frame_of(*TRY(need(f, "frame"))))};
}

Result<Fingerprint> fingerprint_from(const Json& value) {
  auto f = TRY(json::Fields::of(value, "struct Fingerprint", {"role", "frame", "label", "identifier"}));
  Fingerprint out;
  out.role = static_cast<uint32_t>(TRY(unsigned_of(*TRY(need(f, "role")), UINT32_MAX, "u32")));
  out.frame = TRY(frame_of(*TRY(need(f, "frame"))));
  out.label = TRY(digest_of(*TRY(need(f, "label"))));
  out.identifier = TRY(digest_of(*TRY(need(f, "identifier"))));
  return out;
}

// node and fingerprint are required. click and baseline may be missing or null, and both cases
// leave the optional empty, which execute later answers as an unsupported operation.
Result<Descriptor> descriptor_from(const Json& value) {
  auto f = TRY(json::Fields::of(value, "struct Descriptor", {"node", "fingerprint", "click", "baseline"}));
  Descriptor out;
  out.node = TRY(node_from(*TRY(need(f, "node"))));
  out.fingerprint = TRY(fingerprint_from(*TRY(need(f, "fingerprint"))));
  if (const Json* click = TRY(f.get("click")); click && !click->is_null()) {
    auto v = json::as_i64(*click);
    // The range is tested on the 64-bit value, since the cast below would otherwise pick a
    // different action index.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return fail(json::invalid_type(*click, "i32"));
    out.click = static_cast<int32_t>(*v);
  }
  if (const Json* base = TRY(f.get("baseline")); base && !base->is_null()) out.baseline = TRY(digest_of(*base));
  return out;
}

// execute calls this on the binding of a command and reports any failure as a changed element, so
// the detailed parse error doesn't reach its caller.
Result<Binding> binding_from(const Json& value) {
  auto f = TRY(json::Fields::of(value, "struct Binding", {"bus_id", "root", "target", "descriptor"}));
  Binding out;
  out.bus_id = TRY(string_of(*TRY(need(f, "bus_id"))));
  out.root = TRY(node_from(*TRY(need(f, "root"))));
  out.target = TRY(target_from(*TRY(need(f, "target"))));
  out.descriptor = TRY(descriptor_from(*TRY(need(f, "descriptor"))));
  return out;
}

Result<Bound> bound_from(const Json& value) {
  auto f = TRY(json::Fields::of(value, "struct Bound", {"index", "click", "edit", "data"}));
  Bound out;
  out.index = TRY(unsigned_of(*TRY(need(f, "index")), UINT64_MAX, "usize"));
  out.click = TRY(bool_of(*TRY(need(f, "click"))));
  out.edit = TRY(bool_of(*TRY(need(f, "edit"))));
  // Copied without a look inside, so a malformed binding passes here and is found when the command
  // is executed.
  out.data = *TRY(need(f, "data"));
  return out;
}

// The bindings keep their order, and one bad entry fails the whole snapshot; there is no partial
// result. state is taken over as it is, whatever its type.
Result<Snapshot> snapshot_from(const Json& value) {
  auto f = TRY(json::Fields::of(value, "struct Snapshot", {"state", "bindings"}));
  Snapshot out;
  out.state = *TRY(need(f, "state"));
  const Json& list = *TRY(need(f, "bindings"));
  if (!list.is_array()) return fail(json::invalid_type(list, "a sequence"));
  for (const Json& b : list) out.bindings.push_back(TRY(bound_from(b)));
  return out;
}

Result<Operation> operation_from(const Json& value) {
  // A default Operation holds the variant's first alternative, which stands for a click;
  // element_snapshots sets std::monostate for the same purpose.
  if (value.is_string() && value.get_ref<const std::string&>() == "Click") return Operation{};
  // The size is tested before begin() is used, so an empty object falls through to the error. An
  // object with a second key is refused as well.
  if (value.is_object() && value.size() == 1 && value.begin().key() == "SetValue")
    return Operation{SetValue{TRY(string_of(value.begin().value()))}};
  return fail("unknown variant, expected `Click` or `SetValue`");
}

Result<Command> command_from(const Json& value) {
  auto f = TRY(json::Fields::of(value, "struct Command", {"pid", "window_id", "binding", "operation"}));
  Command out;
  out.pid = static_cast<uint32_t>(TRY(unsigned_of(*TRY(need(f, "pid")), UINT32_MAX, "u32")));
  out.window_id = static_cast<uint32_t>(TRY(unsigned_of(*TRY(need(f, "window_id")), UINT32_MAX, "u32")));
  // The binding stays raw JSON. pid and window_id beside it are what execute opens the scope with,
  // before it parses the binding and compares the target.
  out.binding = *TRY(need(f, "binding"));
  out.operation = TRY(operation_from(*TRY(need(f, "operation"))));
  return out;
}

Result<WindowQuery> window_query_from(const Json& value) {
  auto f = TRY(json::Fields::of(value, "struct WindowQuery",
                                {"pid", "window_id", "query", "max_elements", "max_depth", "timeout_ms",
                                 "include_screenshot", "include_accessibility_tree", "max_dimension"}));
  // Unknown keys are refused only when the query came as an object, since other forms have no keys
  // to compare. A new field must be added to this list as well as to the one above.
  if (value.is_object())
    TRY(f.deny_unknown({"pid", "window_id", "query", "max_elements", "max_depth", "timeout_ms", "include_screenshot",
                        "include_accessibility_tree", "max_dimension"}));
  WindowQuery q;
  q.pid = static_cast<uint32_t>(TRY(unsigned_of(*TRY(need(f, "pid")), UINT32_MAX, "u32")));
  q.window_id = static_cast<uint32_t>(TRY(unsigned_of(*TRY(need(f, "window_id")), UINT32_MAX, "u32")));
  q.query = TRY(f.opt_string("query"));
  // Writes to out only when the field holds a value, so an absent limit keeps the default that
  // WindowQuery gave it. The limits are not capped here.
  auto u64 = [&](std::string_view name, uint64_t& out) -> Result<void> {
    if (auto v = TRY(f.opt_u64(name))) out = *v;
    return {};
  };
  TRY(u64("max_elements", q.max_elements));
  TRY(u64("max_depth", q.max_depth));
  TRY(u64("timeout_ms", q.timeout_ms));
  TRY(u64("max_dimension", q.max_dimension));
  if (auto v = TRY(f.opt_bool("include_screenshot"))) q.include_screenshot = *v;
  if (auto v = TRY(f.opt_bool("include_accessibility_tree"))) q.include_accessibility_tree = *v;
  return q;
}

// Both numbers are required and have no defaults, so input can't go to a window that the request
// didn't name. Extra keys are refused as in window_query_from.
Result<InputTarget> input_target_from(const Json& value) {
  auto f = TRY(json::Fields::of(value, "struct InputTarget", {"pid", "window_id"}));
  if (value.is_object()) TRY(f.deny_unknown({"pid", "window_id"}));
  InputTarget t;
  t.pid = static_cast<uint32_t>(TRY(unsigned_of(*TRY(need(f, "pid")), UINT32_MAX, "u32")));
  t.window_id = static_cast<uint32_t>(TRY(unsigned_of(*TRY(need(f, "window_id")), UINT32_MAX, "u32")));
  return t;
}

// Expects one key that names the kind, with the body as its value, for example {"Read": {...}}.
// Two keys would leave the kind unclear and are refused, and the size test also keeps begin() off
// an empty object.
Result<Request> request_from(const Json& value) {
  if (!value.is_object() || value.size() != 1) return fail("expected an externally tagged request");
  const std::string& name = value.begin().key();
  const Json& body = value.begin().value();
  if (name == "Read") return Request{ReadRequest{TRY(window_query_from(body))}};
  if (name == "Apply") return Request{ApplyRequest{TRY(command_from(body))}};
  if (name == "TypeText") {
    auto f = TRY(json::Fields::of(body, "struct variant Request::TypeText", {"target", "text"}));
    // The target is parsed before the text, so when both are wrong the error is about the target.
    return Request{
        TypeTextRequest{TRY(input_target_from(*TRY(need(f, "target")))), TRY(string_of(*TRY(need(f, "text"))))}};
  }
  return fail("unknown variant `" + name + "`");
}

}  // namespace tovira_desktop::computer::accessibility
