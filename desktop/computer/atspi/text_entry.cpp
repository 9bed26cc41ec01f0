// Text entry into the one focused plain text field of a window, over EditableText, with
// every reading checked twice before the write and the result read back.
#include <unordered_set>

#include "desktop/computer/atspi/elements.hpp"
#include "desktop/computer/atspi/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::computer::accessibility::elements {

using tovira::platform::fail;
namespace text = tovira::platform::text;

namespace {

// Mask and wanted value differ only in 0x40, which is kDefunct: the other bits must be set and
// that one clear.
constexpr uint32_t kFocusedMask = 0x430011C0;
constexpr uint32_t kFocusedField = 0x43001180;
// Again differs from its value only by kDefunct. It leaves out 0x80; recheck tests kEditableBit on
// its own.
constexpr uint32_t kRecheckMask = 0x43001140;
constexpr uint32_t kRecheck = 0x43001100;
constexpr std::size_t kMaxObjects = 250;
constexpr int kMaxDepth = 30;

bool has(const std::vector<std::string>& list, const char* name) {
  for (const auto& s : list)
    if (s == name) return true;
  return false;
}

// The one focused plain text field under the window, or nothing.
std::optional<Node> focused_field(const dbus::Bus& bus, const Node& window, Deadline deadline) {
  std::vector<std::pair<Node, int>> stack{{window, 0}};
  std::unordered_set<std::string> visited;
  std::optional<Node> candidate;
  while (!stack.empty()) {
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    if (node.bus != window.bus || node.path == kNullPath) continue;
    // The path alone identifies an object because the bus was compared above. This also ends
    // cycles in the tree.
    if (!visited.insert(node.path).second) continue;
    // Gives up even when a candidate is already in hand, since the unsearched rest could hold a
    // second one.
    if (visited.size() > kMaxObjects || depth > kMaxDepth || passed(deadline)) return std::nullopt;
    if (!dbus::valid_path(node.path)) return std::nullopt;
    auto st = states(bus, node);
    if (!st) return std::nullopt;
    if (!st->empty && (st->word & kDefunct)) continue;
    auto r = role(bus, node);
    if (!r) return std::nullopt;
    // Skips the object with its whole subtree; the window itself, at depth 0, is exempt.
    if (depth >= 1 && sealed(*r)) continue;
    // A hidden object's subtree cannot hold the focused field (the field must be showing
    // and visible), so it is passed over rather than counted: an editor's closed menus alone
    // would otherwise use up the search.
    if (depth >= 1 && (st->empty || (st->word & (kShowing | kVisible)) != (kShowing | kVisible))) continue;
    if (!st->empty && (st->word & kFocusedMask) == kFocusedField) {
      auto names = interfaces(bus, node);
      // A second focused field, or one lacking either interface, ends the search with nothing
      // rather than a choice.
      if (!has(names, kText) || !has(names, kEditable) || candidate) return std::nullopt;
      candidate = node;
    }
    auto kids = children(bus, node, kMaxObjects + 1);
    if (!kids || stack.size() + kids->size() > kMaxObjects) return std::nullopt;
    // Pushed in reverse so that the stack yields the children in their reported order.
    for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.emplace_back(std::move(*it), depth + 1);
  }
  return candidate;
}

// Character offsets with the end exclusive; equal values stand for a bare caret.
struct Selection {
  int32_t start = 0;
  int32_t end = 0;
  bool operator==(const Selection&) const = default;
};

Result<Selection> selection(const dbus::Bus& bus, const Node& node) {
  auto reply = bus.call(node.bus, node.path, kText, "GetNSelections");
  if (!reply) return fail(texts::kNoFocus);
  auto count = reply->i32();
  if (!count) return fail(texts::kNoFocus);
  // Without a selection the caret becomes an empty one, so type_text handles inserting and
  // replacing alike.
  if (*count == 0) {
    auto caret = int_property(bus, node, kText, "CaretOffset");
    if (!caret) return fail(texts::kNoFocus);
    return Selection{*caret, *caret};
  }
  if (*count == 1) {
    auto sel = bus.call(node.bus, node.path, kText, "GetSelection", {int32_t{0}});
    if (!sel) return fail(texts::kNoFocus);
    // Each read takes the next value of the reply, so start must be read before end.
    auto start = sel->i32();
    auto end = sel->i32();
    if (!start || !end) return fail(texts::kNoFocus);
    return Selection{*start, *end};
  }
  return fail(texts::kManySelections);
}

}  // namespace

std::optional<std::size_t> char_offset(std::string_view s, int64_t n) {
  if (n < 0) return std::nullopt;
  int64_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes do not start a character. In "aéb" (four bytes) offset 2 skips the second
    // byte of "é" and yields byte 3.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return i;
    ++seen;
  }
  // The offset just past the last character is valid, as for a caret at the end; anything larger
  // gives nothing.
  if (seen == n) return s.size();
  return std::nullopt;
}

Result<Json> type_text(uint32_t parent_pid, uint32_t pid, uint32_t window_id, const std::string& request,
                       WindowSystem& windows) {
  auto scope = TRY(Scope::open(parent_pid, pid, window_id, windows));
  // One limit shared by resolve, the field search and each recheck; it starts only after the scope
  // is open.
  Deadline deadline = Clock::now() + std::chrono::seconds(4);
  Node window = TRY(scope.resolve(deadline));
  // Comes before the field search, which looks for an object that has the focus.
  if (!windows.activate_for_text(pid, window_id)) return fail(texts::kNotForeground);
  const dbus::Bus& bus = scope.connection();
  auto field = focused_field(bus, window, deadline);
  if (!field) return fail(texts::kNoFocus);
  const Node& node = *field;
  auto names = interfaces(bus, node);
  if (!has(names, kText) || !has(names, kEditable)) return fail(texts::kNoFocus);
  auto old_text = full_text(bus, node, names);
  if (!old_text) return fail(texts::kNoFocus);
  Selection sel = TRY(selection(bus, node));
  auto end_byte = char_offset(*old_text, sel.end);
  auto start_byte = char_offset(*old_text, sel.start);
  if (!end_byte || !start_byte || *start_byte > *end_byte) return fail(texts::kNoFocus);
  // What must remain once the selection is deleted. For "hello" with 1 to 3 selected and "X"
  // typed, kept is "hlo" and new_text "hXlo".
  std::string kept = old_text->substr(0, *start_byte) + old_text->substr(*end_byte);
  std::string new_text = old_text->substr(0, *start_byte) + request + old_text->substr(*end_byte);
  // Counted in characters and checked before any write, so a refusal leaves the field as it was.
  if (text::char_count(new_text) > 8192) return fail(texts::kTooLongAfterEdit);

  // Run before the first write, between deleting and inserting, and before moving the caret, since
  // window, focus or field may change between calls.
  auto recheck = [&]() {
    if (passed(deadline) || !scope.matches(window) || !windows.window_has_focus(window_id) ||
        !is_descendant(bus, window, node, deadline))
      return false;
    auto r = role(bus, node);
    if (!r || sealed(*r)) return false;
    auto st = states(bus, node);
    return st && !st->empty && (st->word & kRecheckMask) == kRecheck && (st->word & kEditableBit);
  };
  auto st = states(bus, node);
  if (!st) return fail(texts::kNoFocus);
  // The offsets were computed from the first reading; if selection or text has changed since, they
  // would cut in the wrong place.
  if (TRY(selection(bus, node)) != sel) return fail(texts::kNoFocus);
  auto again = full_text(bus, node, names);
  if (!again || *again != *old_text || !recheck()) return fail(texts::kNoFocus);

  // A missing reply counts as failure, though the edit may have happened; hence kPartial from here
  // on.
  auto confirmed = [](std::optional<dbus::Reply> reply) { return reply && reply->boolean().value_or(false); };
  // A single-line field is replaced in one call, which avoids a state with the selection gone and
  // nothing inserted.
  if (sel.start < sel.end && !st->empty && (st->word & kSingleLineBit)) {
    if (!confirmed(bus.call(node.bus, node.path, kEditable, "SetTextContents", {new_text})))
      return fail(texts::kPartial);
  } else {
    if (sel.start < sel.end) {
      if (!confirmed(bus.call(node.bus, node.path, kEditable, "DeleteText", {sel.start, sel.end})))
        return fail(texts::kPartial);
      auto left = full_text(bus, node, names);
      // Inserts only if the deletion left exactly the expected text.
      if (!left || *left != kept || !recheck()) return fail(texts::kPartial);
    }
    // Counted in bytes, whereas sel.start and the caret offset count characters.
    int32_t length = static_cast<int32_t>(request.size());
    if (!confirmed(bus.call(node.bus, node.path, kEditable, "InsertText", {sel.start, request, length})))
      return fail(texts::kPartial);
  }
  auto back = full_text(bus, node, names);
  if (!back || *back != new_text) return fail(texts::kPartial);
  // A caret that cannot be moved does not fail the call, because the text is already confirmed.
  bool caret = false;
  if (recheck()) {
    // Typing "né" at 1 gives 3: two characters, although three bytes.
    int32_t offset = sel.start + static_cast<int32_t>(text::char_count(request));
    auto reply = bus.call(node.bus, node.path, kText, "SetCaretOffset", {offset});
    caret = reply && reply->boolean().value_or(false);
  }
  // Reached only after the text read back equal, so verified is constant; caret_verified carries
  // the answer to SetCaretOffset.
  return Json{{"pid", pid},       {"window_id", window_id},  {"dispatched", true},
              {"verified", true}, {"caret_verified", caret}, {"message", texts::kTyped}};
}

}  // namespace tovira_desktop::computer::accessibility::elements
