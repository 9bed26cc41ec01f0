// The desktop's browser host: every `browser_*` action of the model arrives here with its
// session key. While the bridge holds a pairing token the companion extension serves it;
// otherwise the application's own browser windows do, one per session key.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent_server/browser/browser.hpp"
#include "desktop/browser/extension_path.hpp"

namespace tovira_desktop::browser {

using tovira_app_server::browser::Action;
using tovira_app_server::browser::Outcome;

struct Page;

class DesktopBrowser final : public tovira_app_server::browser::BrowserHost,
                             public std::enable_shared_from_this<DesktopBrowser> {
 public:
  static std::shared_ptr<DesktopBrowser> create();
  ~DesktopBrowser() override;

  // The extension back end; set once by the desktop host before the runtime serves turns.
  void set_extension(std::shared_ptr<ExtensionPath> extension);
  // Built-in windows on or off; off closes every one of them.
  void configure(bool windows_enabled);

  bool enabled() const override;
  bool extension_selected() const override;
  tovira::platform::async::Task<Outcome<std::string>> action(std::string session, Action action) const override;
  bool supports_capture() const override { return true; }
  tovira::platform::async::Task<Outcome<std::string>> capture(std::string session) const override;
  void close(std::string session) const override;

  const ElementCounter& counter() const { return counter_; }

  struct State;

 private:
  DesktopBrowser();
  std::shared_ptr<ExtensionPath> extension() const;

  ElementCounter counter_ = std::make_shared<std::atomic<uint64_t>>(1);
  std::shared_ptr<State> state_;
  mutable std::mutex extension_mutex_;
  std::shared_ptr<ExtensionPath> extension_;
};

}  // namespace tovira_desktop::browser
