// The accessibility scope of one request: the accessibility bus, the X11 identity of the
// named window, and the one AT-SPI window object of the same process that stands for it.
// X11 itself is reached through `WindowSystem`, which the worker entry supplies; everything
// here is bounded by the bus's per-call limit and the caller's deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/computer/atspi/dbus.hpp"
#include "desktop/computer/atspi/records.hpp"

namespace tovira_desktop::computer::accessibility {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline bool passed(Deadline deadline) { return Clock::now() >= deadline; }

inline constexpr uint32_t kDefunct = 1u << 6;
inline constexpr uint32_t kShowing = 1u << 25;
inline constexpr uint32_t kVisible = 1u << 30;
inline constexpr int kBusCallMs = 250;
inline constexpr int kSessionCallMs = 1000;

// What the accessibility side needs of the X11 display, for one window of one process.
// The worker entry implements it over its X11 connection; each call reads afresh.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Connects and checks that the window is one of the listed top-level windows; the failure
  // is the X11 side's own message ("目标窗口已变化或不可见，请重新列出 X11 窗口" when the
  // window is not listed).
  virtual Result<void> open(uint32_t pid, uint32_t window_id) = 0;
  // The application name of `pid` when it belongs to `uid`.
  virtual std::optional<std::string> app_name(uint32_t pid, uint32_t uid) = 0;
  // The window's current target: owned by `pid`, viewable, titled; the title already cleaned
  // and cut the way window listings show it.
  virtual std::optional<Target> identity(uint32_t pid, uint32_t window_id) = 0;
  // Brings the window forward for typing; false when it did not take the focus.
  virtual bool activate_for_text(uint32_t pid, uint32_t window_id) = 0;
  // Whether the X11 input focus is in the window.
  virtual bool window_has_focus(uint32_t window_id) = 0;
};

// Cleans an application-supplied text for the model: at most 512 characters, control
// characters dropped except tab and line feed.
std::string clipped(std::string_view text);
// Cleans a title the way X11 titles are cleaned before either side is compared: at most
// `n` characters, every control character dropped.
std::string printable_prefix(std::string_view text, std::size_t n);

// The accessibility bus, or the message.
Result<dbus::Bus> bus();
// Joins the bus at `address` (what the bus lookup answered); refuses non-local transports.
Result<dbus::Bus> join(const std::string& address);

std::optional<uint32_t> bus_pid(const dbus::Bus& bus, std::string_view name);
std::vector<std::string> interfaces(const dbus::Bus& bus, const Node& node);
std::optional<std::array<int32_t, 4>> extents(const dbus::Bus& bus, const Node& node);
// The first state word; nothing when the call fails; 0 with `empty` set for an empty set.
struct States {
  bool empty = true;
  uint32_t word = 0;
};
std::optional<States> states(const dbus::Bus& bus, const Node& node);
std::optional<uint32_t> role(const dbus::Bus& bus, const Node& node);
std::optional<std::string> role_name(const dbus::Bus& bus, const Node& node);
std::optional<std::string> string_property(const dbus::Bus& bus, const Node& node, const char* interface,
                                           const char* name);
std::optional<int32_t> int_property(const dbus::Bus& bus, const Node& node, const char* interface, const char* name);
std::optional<std::vector<Node>> children(const dbus::Bus& bus, const Node& node, std::size_t max);
bool matches_target(const dbus::Bus& bus, const Node& node, const Target& target);

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditable = "org.a11y.atspi.EditableText";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";

class Scope {
 public:
  static Result<Scope> open(uint32_t parent_pid, uint32_t pid, uint32_t window_id, WindowSystem& windows);
  Result<Node> resolve(Deadline deadline) const;
  bool matches(const Node& window) const;

  const dbus::Bus& connection() const { return *bus_; }
  const Target& target() const { return target_; }
  std::string bus_id() const { return bus_->server_id(); }
  uint32_t pid() const { return pid_; }
  uint32_t window_id() const { return window_id_; }
  WindowSystem& windows() const { return *windows_; }

 private:
  WindowSystem* windows_ = nullptr;
  std::string app_name_;
  Target target_;
  std::shared_ptr<dbus::Bus> bus_;
  uint32_t window_id_ = 0;
  uint32_t pid_ = 0;
  uint32_t uid_ = 0;
};

}  // namespace tovira_desktop::computer::accessibility
