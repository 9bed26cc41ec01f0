// A set of tasks whose results are collected in the order they finish. Dropping the set
// aborts what is still running, so a scope that started tasks never leaves them behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/async/waiter.hpp"

namespace tovira::platform::async {

struct JoinError {
  enum class Kind {
    Aborted,  // abort_all() or the set's destruction stopped the task
    Failed,   // an exception escaped the task (a bug: tasks report errors as values)
  };
  Kind kind;
  std::string message;  // the escaped exception's text, for Failed
  bool aborted() const { return kind == Kind::Aborted; }
};

template <typename T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

template <typename T>
struct JoinState : WaitedState {
  struct Entry {
    std::shared_ptr<TaskControl> control;  // null while the task is being launched
    bool abort_pending = false;
  };

  uint64_t next_task = 1;
  std::map<uint64_t, Entry> running;
  std::deque<JoinResult<T>> finished;
};

template <typename T>
JoinResult<T> join_result(TaskEnd end, std::optional<Stored<T>>& slot) {
  if (end.error) {
    if (end.abort_requested) return std::unexpected(JoinError{JoinError::Kind::Aborted, {}});
    return std::unexpected(JoinError{JoinError::Kind::Failed, describe(end.error)});
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*slot);
  }
}

}  // namespace detail

template <typename T>
class JoinSet {
 public:
  explicit JoinSet(Runtime& rt) : rt_(rt), state_(std::make_shared<detail::JoinState<T>>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  // Aborts the tasks still running; does not wait for them.
  ~JoinSet() { abort_all(); }

  void spawn(Task<T> task) {
    uint64_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->next_task++;
      state_->running.emplace(id, typename detail::JoinState<T>::Entry{});
    }
    auto slot = std::make_shared<std::optional<detail::Stored<T>>>();
    std::weak_ptr<detail::JoinState<T>> weak = state_;
    auto control = rt_.launch(detail::store_result(std::move(task), slot), [weak, id, slot](detail::TaskEnd end) {
      auto st = weak.lock();
      if (!st) return;  // the set is gone and nobody wants the result
      auto result = detail::join_result<T>(std::move(end), *slot);
      detail::Wakeups wake;
      std::lock_guard lock(st->mutex);
      st->running.erase(id);
      st->finished.push_back(std::move(result));
      st->wake_all(wake);
    });
    bool abort_now = false;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->running.find(id);
      if (it != state_->running.end()) {
        it->second.control = control;
        abort_now = it->second.abort_pending;
      }
    }
    if (abort_now) detail::TaskControl::abort(control);
  }
  template <detail::TaskFactory F>
  void spawn(F f) {
    spawn(detail::call_factory(std::move(f)));
  }

  // The result of the next task to finish; nullopt when the set holds no task at all.
  Task<std::optional<JoinResult<T>>> join_next() {
    auto st = state_;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (!st->finished.empty()) {
          auto out = std::move(st->finished.front());
          st->finished.pop_front();
          co_return std::optional<JoinResult<T>>(std::move(out));
        }
        if (st->running.empty()) co_return std::nullopt;
      }
      auto park = [raw = st.get()](detail::Completion<void(detail::ErrorCode)>&& c, uint64_t id, detail::Wakeups& w) {
        if (!raw->finished.empty() || raw->running.empty()) {
          w.add(std::move(c), detail::ErrorCode{});
          return false;
        }
        raw->waiters.push(id, std::move(c));
        return true;
      };
      co_await detail::park_on<void(detail::ErrorCode)>(st, std::move(park));
    }
  }

  // A finished task's result if one is ready.
  std::optional<JoinResult<T>> try_join_next() {
    std::lock_guard lock(state_->mutex);
    if (state_->finished.empty()) return std::nullopt;
    auto out = std::move(state_->finished.front());
    state_->finished.pop_front();
    return out;
  }

  // Asks every running task to stop; each still yields a result (Aborted, or its value if
  // it finished first).
  void abort_all() {
    std::vector<std::shared_ptr<detail::TaskControl>> controls;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& [id, entry] : state_->running) {
        if (entry.control) {
          controls.push_back(entry.control);
        } else {
          entry.abort_pending = true;
        }
      }
    }
    for (auto& c : controls) detail::TaskControl::abort(c);
  }

  // Aborts everything and waits until every task has ended, dropping the results.
  Task<void> shutdown() {
    abort_all();
    for (;;) {
      auto next = co_await join_next();  // never co_await inside a condition: see task.hpp
      if (!next) break;
    }
  }

  // Tasks spawned and not yet joined (running, or finished with an unread result).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

 private:
  Runtime& rt_;
  std::shared_ptr<detail::JoinState<T>> state_;
};

}  // namespace tovira::platform::async
