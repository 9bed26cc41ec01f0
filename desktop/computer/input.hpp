// Pointer and keyboard input through XTEST into one window of one process, refused whenever
// the window is not exactly where and what the caller last saw: the frame, the focus, the
// hit test and the pointer are checked around every step, and a button or key that was
// pressed is always released by the same call.
#pragma once

#include "agent_server/computer/computer.hpp"
#include "desktop/computer/x11.hpp"
#include "platform/async/cancel.hpp"

namespace tovira_desktop::computer::input {

Outcome<Json> apply(uint32_t pid, uint32_t window, const tovira_app_server::computer::WindowInput& input,
                    tovira::platform::async::CancellationToken token);

}  // namespace tovira_desktop::computer::input
