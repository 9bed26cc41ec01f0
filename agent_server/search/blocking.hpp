// The blocking step the search engines' readers and writers share: the store is read or
// written on the blocking pool, and a job that throws ends as nothing rather than as the
// request's end.
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"

namespace tovira_app_server::search {

// Runs `job` on the pool (in place without one); nullopt when it ended abnormally.
template <typename T>
tovira::platform::async::Task<std::optional<T>> blocking(tovira::platform::async::Runtime* pool,
                                                         std::function<T()> job) {
  try {
    if (!pool) co_return job();
    co_return co_await pool->spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace tovira_app_server::search
