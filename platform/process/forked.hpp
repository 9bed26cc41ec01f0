// Work in a forked copy of this process, for libraries that offer no way to bound or stop
// what they do with hostile input (the PDF reader, the picture codecs).
//
// The copy runs one function under an address-space limit and a CPU limit, writes what it
// found to a pipe and ends with _exit; the caller reads the pipe, ends the copy at its
// deadline or as soon as it is stopped, and always reaps it. A file built to exhaust the
// library then ends the copy, never the caller: the copy is also the first process the
// kernel's out-of-memory killer takes, and it dies with the thread that forked it.
//
// A copy of a process with threads holds none of them, so `work` must touch nothing that
// another thread may have held at the fork beyond the C library's own allocator (which
// glibc hands over sound): no logger, no lock of ours, no I/O but its pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace tovira::platform::process {

struct ForkLimits {
  std::chrono::milliseconds time{20'000};  // wall time; CPU time is held to about the same
  // What the copy may map beyond what it inherits (room free in the heap it inherits is
  // used first).
  std::size_t memory = std::size_t{1} << 30;
};

enum class ForkEnd {
  Finished,    // the copy closed its pipe (it ended, or ends now)
  TimeLimit,   // the deadline came first; the copy was killed
  Stopped,     // `stop` said so; the copy was killed
  Refused,     // `take` refused what arrived, or the pipe broke; the copy was killed
  NotStarted,  // no pipe or no fork
};

struct ForkOutcome {
  ForkEnd end = ForkEnd::NotStarted;
  int status = 0;  // waitpid's status of the copy
  // Whether the copy ended by `signal` (SIGKILL, SIGXCPU, SIGSEGV, ...).
  bool signalled(int signal) const;
  // Whether the CPU limit or the deadline ended it.
  bool out_of_time() const;
};

// Runs `work` in a copy of this process with the write end of a pipe (as descriptor 3, the
// only one it keeps open besides 0 to 2); the copy ends with work's value as its exit
// status. Each chunk the copy writes reaches `take` here; false ends the copy. `stop` is
// asked between reads, at least every 50 ms.
ForkOutcome run_forked(const ForkLimits& limits, const std::function<bool()>& stop,
                       const std::function<int(int fd)>& work, const std::function<bool(std::string_view)>& take);

// For `work`: writes all of `data` to `fd`; false when the reader is gone.
bool write_all(int fd, std::string_view data);

}  // namespace tovira::platform::process
