// The server's side of computer use: the built-in "Computer Use" plugin row (on or off,
// persistent), the control state ready, paused or stopped (in memory, shared by every
// clone), and the host, which only this state calls for actions.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "agent_server/computer/computer.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::computer {

enum class Control : uint8_t { Ready = 0, Paused = 1, Stopped = 2 };

class Desktop {
 public:
  Desktop(std::filesystem::path database, std::shared_ptr<const ComputerHost> host);

  // (uuid, enabled) of the plugin row; the fixed uuid and false when there is none.
  tovira::platform::Result<std::pair<std::string, bool>> load() const;
  tovira::platform::Result<bool> owns(std::string_view uuid) const;
  tovira::platform::Result<Json> view() const;
  tovira::platform::Result<void> toggle(std::string_view uuid, bool enabled) const;
  tovira::platform::Result<void> control(std::string_view word) const;
  Control control_state() const { return static_cast<Control>(control_->load()); }
  // Ready and switched on; one database read.
  bool enabled() const;

  bool supports_tree() const { return host_->supports_tree(); }
  bool supports_capture() const { return host_->supports_capture(); }
  bool supports_elements() const { return host_->supports_elements(); }
  bool supports_window_input() const { return host_->supports_window_input(); }
  bool supports_background_input() const { return host_->supports_background_input(); }
  std::size_t tool_count() const;

  tovira::platform::async::Task<tovira::platform::Result<Json>> observe(std::string session, Action action) const;
  // The host's capture under the same checks as observe, before and after.
  tovira::platform::async::Task<tovira::platform::Result<std::string>> capture(WindowQuery query) const;
  tovira::platform::async::Task<std::optional<WindowFrame>> window_bounds(uint32_t pid, uint32_t window_id) const;

  const std::shared_ptr<const ComputerHost>& host() const { return host_; }

 private:
  std::filesystem::path database_;
  std::shared_ptr<const ComputerHost> host_;
  std::shared_ptr<std::atomic<uint8_t>> control_ = std::make_shared<std::atomic<uint8_t>>(0);
};

// The manifest text stored with the row: two-space indentation and a final line feed.
std::string plugin_manifest();

}  // namespace tovira_app_server::computer
