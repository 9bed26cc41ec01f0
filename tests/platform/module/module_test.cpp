// The part loader over a real part beside the test program (tests/support/module_sample.cc).
#include "platform/module/module.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/module_sample.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace module = tovira::platform::module;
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

// A part cut short by an interrupted copy or a full disk keeps whole headers, so the loader
// would map its segments past the end of the file, where the first touch ends the process.
TEST(Part, APartCutShortIsRefusedAndTheProcessLivesOn) {
  auto sample = module::beside_executable("tovira-sample.so");
  ASSERT_TRUE(sample) << sample.error();
  std::ifstream in(*sample, std::ios::binary);
  const std::string whole{std::istreambuf_iterator<char>(in), {}};
  Elf64_Ehdr header;
  ASSERT_GE(whole.size(), sizeof header);
  std::memcpy(&header, whole.data(), sizeof header);
  // Cut where each loaded segment begins, inside its first page and half way through the file.
  std::vector<std::size_t> cuts{whole.size() / 2};
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, whole.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_LOAD || segment.p_offset == 0 || segment.p_filesz == 0) continue;
    cuts.push_back(segment.p_offset);
    cuts.push_back(segment.p_offset + 1);
  }
  ASSERT_GE(cuts.size(), 3u);
  tovira::testing::TempHome home;
  for (std::size_t cut : cuts) {
    const auto path = home / ("cut-" + std::to_string(cut) + ".so");
    tovira::testing::write(path, whole.substr(0, cut));
    auto address = module::open_symbol(path, "tovira_sample_table");
    ASSERT_FALSE(address) << "a part cut at " << cut << " of " << whole.size() << " bytes was loaded";
    EXPECT_TRUE(address.error().message.starts_with("cannot load " + path.string() + ": ")) << address.error();
  }
  auto intact = module::open_symbol(*sample, "tovira_sample_table");
  EXPECT_TRUE(intact) << intact.error();
}

}  // namespace
