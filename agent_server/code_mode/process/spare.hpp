// The worker a session keeps started ahead of its next cell: at most one at a time, started
// in the background so no cell waits for the start of the one after it, and handed to the
// cell that comes next. Between turns it waits for the session's next turn, but only for the
// few sessions of a runtime that ended a turn last (the shelf); it is killed when the
// session's Code Mode state is closed or goes, and when the runtime stops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/cancel.hpp"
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

// How many sessions of one runtime keep a worker waiting between their turns. A waiting
// worker holds about 5 MiB of its own (the engine set up, nothing run), so a runtime with
// no turn running holds at most this many worker processes.
inline constexpr std::size_t kKeptWorkers = 4;

class Spare;

// The workers the sessions of one runtime keep waiting between turns: at most `capacity`;
// when one more is kept, the one kept longest goes. A session whose turn starts takes its
// worker off the shelf again.
class Shelf {
 public:
  explicit Shelf(std::size_t capacity = kKeptWorkers) : capacity_(capacity) {}
  // Kills every kept worker; from now on a turn's end kills its worker instead of keeping
  // it: the runtime stops, and no worker may outlive it.
  void close();
  bool closed() const;
  // The sessions keeping a worker now.
  std::size_t size() const;

 private:
  friend class Spare;
  // False when the shelf is closed. Kills the workers kept over capacity.
  bool keep(const std::shared_ptr<Spare>& spare, uint64_t generation);
  void release(const Spare* spare);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::weak_ptr<Spare>, uint64_t>> kept_;  // kept longest first
  bool closed_ = false;
};

class Spare : public std::enable_shared_from_this<Spare> {
 public:
  // Without a shelf, a worker kept between turns waits as long as the state lives.
  explicit Spare(std::filesystem::path worker, std::shared_ptr<Shelf> shelf = nullptr)
      : worker_(std::move(worker)), shelf_(std::move(shelf)) {}
  // Kills the waiting worker, and ends the task that watches it.
  ~Spare();

  // Takes a worker kept between turns off the shelf, and starts a worker unless one is waiting
  // (a waiting one that has ended meanwhile is replaced) or being started, or the slot is
  // closed: in the background, or with `now` on the calling thread (a turn's start, where no
  // cell waits yet and a queue for the blocking pool would only put the start off). A worker
  // that cannot be started is left to the cell, which starts its own and reports the failure
  // as its outcome.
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
  // The turn is over: the waiting worker, or the one being started, stays for the session's
  // next turn, whose start takes it back (a warm). With a shelf it stays only while it is
  // among the shelf's latest, and goes at once when the shelf is closed; in any case it goes
  // when `runtime`, which watches its exit, shuts down.
  void keep(tovira::platform::async::Runtime& runtime);
  // Kills the waiting worker and refuses every later warm: the session is gone.
  void close();

 private:
  friend class Shelf;
  // Whether the worker kept at `generation` is still kept: no turn started since. Takes the
  // slot's lock: the shelf's lock may be held, never the other way round.
  bool kept_at(uint64_t generation) const;
  static tovira::platform::async::Task<void> start(tovira::platform::async::Runtime* runtime,
                                                   std::shared_ptr<Spare> self, std::string catalog_ahead,
                                                   uint64_t drops);
  void settle(std::optional<tovira::platform::process::Child> started, std::string catalog_ahead, uint64_t drops);
  // What leaves the slot, for after the lock: the worker is killed and reaped, and the task
  // watching a kept worker is let go.
  struct Emptied {
    Emptied() = default;
    Emptied(const Emptied&) = delete;
    Emptied& operator=(const Emptied&) = delete;
    ~Emptied();
    std::optional<tovira::platform::process::Child> child;
    std::optional<tovira::platform::async::CancellationToken> watch;
  };
  // Lets the worker kept at `generation` go when destroyed (not when moved from).
  struct Expiry {
    Expiry(std::weak_ptr<Spare> s, uint64_t g) : spare(std::move(s)), generation(g) {}
    Expiry(Expiry&& other) noexcept;
    ~Expiry();
    std::weak_ptr<Spare> spare;
    uint64_t generation;
  };
  static tovira::platform::async::Task<void> watching(Expiry expiry,
                                                      tovira::platform::async::CancellationToken released);
  // Drops the worker kept at `generation` unless a warm, take, drop or keep came since.
  void expire(uint64_t generation);
  // Empties the slot into `out` (under the lock).
  void empty_locked(Emptied& out);

  const std::filesystem::path worker_;
  const std::shared_ptr<Shelf> shelf_;
  mutable std::mutex mutex_;
  std::optional<tovira::platform::process::Child> child_;
  std::string unsent_;  // of what child_ was sent ahead
  bool ahead_ = false;  // child_ was sent a catalog ahead
  bool starting_ = false;
  bool closed_ = false;
  uint64_t drops_ = 0;       // a start from before a drop brings a worker nobody wants
  uint64_t generation_ = 0;  // counts warms, takes, drops and keeps: a kept worker's age
  // Cancelled when the kept worker is taken back or goes: ends the task that watches it.
  std::optional<tovira::platform::async::CancellationToken> watch_;
};

}  // namespace tovira_app_server::code_mode::process
