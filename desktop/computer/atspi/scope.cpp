/*
 * Pairs an X11 window with the one AT-SPI object that stands for it, and supplies the small bus
 * readers this takes. A reader answers a failed call with an empty value and leaves the message to
 * its caller. Scope::open checks process and window and freezes the window's title, frame and
 * application name; resolve then searches the applications of that pid for an object fitting the
 * frozen target. Scope::matches repeats the comparison later, so a caller can run it just before
 * acting. Resolve never guesses: a second match, an unreadable branch or a spent budget is an
 * error.
 */
#include "desktop/computer/atspi/scope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop/computer/atspi/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::computer::accessibility {

using tovira::platform::fail;
namespace text = tovira::platform::text;

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr std::size_t kMaxApplications = 512;
// Counts objects over one whole resolve, shared by all connections of the pid, not per
// application.
constexpr std::size_t kMaxExamined = 128;

// Covers 0x80 to 0x9f too. Those take two bytes in UTF-8, which is why filtered decodes two-byte
// sequences: 0xC2 0x85 gives (2 << 6) | 5 = 0x85 and is dropped.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Keeps up to `n` characters for which `keep` holds, dropping the others. Invalid UTF-8
// never reaches here (D-Bus strings are valid UTF-8); a stray byte is kept as itself.
template <typename Keep>
std::string filtered(std::string_view s, std::size_t n, Keep keep) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < s.size() && kept < n) {
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    // Shortens a sequence cut off by the end of the text; the two-byte decoding below would
    // otherwise read past it.
    if (i + len > s.size()) len = s.size() - i;
    char32_t cp = b0;
    if (len == 2)
      cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    else if (len > 2)
      cp = 0x800;  // past the control ranges
    if (keep(cp)) {
      out.append(s.substr(i, len));
      // Only kept characters use up `n`, and they are characters, not bytes: 512 of them may fill
      // 2048 bytes.
      ++kept;
    }
    i += len;
  }
  return out;
}

bool unique_name(std::string_view name) { return !name.empty() && name[0] == ':' && dbus::valid_bus_name(name); }

// The name a window object answers to: its own, or, when it has none, its application's, the
// name toolkits give an untitled window's X11 title.
std::string window_name(const dbus::Bus& bus, const Node& node) {
  std::string name = string_property(bus, node, kAccessible, "Name").value_or("");
  // A name of nothing but blanks counts as none, as does a failed read.
  if (!text::trim(name).empty()) return name;
  return string_property(bus, Node{node.bus, kRootPath}, kAccessible, "Name").value_or("");
}

}  // namespace

std::string clipped(std::string_view s) {
  return filtered(s, 512, [](char32_t c) { return c == '\t' || c == '\n' || !is_control(c); });
}

std::string printable_prefix(std::string_view s, std::size_t n) {
  return filtered(s, n, [](char32_t c) { return !is_control(c); });
}

Result<dbus::Bus> join(const std::string& address) {
  auto local = dbus::unix_only(address);
  if (!local) return fail(texts::kNoBus);
  // Refused before Bus::open, so no connection to a remote address is attempted.
  if (!*local) return fail(texts::kRemoteBus);
  auto bus = dbus::Bus::open(address, kBusCallMs);
  if (!bus) return fail(texts::kNoBus);
  return std::move(*bus);
}

Result<dbus::Bus> bus() {
  std::string address;
  {
    // The session bus serves only to look up the address. The block ends its connection before the
    // accessibility bus is joined, so the address is copied out.
    auto session = dbus::Bus::session(kSessionCallMs);
    if (!session) return fail(texts::kNoBus);
    auto reply = session->call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    if (!reply) return fail(texts::kNoBus);
    auto text = reply->str();
    if (!text) return fail(texts::kNoBus);
    address = *text;
  }
  return join(address);
}

std::optional<uint32_t> bus_pid(const dbus::Bus& bus, std::string_view name) {
  // Only unique names are looked up: a well-known name can pass to another process between two
  // calls, and the pid would then say nothing about later ones.
  if (!unique_name(name)) return std::nullopt;
  auto reply = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", {std::string(name)});
  if (!reply) return std::nullopt;
  return reply->u32();
}

std::vector<std::string> interfaces(const dbus::Bus& bus, const Node& node) {
  auto reply = bus.call(node.bus, node.path, kAccessible, "GetInterfaces");
  if (!reply) return {};
  // A failure looks like an object without interfaces, so a caller testing for one simply finds it
  // absent.
  return reply->strs(64).value_or(std::vector<std::string>{});
}

std::optional<std::array<int32_t, 4>> extents(const dbus::Bus& bus, const Node& node) {
  auto reply = bus.call(node.bus, node.path, kComponent, "GetExtents", {uint32_t{0}});
  if (!reply) return std::nullopt;
  // (iiii) arrives as one struct.
  auto values = reply->i32_struct(4);
  if (!values) return std::nullopt;
  return std::array<int32_t, 4>{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
}

std::optional<States> states(const dbus::Bus& bus, const Node& node) {
  auto reply = bus.call(node.bus, node.path, kAccessible, "GetState");
  if (!reply) return std::nullopt;
  auto words = reply->u32s(8);
  if (!words) return std::nullopt;
  if (words->empty()) return States{};
  // The first word holds bits 0 to 31, enough for kDefunct, kShowing and kVisible.
  return States{false, words->front()};
}

std::optional<uint32_t> role(const dbus::Bus& bus, const Node& node) {
  auto reply = bus.call(node.bus, node.path, kAccessible, "GetRole");
  if (!reply) return std::nullopt;
  return reply->u32();
}

std::optional<std::string> role_name(const dbus::Bus& bus, const Node& node) {
  auto reply = bus.call(node.bus, node.path, kAccessible, "GetRoleName");
  if (!reply) return std::nullopt;
  return reply->str();
}

std::optional<std::string> string_property(const dbus::Bus& bus, const Node& node, const char* interface,
                                           const char* name) {
  auto reply = bus.property(node.bus, node.path, interface, name);
  if (!reply) return std::nullopt;
  return reply->str();
}

std::optional<int32_t> int_property(const dbus::Bus& bus, const Node& node, const char* interface, const char* name) {
  auto reply = bus.property(node.bus, node.path, interface, name);
  if (!reply) return std::nullopt;
  return reply->i32();
}

std::optional<std::vector<Node>> children(const dbus::Bus& bus, const Node& node, std::size_t max) {
  auto reply = bus.call(node.bus, node.path, kAccessible, "GetChildren");
  // Nothing means the reading failed, an empty list means no children. Resolve depends on the
  // difference: the first ends the search, the second only that branch.
  if (!reply) return std::nullopt;
  auto list = reply->objects(max);
  if (!list) return std::nullopt;
  std::vector<Node> out;
  out.reserve(list->size());
  for (auto& [name, path] : *list) out.push_back(Node{std::move(name), std::move(path)});
  return out;
}

bool matches_target(const dbus::Bus& bus, const Node& node, const Target& target) {
  // Both strings come from another process's reply, so they are checked before being used in a
  // call.
  if (!dbus::valid_bus_name(node.bus) || !dbus::valid_path(node.path)) return false;
  auto name = role_name(bus, node);
  if (!name || (*name != "frame" && *name != "alert" && *name != "dialog" && *name != "window")) return false;
  auto st = states(bus, node);
  if (!st || st->empty || !(st->word & kShowing) || (st->word & kDefunct)) return false;
  // Cleaned and cut as the X11 title was, so a long or control-laden name compares alike.
  std::string title = printable_prefix(window_name(bus, node), 256);
  // Trimming both sides absorbs a space left at the end by the cut; beyond that the titles must be
  // equal.
  if (text::trim(title) != text::trim(target.title)) return false;
  auto box = extents(bus, node);
  if (!box || (*box)[2] <= 0 || (*box)[3] <= 0) return false;
  // The 64-bit parameters keep the subtraction of two extreme int32 values from overflowing.
  auto near = [](int64_t a, int64_t b, int64_t limit) { return std::llabs(a - b) <= limit; };
  // With a target frame of (100, 100, 800, 600), a box of (110, 130, 790, 640) differs by 10, 30,
  // 10 and 40 and passes; y = 133 would be 33 off and fail.
  return near((*box)[0], target.frame[0], 24) && near((*box)[1], target.frame[1], 32) &&
         near((*box)[2], target.frame[2], 48) && near((*box)[3], target.frame[3], 64);
}

Result<Scope> Scope::open(uint32_t parent_pid, uint32_t pid, uint32_t window_id, WindowSystem& windows) {
  // Neither the parent process nor this worker itself may be the target.
  if (pid == parent_pid || parent_pid == 0 || pid == 0 || window_id == 0 || pid == static_cast<uint32_t>(::getpid()))
    return fail(texts::kBadArguments);
  struct stat self {};
  // The owner of this directory is the user the worker runs as; app_name needs it to turn down
  // other users' processes.
  if (::stat("/proc/self", &self) != 0) return fail(texts::kNoUser);
  // The process before its window, as a capture checks them: a closed application is named
  // as gone whether or not its window has left the window manager's list yet.
  auto app = windows.app_name(pid, self.st_uid);
  if (!app) return fail(texts::kForeignProcess);
  TRY(windows.open(pid, window_id));
  Scope scope;
  // Borrowed, not owned: the WindowSystem must outlive the scope and its copies.
  scope.windows_ = &windows;
  scope.uid_ = self.st_uid;
  scope.pid_ = pid;
  scope.window_id_ = window_id;
  scope.app_name_ = *app;
  auto target = windows.identity(pid, window_id);
  if (!target) return fail(texts::kWindowChanged);
  scope.target_ = *target;
  // Joined last, so a bad pid or window is reported before the bus is contacted. Copies of the
  // scope share this connection.
  scope.bus_ = std::make_shared<dbus::Bus>(TRY(bus()));
  return scope;
}

Result<Node> Scope::resolve(Deadline deadline) const {
  const dbus::Bus& bus = *bus_;
  auto apps = children(bus, Node{kRegistry, kRootPath}, kMaxApplications);
  if (!apps) return fail(texts::kAmbiguous);
  // Kept outside the application loop, since one process may hold several connections and the
  // match must be unique across them.
  std::optional<Node> candidate;
  std::size_t examined = 0;
  for (const Node& app : *apps) {
    if (passed(deadline)) return fail(texts::kAmbiguous);
    auto owner = bus_pid(bus, app.bus);
    if (!owner || *owner != pid_) continue;
    if (!dbus::valid_path(app.path)) continue;
    auto top = children(bus, app, kMaxExamined + 1);
    // Skipping the application instead could hide a second match and make the first look unique.
    if (!top) return fail(texts::kAmbiguous);
    std::vector<std::pair<Node, int>> stack;
    for (Node& n : *top) stack.emplace_back(std::move(n), 1);
    while (!stack.empty()) {
      auto [node, depth] = std::move(stack.back());
      stack.pop_back();
      if (examined >= kMaxExamined) return fail(texts::kAmbiguous);
      ++examined;
      if (passed(deadline)) return fail(texts::kAmbiguous);
      // An object on another connection may belong to another process. It has still used up one of
      // the examined places.
      if (node.bus != app.bus || node.path == kNullPath) continue;
      if (matches_target(bus, node, target_)) {
        // Nothing removes duplicates here, so an object listed twice also counts as two matches.
        if (candidate) return fail(texts::kAmbiguous);
        candidate = node;
        continue;
      }
      // Looks at an application's children (depth 1) and grandchildren (depth 2), no deeper; a
      // match itself is not descended into.
      if (depth < 2) {
        if (!dbus::valid_path(node.path)) continue;
        auto below = children(bus, node, kMaxExamined + 1);
        if (!below) return fail(texts::kAmbiguous);
        if (stack.size() + below->size() > kMaxExamined) return fail(texts::kAmbiguous);
        for (Node& n : *below) stack.emplace_back(std::move(n), depth + 1);
      }
    }
  }
  if (!candidate) return fail(texts::kAmbiguous);
  return *candidate;
}

bool Scope::matches(const Node& window) const {
  auto now = windows_->identity(pid_, window_id_);
  // Exact, unlike matches_target: a window moved by a single pixel since open no longer matches.
  if (!now || *now != target_) return false;
  auto app = windows_->app_name(pid_, uid_);
  // Notices a pid that has meanwhile passed to a program of another name.
  if (!app || *app != app_name_) return false;
  auto owner = bus_pid(*bus_, window.bus);
  if (!owner || *owner != pid_) return false;
  return matches_target(*bus_, window, target_);
}

}  // namespace tovira_desktop::computer::accessibility
