// The extension back end as the desktop browser sees it: the user's own browser, driven
// through the companion extension. The bridge implements it; the desktop browser sends
// every action there while the bridge holds a pairing token.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "agent_server/browser/browser.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::browser {

// The element-number counter shared by the built-in windows and the extension sessions:
// every snapshot takes the next block of 64 numbers, so numbers of two snapshots never
// meet. Starts at 1.
using ElementCounter = std::shared_ptr<std::atomic<uint64_t>>;

class ExtensionPath {
 public:
  virtual ~ExtensionPath() = default;
  // The bridge holds a pairing token: the extension serves every action.
  virtual bool selected() const = 0;
  // The text for the model or an error text. The caller may drop the task at any
  // suspension point.
  virtual tovira::platform::async::Task<tovira::platform::Result<std::string>> action(
      std::string key, tovira_app_server::browser::Action action, ElementCounter counter) = 0;
  // The PNG bytes of the session's tab, or an error text.
  virtual tovira::platform::async::Task<tovira::platform::Result<std::string>> capture(std::string key) = 0;
  // Ends the key's session; nothing when it has none.
  virtual void close(std::string key) = 0;
};

}  // namespace tovira_desktop::browser
