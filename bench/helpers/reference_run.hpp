// What the benches that time ours against a reference program in the same run share: the
// reference program's own figure, and the mean of our timed loop.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovira::bench {

// The number a reference program prints on its first line (its mean in nanoseconds); 0 when
// it cannot be started or prints nothing.
inline double reference_figure(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[64] = {};
  bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::atof(line) : 0;
}

// The mean wall time of one of `state`'s iterations since `started`, in nanoseconds.
inline double mean_ns_since(std::chrono::steady_clock::time_point started, const benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() /
         static_cast<double>(state.iterations());
}

}  // namespace tovira::bench
