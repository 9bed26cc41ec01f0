// One built-in browser window as the agent drives it: its label, its load state and the
// operations every built-in browser action is made of. A Page is cheap to copy; copies
// share the window and its state. Window work is a request to the GTK thread whose answer
// comes back through a one-shot channel, so a task dropped while it waits leaves nothing
// behind but an answer nobody reads.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_server/browser/browser.hpp"
#include "desktop/browser/extension_path.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::shell {
class Shell;
}

namespace tovira_desktop::browser::download {
class Downloads;
}

namespace tovira_desktop::browser {

using Json = tovira::platform::json::Json;
namespace async = tovira::platform::async;

// Page loads of one window; `finished` equals `started` once the latest load has ended.
struct Load {
  uint64_t started = 0;
  uint64_t finished = 0;
};

// One page-load event of a web address: a start counts one more load; a finish ends the
// latest, and a finish without its start counts as both, so `finished` never passes
// `started`.
void advance(Load& load, bool finished);

// Whether the agent's browser may open an address: a web address that is not one of the
// application's own loopback listeners.
using AddressRule = std::function<bool(const tovira::platform::url::Url&)>;

inline constexpr std::chrono::milliseconds kEvaluateLimit{4000};
inline constexpr std::size_t kAnswerLimit = 131072;
inline constexpr std::chrono::milliseconds kLoadWait{22000};
inline constexpr std::chrono::milliseconds kSettleWait{300};
inline constexpr std::chrono::milliseconds kObservePoll{100};
inline constexpr std::size_t kMatchChars = 560;
inline constexpr uint64_t kSnapshotBlock = 64;

enum class ReadMode { Snapshot, Extract };

struct Page {
  shell::Shell* shell = nullptr;
  std::string label;
  async::WatchReceiver<Load> load;
  ElementCounter counter;
  AddressRule allowed;
  std::shared_ptr<download::Downloads> downloads;

  // The script's value as JSON, or an error text.
  async::Task<tovira::platform::Result<Json>> evaluate(std::string script) const;
  async::Task<tovira::platform::Result<std::string>> read(ReadMode mode) const;
  async::Task<tovira::platform::Result<void>> apply(Json request) const;
  // An error text, a matched text, or nothing when the budget ran out.
  async::Task<tovira::platform::Result<std::optional<std::string>>> observe(Json request,
                                                                            std::chrono::milliseconds budget) const;
  async::Task<tovira::platform::Result<std::string>> check(
      tovira_app_server::browser::workflow::Condition condition) const;
  async::Task<tovira::platform::Result<void>> wait_loaded(uint64_t mark) const;
  async::Task<tovira::platform::Result<std::string>> after_navigation(uint64_t mark) const;
  async::Task<tovira::platform::Result<void>> settle(uint64_t mark) const;
  async::Task<tovira::platform::Result<std::string>> perform(Json request) const;
  async::Task<tovira::platform::Result<std::string>> control(uint64_t index,
                                                             tovira_app_server::browser::ElementAction action) const;
  async::Task<tovira::platform::Result<std::string>> batch(
      std::vector<tovira_app_server::browser::workflow::Step> steps,
      std::optional<tovira_app_server::browser::workflow::Condition> expect) const;

  // The visible region as PNG bytes, refused while the page loads or when it moved meanwhile.
  async::Task<tovira::platform::Result<std::string>> screenshot() const;

  uint64_t started() const { return load.borrow().started; }
  // The window's current address, read on the GTK thread; nothing when it cannot be read.
  async::Task<std::optional<std::string>> address() const;
  // Whether the shell still has this window.
  async::Task<bool> alive() const;
  // Asks the window to load `url`; false when the window is gone.
  async::Task<bool> load_address(std::string url) const;
};

}  // namespace tovira_desktop::browser
