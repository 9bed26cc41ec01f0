// The desktop side of the chat channels: the channel runner started at start-up, and the
// event sink through which the turns of chat messages reach the page live.
#pragma once

#include "desktop/host/host.hpp"
#include "platform/async/task.hpp"

namespace tovira_desktop::channels {

// Every notification of a channel turn, as the event "tovira://agent-event" to every window;
// failures are ignored.
tovira_app_server::runtime::EventSink channel_events(DesktopHost& host);

// Drives the channel supervisors until the runtime's channel store is stopped (on exit);
// ends at once without a channel store.
tovira::platform::async::Task<void> run_channels(DesktopHost& host);

}  // namespace tovira_desktop::channels
