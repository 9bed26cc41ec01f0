// The X11 side that the accessibility worker is given, for these tests: an Xlib reading of
// the window list, owner, title and frame, the window's activation and the input focus. It
// answers as the worker entry's own X11 layer does (the owner from _NET_WM_PID here).
#pragma once

#include "desktop/computer/atspi/scope.hpp"

namespace tovira::testing {

class XlibWindows : public tovira_desktop::computer::accessibility::WindowSystem {
 public:
  XlibWindows();
  ~XlibWindows() override;
  tovira::platform::Result<void> open(uint32_t pid, uint32_t window_id) override;
  std::optional<std::string> app_name(uint32_t pid, uint32_t uid) override;
  std::optional<tovira_desktop::computer::accessibility::Target> identity(uint32_t pid, uint32_t window_id) override;
  bool activate_for_text(uint32_t pid, uint32_t window_id) override;
  bool window_has_focus(uint32_t window_id) override;

  // The managed top-level windows of `pid` that have a title.
  std::vector<uint32_t> windows_of(uint32_t pid);

 private:
  void* display_ = nullptr;
};

}  // namespace tovira::testing
