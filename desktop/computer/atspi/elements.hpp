// Elements that can be acted on: how one is described during a read so that it can be
// recognised again, and the action on it (a click through its Action interface, or a new
// text through EditableText, read back), plus text entry into a window's focused field.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/computer/atspi/records.hpp"
#include "desktop/computer/atspi/scope.hpp"

namespace tovira_desktop::computer::accessibility::elements {

inline constexpr uint32_t kEditableBit = 1u << 7;
inline constexpr uint32_t kSingleLineBit = 1u << 26;
bool sealed(uint32_t role);

std::optional<Descriptor> describe(const dbus::Bus& bus, const Node& node, const States& states,
                                   const std::vector<std::string>& interfaces,
                                   const std::optional<std::array<int32_t, 4>>& extents, uint32_t role,
                                   const std::string& role_name);
std::optional<std::string> full_text(const dbus::Bus& bus, const Node& node,
                                     const std::vector<std::string>& interfaces);
bool supports(const std::vector<std::string>& interfaces);
bool is_descendant(const dbus::Bus& bus, const Node& window, const Node& node, Deadline deadline);
Digest digest(std::string_view text);

// Acts on the element of a command: {"dispatched", "message"} for a click,
// {"dispatched", "verified"} for a new value; a message text when refused.
Result<Json> execute(uint32_t parent_pid, const Command& command, WindowSystem& windows);

// Types `text` into the one focused plain text field of the window, at the caret or over the
// selection, and reads it back.
Result<Json> type_text(uint32_t parent_pid, uint32_t pid, uint32_t window_id, const std::string& text,
                       WindowSystem& windows);
// The byte offset of the n-th character of `text`; its length for n = the character count.
std::optional<std::size_t> char_offset(std::string_view text, int64_t n);

}  // namespace tovira_desktop::computer::accessibility::elements
