// Store and file work of a running turn goes to the runtime's blocking pool when the turn
// has one, so a busy database never stalls the io threads; without one it runs in place.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/runtime.hpp"

namespace tovira_app_server::turn {

// Name the callable before awaiting this (never a capturing lambda written inside the
// co_await expression: see platform/async/task.hpp).
template <typename F>
tovira::platform::async::Task<std::invoke_result_t<F&>> on_pool(tovira::platform::async::Runtime* executor, F fn) {
  if (!executor) co_return fn();
  co_return co_await executor->spawn_blocking(std::move(fn));
}

// The same for a tool adapter's job, whose throw must not end the turn: none in place of
// the answer, which the adapter reports as its own failure.
template <typename F>
tovira::platform::async::Task<std::optional<std::invoke_result_t<F&>>> guarded_on_pool(
    tovira::platform::async::Runtime* executor, F fn) {
  try {
    co_return co_await on_pool(executor, std::move(fn));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// guarded_on_pool for a job that waits on a peer across the network (a mail server): it
// runs among the runtime's peer waits, so a server that stalls holds none of the blocking
// threads the store steps of every turn need.
template <typename F>
tovira::platform::async::Task<std::optional<std::invoke_result_t<F&>>> guarded_peer_wait(
    tovira::platform::async::Runtime* executor, F fn) {
  try {
    if (!executor) co_return fn();
    co_return co_await executor->spawn_peer_wait(std::move(fn));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace tovira_app_server::turn
