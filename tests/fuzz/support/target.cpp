#include "tests/fuzz/support/target.hpp"

namespace tovira::fuzz {

namespace {
std::vector<Target>& registry() {
  static std::vector<Target> all;
  return all;
}
}  // namespace

const std::vector<Target>& targets() { return registry(); }

Registration::Registration(const char* name, Entry entry) { registry().push_back({name, entry}); }

std::vector<std::string_view> chunks(std::string_view data, std::uint8_t seed) {
  std::vector<std::string_view> out;
  if (seed == 0) {
    out.push_back(data);
    return out;
  }
  // Sizes cycle through 1 .. seed, so small seeds give byte-wise reading and large ones a
  // mix of short and long pieces.
  std::size_t size = 1;
  while (!data.empty()) {
    std::size_t n = std::min(size, data.size());
    out.push_back(data.substr(0, n));
    data.remove_prefix(n);
    size = size % seed + 1;
  }
  return out;
}

}  // namespace tovira::fuzz
