// A small part for the part loader's tests (tests/platform/module), built beside the test
// programs as tovira-sample.so.
#pragma once

#include <cstdint>

namespace tovira::testing {

struct SampleTable {
  static constexpr std::uint32_t kRevision = 3;
  std::uint32_t revision = kRevision;
  int (*twice)(int) = nullptr;
};

}  // namespace tovira::testing
