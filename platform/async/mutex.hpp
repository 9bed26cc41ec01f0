// A mutual-exclusion lock for coroutines: waiting suspends the coroutine instead of the
// thread, and the lock passes to waiters in arrival order.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/async/semaphore.hpp"
#include "platform/async/task.hpp"

namespace tovira::platform::async {

// Ownership of a Mutex; unlocks on destruction.
class MutexGuard {
 public:
  MutexGuard() = default;
  bool owns_lock() const { return static_cast<bool>(permit_); }
  explicit operator bool() const { return owns_lock(); }
  void unlock() { permit_.release(); }

 private:
  friend class Mutex;
  explicit MutexGuard(Permit p) : permit_(std::move(p)) {}
  Permit permit_;
};

class Mutex {
 public:
  Mutex() : permits_(1) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();
  bool is_locked() const { return permits_.available() == 0; }
  // lock() calls suspended now.
  std::size_t waiting() const { return permits_.waiting(); }

 private:
  Semaphore permits_;
};

}  // namespace tovira::platform::async
