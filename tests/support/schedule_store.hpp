// A schedule store kept in memory that answers as the schedule subsystem's store does:
// task views in creation order, new tasks named "t_{n}", toggle and delete report whether
// they found the task. `save_delay` holds a save, for answers that race the waiting call.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "agent_server/app_config/app_config.hpp"
#include "platform/result/result.hpp"

namespace tovira::testing {

class ScheduleStore final : public tovira_app_server::app_config::Schedules {
 public:
  using Json = tovira_app_server::app_config::Json;

  tovira::platform::Result<Json> list() const override {
    std::lock_guard lock(mutex_);
    return tasks_;
  }
  tovira::platform::Result<Json> save(const Json& task) const override {
    std::this_thread::sleep_for(save_delay);
    std::lock_guard lock(mutex_);
    Json view = task;
    view["enabled"] = true;
    view["nextRunAt"] = nullptr;
    if (task["id"].is_null()) {
      view["id"] = "t_" + std::to_string(++next_);
      tasks_.push_back(view);
      return view;
    }
    for (auto& t : tasks_)
      if (t["id"] == task["id"]) {
        view["enabled"] = t["enabled"];
        t = view;
        return view;
      }
    return std::unexpected(std::string("没有这个任务"));
  }
  tovira::platform::Result<bool> toggle(std::string_view id, bool enabled) const override {
    std::lock_guard lock(mutex_);
    for (auto& t : tasks_)
      if (t["id"] == id) {
        t["enabled"] = enabled;
        return true;
      }
    return false;
  }
  tovira::platform::Result<bool> remove(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < tasks_.size(); ++i)
      if (tasks_[i]["id"] == id) {
        tasks_.erase(i);
        return true;
      }
    return false;
  }

  std::chrono::milliseconds save_delay{0};

 private:
  mutable std::mutex mutex_;
  mutable Json tasks_ = Json::array();
  mutable int next_ = 0;
};

}  // namespace tovira::testing
