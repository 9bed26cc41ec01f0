// The user-command runner: commands the user types for a session run through their shell
// in the session's folder; output and the end reach the invoking window as
// "tovira://command" events. The table of running jobs lives in the desktop host.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_desktop::command_runner {

using Json = tovira::platform::json::Json;

inline constexpr std::size_t kMaxJobs = 20;
inline constexpr std::size_t kOutputCap = 1'000'000;
inline constexpr std::size_t kMaxCommandBytes = 100'000;

struct Job {
  std::string session_id;
  pid_t pid = 0;
  std::shared_ptr<std::atomic<bool>> stopped;
};

struct Jobs {
  std::mutex mutex;
  std::map<std::string, Job, std::less<>> running;
  bool closed = false;  // set at exit; no job starts after it
};

using Emit = std::function<void(const Json&)>;

// Starts the command; its events go to `emit`. Not blocking.
tovira::platform::Result<void> start(const std::shared_ptr<Jobs>& jobs, tovira::platform::async::Runtime& executor,
                                     Emit emit, const std::string& id, const std::string& session_id,
                                     const std::string& command, const std::filesystem::path& directory);
// Kills the job's process tree when it was started for that session.
bool stop(Jobs& jobs, std::string_view id, std::string_view session_id);
// Stops every job and refuses new ones; returns without waiting.
void stop_all(Jobs& jobs);

}  // namespace tovira_desktop::command_runner
