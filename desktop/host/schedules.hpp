// The desktop side of scheduled tasks: the poller that starts due tasks, one run started by
// the poller or the page, and the native notification of a finished run.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "desktop/host/host.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::schedules {

// The model settings a new task session takes, from the effective configuration.
Json run_model(const Json& effective);
// Title and body of the notification for a "schedule/completed" record. The body is
// escaped: notification servers read it as markup.
std::pair<std::string, std::string> notification(const Json& params, bool chinese);

// Starts one run; the session id, or the message the run failed with.
tovira::platform::async::Task<tovira::platform::Result<std::string>> run_scheduled(DesktopHost& host, std::string id,
                                                                                   bool due_only);
// Checks 8 s after start and then every 30 s after each pass; ends when the host quits.
tovira::platform::async::Task<void> poll_schedules(DesktopHost& host);

}  // namespace tovira_desktop::schedules
