// The main window's remembered size (window-size.json, written once per burst of resizes)
// and the preview layout that widens the window while the page shows its preview pane.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/host/host.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::window_layout {

struct WindowSize {
  double width = 0;
  double height = 0;
};

// Reads a saved size: an object with numeric `width` and `height`, both positive and finite.
std::optional<WindowSize> parse_size(std::string_view text);
// {"width":W,"height":H} with both numbers in floating-point form.
std::string size_json(const WindowSize& size);
// The size of a window that has none saved yet, from its monitor's work area (logical
// pixels) and its decoration: most of the screen, within a comfortable range, never larger
// than the work area.
WindowSize first_size(int area_width, int area_height, int decoration_width, int decoration_height);
// x clamped so that a window of `outer` width lies inside [left, left + width).
int fit_x(int x, int left, int width, int outer);

class PreviewLayout {
 public:
  std::optional<double> normal_width() const;
  tovira::platform::Result<void> set_open(const shell::Window& window, bool open);

 private:
  struct Widened {
    bool position_saved = false;
    int saved_x = 0;
    double normal_width = 0;
    int area_left = 0;
  };
  mutable std::mutex mutex_;
  std::optional<Widened> widened_;
};

class WindowSizeStore {
 public:
  explicit WindowSizeStore(Path path) : path_(std::move(path)) {}
  tovira::platform::Result<void> restore(const shell::Window& window) const;
  // A resize of the main window (physical pixels); schedules the write 250 ms later.
  void resized(const shell::Window& window, int width, int height, const PreviewLayout& preview);
  // Writes the pending size now; failures go to standard error and leave it pending.
  void flush();
  const Path& path() const { return path_; }

 private:
  Path path_;
  std::mutex mutex_;
  std::optional<WindowSize> pending_;
  unsigned timer_ = 0;
};

}  // namespace tovira_desktop::window_layout
