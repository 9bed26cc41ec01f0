// The desktop's browser host: every `browser_*` action of the model arrives here with its
// session key. While the bridge holds a pairing token the companion extension serves it;
// otherwise the application's own browser windows do, one per session key.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent_server/browser/browser.hpp"
#include "desktop/browser/extension_path.hpp"
#include "desktop/browser/page.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::shell {
class Shell;
}

namespace tovira_desktop::browser {

using tovira_app_server::browser::Action;

inline constexpr std::size_t kWindowLimit = 16;
inline constexpr int kWindowWidth = 1024;
inline constexpr int kWindowHeight = 760;

class DesktopBrowser final : public tovira_app_server::browser::BrowserHost,
                             public std::enable_shared_from_this<DesktopBrowser> {
 public:
  // `shell` outlives the browser; without one (the agent server alone) no window opens.
  static std::shared_ptr<DesktopBrowser> create(shell::Shell* shell);
  ~DesktopBrowser() override;

  // The extension back end; set once by the desktop host before the runtime serves turns.
  void set_extension(std::shared_ptr<ExtensionPath> extension);
  // Built-in windows on or off; off closes every one of them.
  void configure(bool windows_enabled);
  // A loopback port the application itself listens on: the agent's browser never opens it.
  void refuse_loopback_port(uint16_t port);
  // The address rule of the agent's browser: a web address, not an own loopback listener.
  bool allowed(const tovira::platform::url::Url& address) const;

  bool enabled() const override;
  bool extension_selected() const override;
  async::Task<tovira::platform::Result<std::string>> action(std::string session, Action action) const override;
  bool supports_capture() const override { return true; }
  async::Task<tovira::platform::Result<std::string>> capture(std::string session) const override;
  void close(std::string session) const override;

  const ElementCounter& counter() const { return counter_; }
  // The key's page when its window is still alive.
  async::Task<std::optional<Page>> existing(std::string session) const;
  // Creates the key's window on `address`.
  async::Task<tovira::platform::Result<Page>> open(std::string session, std::string address) const;

 private:
  explicit DesktopBrowser(shell::Shell* shell);
  std::shared_ptr<ExtensionPath> extension() const;
  async::Task<tovira::platform::Result<std::string>> built_in(std::string session, Action action) const;

  shell::Shell* shell_ = nullptr;
  ElementCounter counter_ = std::make_shared<std::atomic<uint64_t>>(1);
  std::atomic<bool> windows_enabled_{false};
  mutable std::atomic<uint64_t> next_window_{1};
  mutable std::mutex pages_mutex_;
  mutable std::map<std::string, Page> pages_;
  mutable std::mutex extension_mutex_;
  std::shared_ptr<ExtensionPath> extension_;
  std::set<uint16_t> refused_ports_;
};

}  // namespace tovira_desktop::browser
