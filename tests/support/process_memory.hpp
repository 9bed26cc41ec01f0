// This process's own memory figures, as the kernel reports them.
#pragma once

#include <fstream>
#include <string>

namespace tovira::testing {

// Resident anonymous memory (heap, stacks, other private mappings) in KiB; 0 if unreadable.
inline long anonymous_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return 0;
}

}  // namespace tovira::testing
