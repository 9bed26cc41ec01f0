// The global stop chord Ctrl+Alt+Shift+Escape as an X11 key grab on the root window.
// Kept apart from everything else: the X11 headers define macros that clash with our names.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tovira_desktop::stop_chord {

struct GrabError {
  bool taken = false;  // another program holds the chord
  std::string message;
};

// GTK thread only; on_press runs on the GTK thread for every press (never on release).
std::expected<void, GrabError> grab(std::function<void()> on_press);
// Releases the grab; an error text when the X server refused.
std::optional<std::string> ungrab();

}  // namespace tovira_desktop::stop_chord
