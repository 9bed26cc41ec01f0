/*
 * Decides which accessibility elements can be acted on and carries out one click or text
 * replacement. describe turns an element into a descriptor: its address, a fingerprint, and either
 * a click index or a hash of its text. execute later resolves the window again, follows the
 * element's parents up to it, runs describe afresh and compares the result with the stored
 * descriptor. These checks come before the one bus call that changes the application, so a stale
 * binding is refused without side effects.
 */
#include "desktop/computer/atspi/elements.hpp"

#include <algorithm>

#include "desktop/computer/atspi/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::computer::accessibility::elements {

using tovira::platform::fail;
namespace text = tovira::platform::text;

namespace {

// Of the bits in the mask, those in kUsable must be set and the remaining one, 0x40, must be
// clear. Bits outside the mask don't matter.
constexpr uint32_t kUsableMask = 0x43000140;
constexpr uint32_t kUsable = 0x43000100;
constexpr int32_t kMaxTextChars = 8192;

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The click action's index: exactly one of its (at most 12) actions is a click.
std::optional<int32_t> click_index(const dbus::Bus& bus, const Node& node, const std::vector<std::string>& interfaces) {
  if (!contains(interfaces, kAction)) return std::nullopt;
  auto count = int_property(bus, node, kAction, "NActions");
  // The count comes from the other process, so it is bounded before it drives a loop of bus calls.
  if (!count || *count < 1 || *count > 12) return std::nullopt;
  std::optional<int32_t> found;
  for (int32_t i = 0; i < *count; ++i) {
    auto reply = bus.call(node.bus, node.path, kAction, "GetName", {i});
    if (!reply) return std::nullopt;
    auto name = reply->str();
    // An unreadable name ends the search, because it could hide a second click action.
    if (!name) return std::nullopt;
    if (*name == "click" || *name == "press" || *name == "activate") {
      // Two matches are ambiguous: "focus", "press" gives 1, but "press", "activate" gives
      // nothing.
      if (found) return std::nullopt;
      found = i;
    }
  }
  return found;
}

bool valid_replacement(std::string_view t) {
  // 2048 characters of at most four UTF-8 bytes make 8192 bytes, so the cheap size test comes
  // first and spares counting very long input.
  if (t.size() > 8192 || text::char_count(t) > 2048) return false;
  for (unsigned char c : t)
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
  // U+0080..U+009F are C2 80..C2 9F in UTF-8.
  for (std::size_t i = 0; i + 1 < t.size(); ++i)
    if (static_cast<unsigned char>(t[i]) == 0xC2 && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(t[i + 1]) <= 0x9F)
      return false;
  return true;
}

}  // namespace

// describe refuses an element with one of these roles, and is_descendant refuses a path that
// passes through one.
bool sealed(uint32_t role) { return role == 0 || role == 40 || role == 67; }

Digest digest(std::string_view t) { return tovira::platform::crypto::sha256(t); }

bool supports(const std::vector<std::string>& interfaces) { return contains(interfaces, kEditable); }

// An empty field gives an empty string, while nothing means the text could not be read in full.
// Callers must keep the two apart, since an empty field can still be hashed and replaced.
std::optional<std::string> full_text(const dbus::Bus& bus, const Node& node,
                                     const std::vector<std::string>& interfaces) {
  if (!contains(interfaces, kText)) return std::nullopt;
  auto count = int_property(bus, node, kText, "CharacterCount");
  if (!count || *count < 0 || *count > kMaxTextChars) return std::nullopt;
  if (*count == 0) return std::string();
  auto reply = bus.call(node.bus, node.path, kText, "GetText", {int32_t{0}, *count});
  if (!reply) return std::nullopt;
  auto s = reply->str();
  // A mismatch means the text was cut short or changed between the two calls, so it can't serve as
  // a baseline.
  if (!s || text::char_count(*s) != static_cast<std::size_t>(*count)) return std::nullopt;
  return s;
}

std::optional<Descriptor> describe(const dbus::Bus& bus, const Node& node, const States& st,
                                   const std::vector<std::string>& interfaces,
                                   const std::optional<std::array<int32_t, 4>>& box, uint32_t role,
                                   const std::string& role_name) {
  // These tests need no bus call, so most unsuitable elements are dropped cheaply during a read.
  if (sealed(role) || st.empty || (st.word & kUsableMask) != kUsable) return std::nullopt;
  static const char* const kClickable[] = {"link", "button", "menu item", "check box", "push button", "toggle button"};
  bool clickable = std::find(std::begin(kClickable), std::end(kClickable), role_name) != std::end(kClickable);
  bool textual = role_name == "text" || role_name == "entry";
  if (!clickable && !textual) return std::nullopt;
  Descriptor d;
  d.node = node;
  if (clickable) {
    d.click = click_index(bus, node, interfaces);
    if (!d.click) return std::nullopt;
  } else {
    if (!(st.word & kEditableBit) || !supports(interfaces)) return std::nullopt;
    auto whole = full_text(bus, node, interfaces);
    if (!whole) return std::nullopt;
    d.baseline = digest(*whole);
  }
  if (!box || (*box)[2] <= 0 || (*box)[3] <= 0) return std::nullopt;
  auto name = string_property(bus, node, kAccessible, "Name");
  if (!name) return std::nullopt;
  // A missing id is hashed as empty text, so such an element still matches itself later. A missing
  // name, in contrast, rejects the element.
  std::string id = string_property(bus, node, kAccessible, "AccessibleId").value_or("");
  d.fingerprint = Fingerprint{role, *box, digest(*name), digest(id)};
  return d;
}

// Follows Parent links until the window is reached. The window itself doesn't count as its own
// descendant. Every hop must stay on the window's bus name, and the limit of 32 steps ends a cycle
// of parents even before the deadline does.
bool is_descendant(const dbus::Bus& bus, const Node& window, const Node& node, Deadline deadline) {
  Node current = node;
  for (int steps = 0;;) {
    if (current.bus != window.bus || passed(deadline)) return false;
    if (current == window) return steps > 0;
    if (!dbus::valid_path(current.path)) return false;
    auto r = role(bus, current);
    if (!r || sealed(*r)) return false;
    auto reply = bus.property(current.bus, current.path, kAccessible, "Parent");
    if (!reply) return false;
    auto parent = reply->object();
    if (!parent) return false;
    current = Node{parent->first, parent->second};
    if (++steps == 32) return false;
  }
}

Result<Json> execute(uint32_t parent_pid, const Command& command, WindowSystem& windows) {
  const auto* set = std::get_if<SetValue>(&command.operation);
  if (set && !valid_replacement(set->text)) return fail(texts::kBadReplacement);
  auto scope = TRY(Scope::open(parent_pid, command.pid, command.window_id, windows));
  Deadline deadline = Clock::now() + std::chrono::seconds(4);
  Node window = TRY(scope.resolve(deadline));
  auto binding = binding_from(command.binding);
  if (!binding) return fail(texts::kElementChanged);
  const dbus::Bus& bus = scope.connection();
  const Node& node = binding->descriptor.node;
  // The plain comparisons stand first, so the parent walk with its several calls per level runs
  // only when they hold.
  if (window != binding->root || scope.target() != binding->target || scope.bus_id() != binding->bus_id ||
      !is_descendant(bus, window, node, deadline))
    return fail(texts::kElementChanged);
  auto st = states(bus, node);
  auto r = role(bus, node);
  auto rn = role_name(bus, node);
  if (!st || !r || !rn) return fail(texts::kElementChanged);
  auto fresh = describe(bus, node, *st, interfaces(bus, node), extents(bus, node), *r, *rn);
  if (!fresh || fresh->fingerprint != binding->descriptor.fingerprint || !scope.matches(window) || passed(deadline))
    return fail(texts::kElementChanged);
  // No SetValue means a click. The index must be unchanged too: if the click action moved from 0
  // to 1, the command is refused.
  if (!set) {
    if (!binding->descriptor.click || !fresh->click || *fresh->click != *binding->descriptor.click)
      return fail(texts::kUnsupported);
    auto reply = bus.call(node.bus, node.path, kAction, "DoAction", {*fresh->click});
    // A missing reply doesn't prove that nothing happened, as the call may have been delivered
    // before its time limit ran out.
    if (!reply || !reply->boolean().value_or(false)) return fail(texts::kUnconfirmed);
    return Json{{"dispatched", true}, {"message", texts::kClickDispatched}};
  }
  if (!binding->descriptor.baseline) return fail(texts::kUnsupported);
  auto names = interfaces(bus, node);
  // The text is read once more right before writing, so an edit made since the read is not
  // overwritten.
  auto current = full_text(bus, node, names);
  if (!current) return fail(texts::kElementChanged);
  if (digest(*current) != *binding->descriptor.baseline) return fail(texts::kFieldChanged);
  if (!fresh->baseline || !supports(names) || passed(deadline)) return fail(texts::kElementChanged);
  auto reply = bus.call(node.bus, node.path, kEditable, "SetTextContents", {set->text});
  if (!reply || !reply->boolean().value_or(false)) return fail(texts::kUnconfirmed);
  auto after = full_text(bus, node, names);
  // The write was already accepted, so a failed or different read-back gives verified false and
  // not an error.
  bool verified = after && *after == set->text && scope.matches(window);
  return Json{{"dispatched", true}, {"verified", verified}};
}

}  // namespace tovira_desktop::computer::accessibility::elements
