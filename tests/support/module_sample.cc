// The sample part: its table, and one left from an older revision of it.
#include "tests/support/module_sample.hpp"

namespace {
int twice(int v) { return 2 * v; }
}  // namespace

extern "C" __attribute__((visibility("default"))) const tovira::testing::SampleTable* tovira_sample_table() {
  static const tovira::testing::SampleTable table{.revision = tovira::testing::SampleTable::kRevision, .twice = &twice};
  return &table;
}

extern "C" __attribute__((visibility("default"))) const tovira::testing::SampleTable* tovira_sample_stale() {
  static const tovira::testing::SampleTable table{.revision = tovira::testing::SampleTable::kRevision - 1,
                                                  .twice = &twice};
  return &table;
}
