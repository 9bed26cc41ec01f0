// The worker a session keeps started ahead of its next cell during a turn: at most one at a
// time, started in the background so no cell waits for the start of the one after it, handed
// to the cell that comes next, and killed when the turn's cells end or the session's Code
// Mode state goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process/process.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::code_mode::process {

// A worker waiting for its cell, and what it was sent ahead that its pipe did not take yet:
// the cell's own frame goes after those bytes.
struct Waiting {
  tovira::platform::process::Child child;
  std::string unsent;
};

class Spare : public std::enable_shared_from_this<Spare> {
 public:
  explicit Spare(std::filesystem::path worker) : worker_(std::move(worker)) {}

  // Starts a worker unless one is waiting or being started, or the slot is closed: in the
  // background, or with `now` on the calling thread (a turn's start, where no cell waits yet
  // and a queue for the blocking pool would only put the start off). A worker that cannot be
  // started is left to the cell, which starts its own and reports the failure as its outcome.
  // `catalog_ahead`, when not empty, is the summary text the next cell most likely has: the
  // worker gets it the moment it runs and sets up the script's catalog while it waits.
  void warm(tovira::platform::async::Runtime& runtime, bool now = false, std::string catalog_ahead = {});
  // The catalog the turn's cells will most likely have, for the waiting worker that was sent
  // none yet (the one a turn's start brings up before its tools are known): it sets up the
  // script's catalog while it waits. A worker gets at most one catalog ahead.
  void offer_catalog(const std::string& summary_text);
  // A cell is about to come: the waiting worker, if one is there, readies itself for it.
  void rouse();
  // The waiting worker, if one is there and still running.
  std::optional<Waiting> take();
  // The process id of the waiting worker, if one is.
  std::optional<pid_t> pid() const;
  // Kills the waiting worker, and the one being started once it is there; later warms start
  // another.
  void drop();
  // Kills the waiting worker and refuses every later warm: the session is gone.
  void close();

 private:
  static tovira::platform::async::Task<void> start(tovira::platform::async::Runtime* runtime,
                                                   std::shared_ptr<Spare> self, std::string catalog_ahead,
                                                   uint64_t drops);
  void settle(std::optional<tovira::platform::process::Child> started, std::string catalog_ahead, uint64_t drops);

  const std::filesystem::path worker_;
  mutable std::mutex mutex_;
  std::optional<tovira::platform::process::Child> child_;
  std::string unsent_;  // of what child_ was sent ahead
  bool ahead_ = false;  // child_ was sent a catalog ahead
  bool starting_ = false;
  bool closed_ = false;
  uint64_t drops_ = 0;  // a start from before a drop brings a worker nobody wants
};

}  // namespace tovira_app_server::code_mode::process
