// Lines written to a descriptor by many threads, in the order they were handed over, with one
// write per batch: a line handed over while another thread is writing joins the next write,
// which that thread makes as soon as its own ends. Nothing waits on a timer, so no line is held
// longer than the write before it takes.
//
// A thread that is about to hand over a burst (the deltas of one piece of a model stream)
// opens a Hold: its lines then wait in the buffer and go out in one write when the last Hold
// of the thread closes, or earlier once they pass kHoldBytes or have waited kHoldTime. The
// order of lines is the order they were handed over, held or not.
#pragma once

#include <chrono>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace tovira::platform::line_out {

inline constexpr std::size_t kHoldBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kHoldTime{2};

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // Writes what is still held.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Appends `line` and a newline. Returns once the bytes are written or handed to the thread
  // writing at the moment. After a failed write (a closed pipe) every later line is dropped.
  void write_line(std::string_view line);
  // The same for a line the caller gives up: a long one that finds nothing waiting is
  // written from its own buffer instead of a copy.
  void write_line_owned(std::string line);
  // Waits until everything handed over so far is written.
  void drain();

  // How many writes were made, for benchmarks.
  std::size_t writes() const;

  // Held lines of this thread written now (a Hold's end calls it).
  void release();

 private:
  // Writes pending_ (and whatever joins it) unless another thread is writing; entered and
  // left with the lock held.
  void write_pending(std::unique_lock<std::mutex>& lock);
  // After a line joined pending_: writes it now or leaves it held (entered with the lock).
  void queued(std::unique_lock<std::mutex>& lock);

  int fd_;
  mutable std::mutex mutex_;
  std::string pending_;
  std::string spare_;  // the last batch's buffer, for the next one (only the writing thread uses it)
  bool writing_ = false;
  bool broken_ = false;
  std::size_t writes_ = 0;
  bool held_ = false;  // pending_ holds lines of a Hold
  std::chrono::steady_clock::time_point held_since_;
};

// Defers this thread's lines while it lives (see above). Nests; never held across a wait.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

}  // namespace tovira::platform::line_out
