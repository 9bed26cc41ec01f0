// A counting semaphore for coroutines. Waiters are served strictly in arrival order: one
// asking for many permits holds back later ones asking for few, so nobody starves.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/async/task.hpp"

namespace tovira::platform::async {

namespace detail {
struct SemaphoreState;
}

// Permits taken from a semaphore, given back when the Permit is destroyed.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  std::size_t count() const { return count_; }
  explicit operator bool() const { return count_ != 0; }
  // Gives the permits back now.
  void release();
  // Keeps the permits out of the semaphore for good.
  void forget();

 private:
  friend struct detail::SemaphoreState;
  Permit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n) : state_(std::move(s)), count_(n) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until n permits can be taken after every earlier waiter has been served.
  Task<Permit> acquire(std::size_t n = 1);
  // Takes n permits only if that needs no waiting (and nobody waits before us).
  std::optional<Permit> try_acquire(std::size_t n = 1);
  // Adds permits that were never handed out (or were forgotten).
  void add_permits(std::size_t n);
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace tovira::platform::async
