// The computer-use overlay: a small always-on-top window that follows the window computer
// use acts on, says which application it is and whether the agent controls, observes or is
// paused, and offers pause, resume and stop. A task on the host's asynchronous runtime polls
// the runtime's status every 250 ms and decides what to show; the window work runs on the
// GTK thread. The overlay page may call only its own two commands, and only from the
// overlay window showing the overlay page.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/computer/computer.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop {
struct DesktopHost;
}

namespace tovira_desktop::computer_overlay {

using Json = tovira::platform::json::Json;
using WindowFrame = tovira_app_server::computer::WindowFrame;

inline constexpr std::string_view kLabel = "computer-overlay";
inline constexpr std::string_view kPage = "overlay.html";
inline constexpr std::string_view kTitle = "Tovira Desktop Control";
inline constexpr std::string_view kEvent = "tovira://computer-overlay";

// The activity the overlay follows.
struct Target {
  std::string session_id;
  std::string turn_id;
  uint32_t pid = 0;
  uint32_t window_id = 0;
  bool operator==(const Target&) const = default;
  // From a computer-use status record: only a ready status whose active object controls or
  // observes, with well-formed ids.
  static std::optional<Target> read(const Json& status);
};

// What the overlay page shows.
struct View {
  std::string phase;  // "controlling", "observing" or "paused"
  std::string app;
  uint32_t pid = 0;
  uint32_t window = 0;
  bool english = false;
  bool operator==(const View&) const = default;
  Json to_json() const;
};

struct Presentation {
  Target target;
  View view;
  WindowFrame frame;
  // Shown for an action that has just ended (see Sighting).
  bool lingering = false;
};

// The last action computer use was seen taking on a window, and when. An action can be over
// well within one 250 ms tick (a click, a screenshot-only read), before the overlay could
// ever show; the overlay stays up for it for a moment after it was last seen, so every
// action the agent takes on the desktop is seen by the user.
struct Sighting {
  Target target;
  std::string phase;  // "controlling" or "observing"
  std::string app;
  std::chrono::steady_clock::time_point seen;
  // When the overlay window came up for it, on the window's own thread. The moment it stays
  // up for is counted from there: on a loaded machine the frame's look-up, or the window thread
  // getting to the overlay's first presentation, can take longer than the action and its
  // moment together. Until then the sighting is kept while its frame is being looked up, and
  // otherwise for at most kShowWait after it was last seen.
  std::optional<std::chrono::steady_clock::time_point> shown;
};
inline constexpr std::chrono::milliseconds kLinger{1500};
inline constexpr std::chrono::milliseconds kShowWait{10000};

namespace layout {
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
// One monitor, physical pixels.
struct Display {
  Rect monitor;
  Rect work_area;
  double scale = 1;
};
struct Placement {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Placement&) const = default;
};
// Where the overlay goes for this target window: right edges lined up, above the window or
// just inside its top edge, kept inside the work area of the monitor that shows most of it.
std::optional<Placement> placement(const WindowFrame& frame, const std::vector<Display>& displays);
}  // namespace layout

// What the overlay is showing; shared by the window work and the two commands.
struct Controls {
  std::mutex lock;
  std::optional<layout::Placement> placement;
  std::optional<View> view;
  std::optional<Sighting> sighting;
  // Bumped with every new sighting, which wakes the overlay task at once.
  tovira::platform::async::Watch<uint64_t> sightings{0};
};

// Takes note of a computer-use status (the runtime's, or a "computer/status" notification's
// params) that shows an action in progress.
void note_status(Controls& controls, const Json& status);

// The control words the overlay accepts while this view is shown (none while hidden).
bool control_allowed(const std::optional<View>& shown, std::string_view action);

// True only for the overlay page of the application's own origin.
bool trusted_overlay(std::string_view url);
// The overlay commands' window check.
tovira::platform::Result<void> verify(const shell::Window& window);

// The overlay task: runs until the host quits, the main window goes or the overlay window
// cannot be made.
tovira::platform::async::Task<void> run(DesktopHost& host);
// Destroys the overlay window if there is one. GTK thread.
void destroy(DesktopHost& host);

// The webview commands "desktop_overlay_status" and "desktop_overlay_control".
void overlay_status(DesktopHost& host, const shell::Invocation& inv, shell::Responder responder);
void overlay_control(DesktopHost& host, const shell::Invocation& inv, shell::Responder responder);

}  // namespace tovira_desktop::computer_overlay
