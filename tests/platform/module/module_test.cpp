// The part loader over a real part beside the test program (tests/support/module_sample.cc).
#include "platform/module/module.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/module_sample.hpp"

namespace {

using tovira::platform::module::Part;
using tovira::testing::SampleTable;

int thrice(int v) { return 3 * v; }
const SampleTable* linked_sample() {
  static const SampleTable table{.revision = SampleTable::kRevision, .twice = &thrice};
  return &table;
}

TEST(Part, OpensThePartBesideTheExecutableOnceAndCallsItsTable) {
  Part<SampleTable> part("tovira-sample.so", "tovira_sample_table", "sample", nullptr);
  auto table = part.get();
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->twice(21), 42);
  auto again = part.get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *table);
}

TEST(Part, ALinkedInTableIsUsedWithoutOpeningAFile) {
  Part<SampleTable> part("no-such-part.so", "tovira_sample_table", "sample", &linked_sample);
  auto table = part.get();
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->twice(5), 15);
}

// What cannot be used is refused with the same first words, and the reason after them.
TEST(Part, APartThatCannotBeUsedIsRefusedWithItsReason) {
  struct Case {
    const char* file;
    const char* symbol;
    std::string reason;
  };
  const Case cases[] = {
      {"no-such-part.so", "tovira_sample_table", "(cannot load "},
      {"tovira-sample.so", "tovira_no_such_table", "has no tovira_no_such_table)"},
      {"tovira-sample.so", "tovira_sample_stale", "(tovira-sample.so is from another build)"},
  };
  for (const auto& c : cases) {
    Part<SampleTable> part(c.file, c.symbol, "sample", nullptr);
    auto table = part.get();
    ASSERT_FALSE(table) << c.symbol;
    EXPECT_TRUE(table.error().message.starts_with("the sample part is missing: reinstall (")) << table.error();
    EXPECT_NE(table.error().message.find(c.reason), std::string::npos) << table.error();
  }
}

}  // namespace
