// Pieces shared by everything that runs a user-visible command: the output pump that turns
// a child's bytes into UTF-8 text under one byte cap shared by its streams, the command
// that runs a text in the user's shell, and the kill of a whole process group.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/process/process.hpp"

namespace tovira_app_server::command_process {

// Bytes of text accepted from all the streams of one run.
struct OutputLimit {
  explicit OutputLimit(std::size_t cap_bytes) : cap(cap_bytes) {}
  std::mutex mutex;
  std::size_t cap;
  std::size_t written = 0;
  bool truncated = false;
};

// One stream's pump: feed it raw bytes in order; it hands whole characters to `sink`
// (never an empty piece) while the shared limit has room, carrying a split character over
// to the next read. Invalid bytes become U+FFFD.
class Pump {
 public:
  Pump(std::shared_ptr<OutputLimit> limit, std::function<void(std::string)> sink)
      : limit_(std::move(limit)), sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  // The stream has ended: whatever is pending is decoded as it is.
  void finish();
  // A read failed: the output can no longer be complete.
  void failed();

 private:
  void deliver(std::string decoded);
  std::shared_ptr<OutputLimit> limit_;
  std::function<void(std::string)> sink_;
  std::string pending_;
};

// The user's shell ($SHELL when it is an absolute path, else /bin/sh) running `command`.
tovira::platform::process::SpawnOptions shell(std::string command);

// SIGKILL to the process group `pid` leads; a group already gone is not an error.
void kill_tree(pid_t pid);

}  // namespace tovira_app_server::command_process
