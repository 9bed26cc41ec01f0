// This process's own memory figures, as the kernel reports them.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tovira::testing {

// Resident anonymous memory (heap, stacks, other private mappings) in KiB; 0 if unreadable.
inline long anonymous_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return 0;
}

// The highest anonymous resident memory seen while `work` runs, above what it was before,
// in KiB (sampled every 2 ms on a thread of its own).
template <typename Work>
long peak_anonymous_growth_kib(Work&& work) {
  long before = anonymous_kib();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      long now = anonymous_kib();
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
