// Pointer and keyboard input through XTEST into one window of one process, refused whenever
// the window is not exactly where and what the caller last saw: the frame, the focus, the
// hit test and the pointer are checked around every step, and a button or key that was
// pressed is always released by the same call.
#pragma once

#include "agent_server/computer/computer.hpp"
#include "desktop/computer/x11.hpp"
#include "platform/async/cancel.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::computer::input {

// Whether the input focus is in `window` (or one of its children) of process `pid`.
bool window_has_focus(xcb_connection_t* c, xcb_window_t root, uint32_t pid, xcb_window_t window);
// Brings the window forward through the window manager, for typing into it.
tovira::platform::Result<void> activate_for_text(xcb_connection_t* c, xcb_window_t root, uint32_t pid,
                                                 xcb_window_t window);

tovira::platform::Result<Json> apply(uint32_t pid, uint32_t window,
                                     const tovira_app_server::computer::WindowInput& input,
                                     tovira::platform::async::CancellationToken token);

}  // namespace tovira_desktop::computer::input
