#include "desktop/host/channels.hpp"

namespace tovira_desktop::channels {

namespace rt = tovira_app_server::runtime;

rt::EventSink channel_events(DesktopHost& host) {
  shell::Shell* shell = host.shell;
  return [shell](const tovira_app_server::timeline::Notice& notice) {
    if (!shell) return;
    shell::Shell::run_on_main([shell, payload = notice.json()] {
      for (auto& window : shell->windows()) window.emit("tovira://agent-event", payload);
    });
  };
}

tovira::platform::async::Task<void> run_channels(DesktopHost& host) {
  co_await rt::ChannelSide::run_desktop_channels(host.runtime, channel_events(host));
}

}  // namespace tovira_desktop::channels
