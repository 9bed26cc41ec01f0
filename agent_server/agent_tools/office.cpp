/*
 * Keeps one process-wide set of functions behind a mutex; install swaps in a new shared object,
 * while callers of seam keep alive the one they already hold.
 */
#include "agent_server/agent_tools/office.hpp"

#include <memory>
#include <mutex>

namespace tovira_app_server::agent_tools::office {

namespace {
std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Seam>& current() {
  static std::shared_ptr<const Seam> s = std::make_shared<Seam>();
  return s;
}
}  // namespace

void install(Seam seam) {
  std::lock_guard g(lock());
  current() = std::make_shared<Seam>(std::move(seam));
}

std::shared_ptr<const Seam> seam() {
  std::lock_guard g(lock());
  return current();
}

}  // namespace tovira_app_server::agent_tools::office
