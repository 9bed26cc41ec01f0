// The libFuzzer entry of one fuzz program: the program links exactly one target.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/support/target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tovira::fuzz::Entry entry = [] {
    const auto& all = tovira::fuzz::targets();
    if (all.size() != 1) {
      std::fprintf(stderr, "a fuzz program links exactly one target, this one has %zu\n", all.size());
      std::abort();
    }
    return all.front().entry;
  }();
  entry(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
