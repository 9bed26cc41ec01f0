#include "agent_server/runtime/active_turn.hpp"

namespace tovira_app_server::runtime {

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    if (armed_) token_.cancel();
    token_ = other.token_;
    armed_ = other.armed_;
    other.armed_ = false;
  }
  return *this;
}

StopSender::~StopSender() {
  if (armed_) token_.cancel();
}

void StopSender::send() {
  if (!armed_) return;
  armed_ = false;
  token_.cancel();
}

bool ActiveTurn::stop_turn() {
  stopped->store(true);
  queue.clear();
  bool had_next = next.has_value();
  next.reset();
  if (stop) {
    stop->send();
    stop.reset();
    return true;
  }
  return had_next;
}

}  // namespace tovira_app_server::runtime
