// Computer-use control and status. The desktop host attaches the computer-use state; without
// it computer use is reported stopped and control requests are refused.
#include "agent_server/browser/browser.hpp"
#include "agent_server/computer/desktop.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/pending_turn.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;
using tovira::platform::Result;

RuntimeBuilder RuntimeBuilder::with_computer(std::shared_ptr<const computer::ComputerHost> host) && {
  if (rt_.database_ && host)
    rt_.shared_->computer = std::make_shared<computer::Desktop>(*rt_.database_, std::move(host));
  return std::move(*this);
}

const std::shared_ptr<computer::Desktop>& Devices::computer() const { return rt_.shared_->computer; }

RuntimeBuilder RuntimeBuilder::with_browser(std::shared_ptr<const browser::BrowserHost> host) && {
  rt_.shared_->browser = std::move(host);
  return std::move(*this);
}

const std::shared_ptr<const browser::BrowserHost>& Devices::browser() const { return rt_.shared_->browser; }

Result<std::vector<std::string>> DesktopServices::control_computer(std::string_view word) const {
  if (!shared_->computer) return std::unexpected(std::string(texts::kNoComputer));
  if (auto done = shared_->computer->control(word); !done) return std::unexpected(done.error());
  if (word == "resume") return std::vector<std::string>{};
  return interrupt_computer();
}

std::vector<std::string> DesktopServices::interrupt_computer() const {
  std::vector<std::string> sessions;
  std::lock_guard lock(shared_->active_turns_lock);
  for (auto& [id, entry] : shared_->active_turns) {
    if (entry.activities->is_empty()) continue;
    if (entry.stop_turn()) sessions.push_back(id);
  }
  return sessions;
}

namespace {

int phase_rank(const Json& activity) {
  auto phase = tovira::platform::json::get_str(activity, "phase").value_or("");
  return phase == "controlling" ? 2 : phase == "observing" ? 1 : 0;
}

}  // namespace

Json DesktopServices::computer_status() const {
  Json status = Json::object();
  const auto& desktop = shared_->computer;
  auto state = desktop ? desktop->control_state() : computer::Control::Stopped;
  status["mode"] = state == computer::Control::Ready    ? "ready"
                   : state == computer::Control::Paused ? "paused"
                                                        : "stopped";
  Json active = nullptr;
  if (state == computer::Control::Ready) {
    std::lock_guard lock(shared_->active_turns_lock);
    int best = -1;
    // The map is ordered by session id, so the first of equal phases is the smallest id.
    for (const auto& [id, entry] : shared_->active_turns) {
      if (entry.stopped->load() || entry.retired->load()) continue;
      auto current = entry.activities->current();
      if (!current) continue;
      int rank = phase_rank(*current);
      if (rank <= best) continue;
      best = rank;
      active = std::move(*current);
      active["sessionId"] = id;
      active["turnId"] = entry.turn_id;
    }
  }
  status["active"] = std::move(active);
  status["watching"] = 0;
  return status;
}

namespace {

async::Task<std::optional<computer::WindowFrame>> bounds_of(Runtime rt, uint32_t pid, uint32_t window_id) {
  Json status = rt.desktop_services().computer_status();
  const Json& active = status["active"];
  auto matches = [&](const char* key, uint32_t want) {
    const Json* v = tovira::platform::json::get(active, key);
    auto n = v ? tovira::platform::json::as_u64(*v) : std::nullopt;
    return n && *n == want;
  };
  if (!active.is_object() || !matches("pid", pid) || !matches("windowId", window_id) ||
      tovira::platform::json::get_str(active, "phase") == "awaitingApproval")
    co_return std::nullopt;
  auto desktop = rt.devices().computer();
  if (!desktop) co_return std::nullopt;
  co_return co_await desktop->window_bounds(pid, window_id);
}

}  // namespace

async::Task<std::optional<computer::WindowFrame>> DesktopServices::active_computer_window_bounds(
    uint32_t pid, uint32_t window_id) const {
  // bounds_of holds its own copy of the handle: this service is a view that may be gone
  // before the look-up first runs.
  return bounds_of(rt_, pid, window_id);
}

}  // namespace tovira_app_server::runtime
