// The Linux computer-use host: it answers the capability questions and decides where each
// action runs: the permissions report here, everything that opens X11 or the accessibility
// bus in a short-lived worker of our own executable. One action or capture uses the desktop
// at a time, first come first served; window frames never wait for that gate.
#pragma once

#include <memory>
#include <mutex>

#include "agent_server/computer/computer.hpp"
#include "desktop/computer/atspi/element_snapshots.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::computer {

class Desktop final : public tovira_app_server::computer::ComputerHost {
 public:
  using Action = tovira_app_server::computer::Action;
  using WindowQuery = tovira_app_server::computer::WindowQuery;
  using WindowFrame = tovira_app_server::computer::WindowFrame;

  // Fails with the display check's message where computer use cannot work (Wayland, no
  // local X11 display).
  static tovira::platform::Result<std::shared_ptr<Desktop>> create();

  tovira::platform::async::Task<tovira::platform::Result<tovira_app_server::computer::Json>> observe_in(
      std::string session, Action action) const override;
  bool supports_elements() const override { return true; }
  bool supports_window_input() const override { return true; }
  bool supports_background_input() const override { return false; }
  bool supports_tree() const override { return true; }
  bool supports_capture() const override { return true; }
  tovira::platform::async::Task<tovira::platform::Result<std::string>> capture(WindowQuery query) const override;
  tovira::platform::async::Task<std::optional<WindowFrame>> window_bounds(uint32_t pid,
                                                                          uint32_t window_id) const override;

 private:
  Desktop() = default;
  // Held only around remembering a read and taking a token, never across a worker.
  std::shared_ptr<std::mutex> snapshots_lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<element_snapshots::Snapshots> snapshots_ = std::make_shared<element_snapshots::Snapshots>();
  std::shared_ptr<tovira::platform::async::Semaphore> gate_ = std::make_shared<tovira::platform::async::Semaphore>(1);
};

}  // namespace tovira_desktop::computer
