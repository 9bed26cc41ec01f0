// The computer-use workers: the program's own executable run again with a worker flag, one
// request in, one reply frame out (a status byte, 0 or 1, then the payload or the failure
// message), a time limit and an output cap on the parent's side, and the child killed and
// reaped when the limit passes or the waiting call is dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/computer/x11.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::computer::worker {

inline constexpr const char* kWindowsFlag = "--tovira-x11-windows-worker";
inline constexpr const char* kCaptureFlag = "--tovira-x11-capture-worker";
inline constexpr const char* kAccessibilityFlag = "--tovira-linux-accessibility-worker";

// Whether `arg` (the first argument) names one of the computer-use workers.
inline bool is_flag(std::string_view arg) {
  return arg == kWindowsFlag || arg == kCaptureFlag || arg == kAccessibilityFlag;
}

inline constexpr std::size_t kWindowsCap = 524288;
inline constexpr std::size_t kCaptureCap = 15728640;
inline constexpr std::size_t kAccessibilityCap = 2097152;
inline constexpr std::chrono::milliseconds kWindowsLimit{5000};
inline constexpr std::chrono::milliseconds kCaptureLimit{8000};

// Writes one frame to standard output; 0 when all of it was written, else 1.
int reply(const tovira::platform::Result<std::string>& result);

// Runs one worker and decodes its frame: the payload, or the failure message.
tovira::platform::async::Task<tovira::platform::Result<std::string>> exchange(std::filesystem::path program,
                                                                              std::vector<std::string> args,
                                                                              std::optional<std::string> request,
                                                                              std::chrono::milliseconds limit,
                                                                              std::size_t cap);

// The windows worker from the parent's side: the list or one window's frame.
tovira::platform::async::Task<tovira::platform::Result<Json>> run(Filters filters, std::filesystem::path program);

}  // namespace tovira_desktop::computer::worker

namespace tovira_desktop::computer {

// Serves the process as a computer-use worker when its first argument is a worker flag:
// the exit status to end with; nothing when the process is no worker.
std::optional<int> worker_command(int argc, char** argv);

// The path of the running executable, to start it again as a worker.
std::optional<std::filesystem::path> own_executable();

}  // namespace tovira_desktop::computer
