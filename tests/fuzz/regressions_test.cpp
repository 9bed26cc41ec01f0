// Every input a fuzz target keeps (a case that once crashed, hung or tripped a sanitizer, and
// the hand-made seeds) is fed to its target again, so a fault that was fixed stays fixed in
// every build, not only under the fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/fuzz/support/target.hpp"

namespace tovira::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> kept(const std::string& target) {
  std::vector<fs::path> out;
  for (const char* kind : {"regressions", "seeds"}) {
    fs::path dir = fs::path(TOVIRA_FUZZ_DIR) / kind / target;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (entry.is_regular_file()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KeptInputs : public ::testing::TestWithParam<Target> {};

TEST_P(KeptInputs, RunWithoutFault) {
  for (const auto& path : kept(GetParam().name)) {
    SCOPED_TRACE(path.string());
    GetParam().entry(contents(path));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, KeptInputs, ::testing::ValuesIn(targets()),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// A folder of kept inputs whose target is gone (renamed, removed) would silently stop
// running; every folder names a registered target.
TEST(KeptInputs, EveryFolderHasItsTarget) {
  std::set<std::string> names;
  for (const auto& t : targets()) names.insert(t.name);
  for (const char* kind : {"regressions", "seeds"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(TOVIRA_FUZZ_DIR) / kind, ec))
      if (entry.is_directory()) {
        EXPECT_TRUE(names.contains(entry.path().filename().string())) << entry.path();
      }
  }
}

}  // namespace
}  // namespace tovira::fuzz
