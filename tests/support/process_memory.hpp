// This process's own memory and CPU figures, as the kernel reports them.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tovira::testing {

// CPU time this process has used, user and system, in seconds.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Resident anonymous memory (heap, stacks, other private mappings) in KiB; 0 if unreadable.
inline long anonymous_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return 0;
}

// What the program holds: its resident anonymous memory, or in a sanitized build the blocks
// it has allocated and not freed. A sanitizer's allocator pads every block and keeps freed
// ones resident for a while to catch a later use, so there the resident figure grows with
// what was freed as much as with what is kept.
inline long held_kib() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  return anonymous_kib();
#endif
}

// The most the program held (above) while `work` runs, above what it held before, in KiB
// (sampled every 2 ms on a thread of its own).
template <typename Work>
long peak_anonymous_growth_kib(Work&& work) {
  long before = held_kib();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      long now = held_kib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done = true;
  sampler.join();
  return peak - before;
}

}  // namespace tovira::testing
