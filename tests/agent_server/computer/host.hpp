// A computer-use host stand-in for the server side: it answers as the desktop host does,
// with a JSON value per action, and can act in between as the user would.
#pragma once

#include <atomic>
#include <functional>

#include "agent_server/computer/computer.hpp"
#include "platform/result/result.hpp"

namespace computer_test {

namespace computer = tovira_app_server::computer;
namespace async = tovira::platform::async;
using computer::Json;

// A host that answers every action with the action's name, running `during` first, as a
// desktop would while the user acts in between.
struct Host final : computer::ComputerHost {
  bool tree = true, capture_ok = true, elements = true, input = true, background = false;
  std::function<void()> during;
  std::string picture = std::string("\x89PNG\r\n\x1a\n", 8);  // what a capture returns
  mutable std::atomic<int> calls{0}, captures{0};
  async::Task<tovira::platform::Result<Json>> observe_in(std::string session, computer::Action action) const override {
    ++calls;
    if (during) during();
    co_return Json{{"session", session}, {"action", action.activity().action}};
  }
  bool supports_elements() const override { return elements; }
  bool supports_window_input() const override { return input; }
  bool supports_background_input() const override { return background; }
  bool supports_tree() const override { return tree; }
  bool supports_capture() const override { return capture_ok; }
  async::Task<tovira::platform::Result<std::string>> capture(computer::WindowQuery) const override {
    ++captures;
    if (during) during();
    co_return picture;
  }
  async::Task<std::optional<computer::WindowFrame>> window_bounds(uint32_t, uint32_t) const override {
    co_return std::nullopt;
  }
};

}  // namespace computer_test
