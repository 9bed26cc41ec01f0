// Computer use as the agent server sees it: the records of one validated computer tool
// call, the host interface the desktop implements, the argument parser, the descriptions
// shown for approval, the activity record, and the tool catalog offered to the model.
// The server never touches the desktop itself; every action reaches it through the host.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_server/computer/targets.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::computer {

using Json = tovira::platform::json::Json;

enum class ScrollDirection { Up, Down, Left, Right };

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct WindowFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowFrame&) const = default;
};

namespace input {
struct Click {
  double x = 0, y = 0;
  uint8_t count = 1;
  bool right = false;
};
struct Scroll {
  double x = 0, y = 0;
  uint8_t amount = 3;
  ScrollDirection direction = ScrollDirection::Down;
};
struct Key {
  std::string key;
  std::vector<std::string> modifiers;
};
struct Drag {
  Point from, to;
};
struct Text {
  std::string text;
};
}  // namespace input
using WindowInput = std::variant<input::Click, input::Scroll, input::Key, input::Drag, input::Text>;

namespace element {
struct Click {};
struct SetValue {
  std::string value;
};
struct InsertText {
  std::string text;
};
struct Keys {
  std::string key;
  std::vector<std::string> modifiers;
};
}  // namespace element
using ElementOperation = std::variant<element::Click, element::SetValue, element::InsertText, element::Keys>;

namespace action {
struct CheckPermissions {};
struct GetWindowState {
  WindowQuery query;
};
struct Element {
  std::string element_token;
  uint32_t pid = 0;
  uint32_t window_id = 0;
  ElementOperation operation;
};
struct Input {
  WindowInput input;
  uint32_t pid = 0;
  uint32_t window_id = 0;
};
struct Filter {
  std::optional<std::string> app;
  std::optional<uint32_t> pid;
};
struct ListWindows {
  Filter filter;
};
}  // namespace action

enum class ActivityPhase { AwaitingApproval, Observing, Controlling };
const char* phase_name(ActivityPhase phase);

struct Activity {
  const char* action = "";
  std::string app;
  std::optional<uint32_t> pid;
  std::optional<uint32_t> window_id;
  ActivityPhase phase = ActivityPhase::AwaitingApproval;
  // {action, app, pid?, windowId?, phase}
  Json to_json() const;
};

struct Action {
  std::variant<action::CheckPermissions, action::GetWindowState, action::Element, action::Input, action::ListWindows>
      kind;
  // The Chinese description the user approves.
  std::string detail() const;
  // The activity record, always awaiting approval.
  Activity activity() const;
  // Window input and element actions change a window; the rest only read.
  bool acts() const;
};

// ---- Records as they cross to and from the workers -----------------------------------------

// An object (unknown keys refused) or an array in field order; absent keys take defaults.
tovira::platform::Result<WindowQuery> read_window_query(const Json& value);
// Compact, all nine keys in order, `query` null when absent.
std::string write_window_query(const WindowQuery& query);
tovira::platform::Result<InputTarget> read_input_target(const Json& value);
// Any numbers, other keys ignored; an array of four is accepted.
tovira::platform::Result<WindowFrame> read_window_frame(const Json& value);
tovira::platform::Result<Point> read_point(const Json& value);
const char* direction_name(ScrollDirection direction);  // "Up", "Down", ...

// ---- The host ---------------------------------------------------------------------------

class ComputerHost {
 public:
  virtual ~ComputerHost() = default;
  virtual tovira::platform::async::Task<tovira::platform::Result<Json>> observe(Action action) const {
    return observe_in("", std::move(action));
  }
  virtual tovira::platform::async::Task<tovira::platform::Result<Json>> observe_in(std::string session,
                                                                                   Action action) const = 0;
  virtual bool supports_elements() const = 0;
  virtual bool supports_window_input() const = 0;
  virtual bool supports_background_input() const = 0;
  virtual bool supports_tree() const = 0;
  virtual bool supports_capture() const = 0;
  virtual tovira::platform::async::Task<tovira::platform::Result<std::string>> capture(WindowQuery query) const = 0;
  virtual tovira::platform::async::Task<std::optional<WindowFrame>> window_bounds(uint32_t pid,
                                                                                  uint32_t window_id) const = 0;
};

// ---- Arguments ----------------------------------------------------------------------------

// Not a computer tool: nullopt. Otherwise the action or its failure text.
std::optional<tovira::platform::Result<Action>> parse(std::string_view tool, std::string_view arguments);
tovira::platform::Result<Action> parse_input(std::string_view tool, std::string_view arguments);
tovira::platform::Result<Point> checked_point(double x, double y);
tovira::platform::Result<std::string> checked_key(std::string key);
tovira::platform::Result<input::Key> checked_chord(std::vector<std::string> entries);
bool valid_window_text(std::string_view text);
bool is_computer_tool(std::string_view tool);

// ---- Catalog ------------------------------------------------------------------------------

std::vector<Json> definitions(bool capture, bool tree, bool elements, bool window_input, bool background_input);
Json input_definition(std::string_view name, std::string_view description, Json properties,
                      std::vector<std::string> required);
Json position();
std::filesystem::path install_dir(const std::filesystem::path& database);

}  // namespace tovira_app_server::computer
