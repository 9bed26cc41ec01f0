// Tool calls into actions: each argument record is read strictly, then every value is
// checked against fixed limits; the reader's own messages never reach the model.
#include <algorithm>
#include <cmath>
#include <limits>

#include "agent_server/computer/records.hpp"
#include "agent_server/computer/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::computer {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using namespace detail;
using tovira::platform::Result;

namespace {

constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

bool valid_pid(uint64_t pid) { return pid >= 1 && pid <= 2147483647; }

// Decodes one code point at `i`, advancing it; invalid bytes never reach here (the JSON
// reader gives valid UTF-8).
char32_t next_char(std::string_view s, std::size_t& i) {
  unsigned char c = s[i++];
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool control_free(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (is_control(next_char(s, i))) return false;
  return true;
}

bool text_chars(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_char(s, i);
    if (c != '\t' && c != '\n' && is_control(c)) return false;
  }
  return true;
}

Result<Json> read_text(std::string_view arguments) {
  auto v = json::parse_strict(arguments);
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

// Reads a record from the arguments text; any failure gives `message`.
template <typename F>
auto read_record(std::string_view arguments, const char* message, F read)
    -> Result<std::remove_cvref_t<decltype(*read(Json()))>> {
  auto v = read_text(arguments);
  if (!v) return std::unexpected(message);
  auto r = read(*v);
  if (!r) return std::unexpected(message);
  return std::move(*r);
}

struct InputArgs {
  uint64_t pid = 0, window_id = 0;
  std::optional<double> x, y;
  std::optional<ScrollDirection> direction;
  std::optional<uint64_t> amount;
  std::optional<std::string> key;
  std::optional<std::vector<std::string>> keys;
};

Result<std::optional<ScrollDirection>> direction_field(const Fields& f, std::string_view name) {
  auto s = TRY(string_field(f, name));
  if (!s) return std::nullopt;
  if (*s == "up") return ScrollDirection::Up;
  if (*s == "down") return ScrollDirection::Down;
  if (*s == "left") return ScrollDirection::Left;
  if (*s == "right") return ScrollDirection::Right;
  return std::unexpected("unknown variant");
}

Result<uint64_t> required_unsigned(const Fields& f, std::string_view name, uint64_t max) {
  auto v = TRY(unsigned_field(f, name, max));
  if (!v) return std::unexpected("missing field");
  return *v;
}

Result<InputArgs> read_input_args(const Json& v) {
  auto f = TRY(record(v, "struct InputArgs", {"pid", "window_id", "x", "y", "direction", "amount", "key", "keys"}));
  InputArgs a;
  a.pid = TRY(required_unsigned(f, "pid", kU32));
  a.window_id = TRY(required_unsigned(f, "window_id", kU32));
  a.x = TRY(optional_field(f, "x", number_field));
  a.y = TRY(optional_field(f, "y", number_field));
  a.direction = TRY(optional_field(f, "direction", direction_field));
  auto amount_field = [](const Fields& f, std::string_view n) { return unsigned_field(f, n, 255); };
  a.amount = TRY(optional_field(f, "amount", amount_field));
  a.key = TRY(optional_field(f, "key", string_field));
  a.keys = TRY(optional_field(f, "keys", strings_field));
  return a;
}

struct ElementInput {
  uint64_t pid = 0, window_id = 0;
  std::string element_token;
  std::optional<std::string> value;
  std::optional<std::vector<std::string>> keys;
};

Result<ElementInput> read_element_input(const Json& v) {
  auto f = TRY(record(v, "struct ElementInput", {"pid", "window_id", "element_token", "value", "keys"}));
  ElementInput a;
  a.pid = TRY(required_unsigned(f, "pid", kU32));
  a.window_id = TRY(required_unsigned(f, "window_id", kU32));
  auto token = TRY(string_field(f, "element_token"));
  if (!token) return std::unexpected("missing field");
  a.element_token = std::move(*token);
  a.value = TRY(optional_field(f, "value", string_field));
  a.keys = TRY(optional_field(f, "keys", strings_field));
  return a;
}

Result<action::Filter> read_filter(const Json& v) {
  auto f = TRY(record(v, "struct Filter", {"app", "pid"}));
  action::Filter filter;
  filter.app = TRY(optional_field(f, "app", string_field));
  auto pid_field = [](const Fields& f, std::string_view n) { return unsigned_field(f, n, kU32); };
  if (auto pid = TRY(optional_field(f, "pid", pid_field))) filter.pid = uint32_t(*pid);
  return filter;
}

Result<bool> read_access(const Json& v) {
  auto f = TRY(record(v, "struct Access", {"prompt"}));
  auto prompt = TRY(bool_field(f, "prompt"));
  return prompt.value_or(false);
}

struct DragArgs {
  uint64_t pid, window_id;
  Point from, to;
};

Result<DragArgs> read_drag(const Json& v) {
  auto f = TRY(record(v, "struct DragArgs", {"pid", "window_id", "from", "to"}));
  DragArgs a{};
  a.pid = TRY(required_unsigned(f, "pid", kU32));
  a.window_id = TRY(required_unsigned(f, "window_id", kU32));
  for (auto [name, out] : {std::pair{"from", &a.from}, std::pair{"to", &a.to}}) {
    auto p = f.get(name);
    if (!p || !*p) return std::unexpected("missing field");
    *out = TRY(read_point(**p));
  }
  return a;
}

struct TextArgs {
  uint64_t pid, window_id;
  std::string text;
};

Result<TextArgs> read_text_args(const Json& v) {
  auto f = TRY(record(v, "struct TextArgs", {"pid", "window_id", "text"}));
  TextArgs a{};
  a.pid = TRY(required_unsigned(f, "pid", kU32));
  a.window_id = TRY(required_unsigned(f, "window_id", kU32));
  auto t = TRY(string_field(f, "text"));
  if (!t) return std::unexpected("missing field");
  a.text = std::move(*t);
  return a;
}

bool point_ok(double v) { return std::isfinite(v) && v >= 0; }

std::optional<std::string> modifier(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (name == "cmd" || name == "command") return "cmd";
  if (name == "ctrl" || name == "control") return "ctrl";
  if (name == "alt" || name == "option") return "alt";
  if (name == "shift") return "shift";
  return std::nullopt;
}

// The token's form only; what it names is the host's to resolve.
Result<void> checked_token(std::string_view token, uint64_t pid, uint64_t window_id) {
  auto colon = token.find(':');
  if (colon == std::string_view::npos) return std::unexpected(texts::kBadToken);
  auto bad = [] { return std::unexpected(std::string(texts::kBadTokenOrWindow)); };
  if (!valid_pid(pid) || window_id == 0) return bad();
  auto id = token.substr(0, colon);
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return bad();
  auto index = token.substr(colon + 1);
  if (index.starts_with('+')) index.remove_prefix(1);
  if (index.empty() || !std::all_of(index.begin(), index.end(), [](unsigned char c) { return std::isdigit(c); }))
    return bad();
  auto first = index.find_first_not_of('0');
  if (first == std::string_view::npos) return bad();  // zero
  index.remove_prefix(first);
  if (index.size() > 3 || std::stoi(std::string(index)) > 250) return bad();
  return {};
}

Result<Action> element_route(std::string_view tool, std::string_view arguments) {
  auto a = TRY(read_record(arguments, texts::kBadElement, read_element_input));
  TRY(checked_token(a.element_token, a.pid, a.window_id));
  auto bad = [] { return std::unexpected(std::string(texts::kBadElement)); };
  ElementOperation op;
  if (tool == "computer_click") {
    if (a.value || a.keys) return bad();
    op = element::Click{};
  } else if (tool == "computer_set_value") {
    if (!a.value || a.keys) return bad();
    if (a.value->size() > 8192 || text::char_count(*a.value) > 2048 || !text_chars(*a.value)) return bad();
    op = element::SetValue{std::move(*a.value)};
  } else if (tool == "computer_insert_background_text") {
    if (!a.value || a.keys || !valid_window_text(*a.value)) return bad();
    op = element::InsertText{std::move(*a.value)};
  } else {
    if (a.value || !a.keys) return bad();
    auto chord = TRY(checked_chord(std::move(*a.keys)));
    op = element::Keys{std::move(chord.key), std::move(chord.modifiers)};
  }
  return Action{action::Element{std::move(a.element_token), uint32_t(a.pid), uint32_t(a.window_id), std::move(op)}};
}

Result<Action> window_state(std::string_view arguments) {
  auto q = TRY(read_record(arguments, texts::kBadQuery, read_window_query));
  bool ok = valid_pid(q.pid) && q.window_id != 0 && q.max_elements >= 1 && q.max_elements <= 250 && q.max_depth >= 1 &&
            q.max_depth <= 30 && q.timeout_ms >= 100 && q.timeout_ms <= 4000 && q.max_dimension >= 1 &&
            q.max_dimension <= 2048 && (!q.query || (text::char_count(*q.query) <= 200 && control_free(*q.query)));
  if (!ok) return std::unexpected(texts::kBadQuery);
  if (!q.include_screenshot && !q.include_accessibility_tree) return std::unexpected(texts::kNothingToRead);
  return Action{action::GetWindowState{std::move(q)}};
}

Result<Action> list_windows(std::string_view arguments) {
  auto filter = TRY(read_record(arguments, texts::kBadObserve, read_filter));
  if (filter.app) {
    std::string trimmed(text::trim(*filter.app));
    if (trimmed.empty() || trimmed.size() > 800 || text::char_count(trimmed) > 200 || !control_free(trimmed))
      return std::unexpected(texts::kBadFilter);
    filter.app = std::move(trimmed);
  }
  if (filter.pid && !valid_pid(*filter.pid)) return std::unexpected(texts::kBadFilter);
  return Action{action::ListWindows{std::move(filter)}};
}

Result<Action> extended_input(std::string_view tool, std::string_view arguments) {
  if (tool == "computer_drag") {
    auto a = TRY(read_record(arguments, texts::kBadInput, read_drag));
    for (double v : {a.from.x, a.from.y, a.to.x, a.to.y})
      if (!point_ok(v)) return std::unexpected(texts::kBadPoint);
    if (!valid_pid(a.pid) || a.window_id == 0) return std::unexpected(texts::kBadInput);
    return Action{action::Input{input::Drag{a.from, a.to}, uint32_t(a.pid), uint32_t(a.window_id)}};
  }
  auto a = TRY(read_record(arguments, texts::kBadInput, read_text_args));
  if (!valid_window_text(a.text)) return std::unexpected(texts::kBadText);
  if (!valid_pid(a.pid) || a.window_id == 0) return std::unexpected(texts::kBadInput);
  return Action{action::Input{input::Text{std::move(a.text)}, uint32_t(a.pid), uint32_t(a.window_id)}};
}

constexpr std::string_view kTools[] = {"computer_list_windows",
                                       "computer_get_window_state",
                                       "computer_check_permissions",
                                       "computer_click",
                                       "computer_set_value",
                                       "computer_insert_background_text",
                                       "computer_press_background_key",
                                       "computer_double_click",
                                       "computer_right_click",
                                       "computer_scroll",
                                       "computer_press_key",
                                       "computer_hotkey",
                                       "computer_drag",
                                       "computer_type_text"};

}  // namespace

bool is_computer_tool(std::string_view tool) {
  return std::find(std::begin(kTools), std::end(kTools), tool) != std::end(kTools);
}

bool valid_window_text(std::string_view s) { return !s.empty() && text::utf16_length(s) <= 4096 && text_chars(s); }

Result<Point> checked_point(double x, double y) {
  if (!point_ok(x) || !point_ok(y)) return std::unexpected(texts::kBadPoint);
  return Point{x, y};
}

Result<std::string> checked_key(std::string key) {
  if (key.empty() || key.size() > 32 ||
      !std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
    return std::unexpected(texts::kBadKey);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return key;
}

Result<input::Key> checked_chord(std::vector<std::string> entries) {
  if (entries.empty() || entries.size() > 5) return std::unexpected(texts::kBadChord);
  input::Key out;
  out.key = TRY(checked_key(std::move(entries.back())));
  entries.pop_back();
  for (auto& e : entries) {
    auto m = modifier(std::move(e));
    if (!m || std::find(out.modifiers.begin(), out.modifiers.end(), *m) != out.modifiers.end())
      return std::unexpected(texts::kBadChord);
    out.modifiers.push_back(std::move(*m));
  }
  return out;
}

Result<Action> parse_input(std::string_view tool, std::string_view arguments) {
  auto a = TRY(read_record(arguments, texts::kBadInput, read_input_args));
  auto bad = [] { return std::unexpected(std::string(texts::kBadInput)); };
  if (!valid_pid(a.pid) || a.window_id == 0) return bad();
  WindowInput in;
  if (a.x && a.y) {
    if (a.direction) {
      if (tool != "computer_scroll" || a.key || a.keys) return bad();
      uint64_t amount = a.amount.value_or(3);
      if (amount < 1 || amount > 20) return bad();
      auto p = TRY(checked_point(*a.x, *a.y));
      in = input::Scroll{p.x, p.y, uint8_t(amount), *a.direction};
    } else {
      if (a.amount || a.key || a.keys) return bad();
      if (tool != "computer_click" && tool != "computer_right_click" && tool != "computer_double_click") return bad();
      auto p = TRY(checked_point(*a.x, *a.y));
      in = input::Click{p.x, p.y, uint8_t(tool == "computer_double_click" ? 2 : 1), tool == "computer_right_click"};
    }
  } else if (tool == "computer_hotkey") {
    if (a.x || a.y || a.direction || a.amount || a.key || !a.keys || a.keys->size() < 2 || a.keys->size() > 5)
      return bad();
    in = TRY(checked_chord(std::move(*a.keys)));
  } else if (tool == "computer_press_key") {
    if (a.x || a.y || a.direction || a.amount || a.keys || !a.key) return bad();
    in = input::Key{TRY(checked_key(std::move(*a.key))), {}};
  } else {
    return bad();
  }
  return Action{action::Input{std::move(in), uint32_t(a.pid), uint32_t(a.window_id)}};
}

std::optional<Result<Action>> parse(std::string_view tool, std::string_view arguments) {
  if (!is_computer_tool(tool)) return std::nullopt;
  if (tool == "computer_list_windows") return list_windows(arguments);
  if (tool == "computer_get_window_state") return window_state(arguments);
  if (tool == "computer_check_permissions") {
    auto prompt = read_record(arguments, texts::kBadObserve, read_access);
    if (!prompt) return std::unexpected(prompt.error());
    if (*prompt) return std::unexpected(texts::kNoPrompt);
    return Action{action::CheckPermissions{}};
  }
  if (tool == "computer_click") {
    auto v = read_text(arguments);
    if (!v || (v->is_object() && v->contains("element_token"))) return element_route(tool, arguments);
    return parse_input(tool, arguments);
  }
  if (tool == "computer_set_value" || tool == "computer_insert_background_text" ||
      tool == "computer_press_background_key")
    return element_route(tool, arguments);
  if (tool == "computer_drag" || tool == "computer_type_text") return extended_input(tool, arguments);
  return parse_input(tool, arguments);
}

}  // namespace tovira_app_server::computer
