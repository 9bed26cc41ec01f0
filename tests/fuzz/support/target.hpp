// The fuzz targets: each file under targets/ registers one entry point that takes an input of
// outside bytes and hands it to the product's own reader. The same entry points run as
// libFuzzer programs (driver.cpp) and, over the kept inputs, in the regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::fuzz {

using Entry = void (*)(std::string_view input);

struct Target {
  const char* name;
  Entry entry;
};

// Every target linked into this program, in registration order.
const std::vector<Target>& targets();

struct Registration {
  Registration(const char* name, Entry entry);
};

// Takes an input apart without copying: a leading byte for choices, pieces cut at a
// separator, the rest. Past the end every read gives zero or an empty piece, so a target
// never needs to check the length itself.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  // Up to the next `separator` (which is dropped), or the rest when there is none.
  std::string_view piece(std::string_view separator) {
    auto at = data_.find(separator);
    std::string_view out = data_.substr(0, at);
    data_.remove_prefix(at == std::string_view::npos ? data_.size() : at + separator.size());
    return out;
  }
  std::string_view rest() {
    std::string_view out = data_;
    data_ = {};
    return out;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// Chunk sizes for stream readers, taken from a seed byte so the same input is also read in
// pieces of 1, 2, 3 … bytes: the readers must give the same result for any chunking.
std::vector<std::string_view> chunks(std::string_view data, std::uint8_t seed);

}  // namespace tovira::fuzz

#define TOVIRA_FUZZ_TARGET(name)                                                              \
  static void tovira_fuzz_entry_##name(std::string_view input);                               \
  [[maybe_unused]] static const ::tovira::fuzz::Registration tovira_fuzz_registration_##name( \
      #name, tovira_fuzz_entry_##name);                                                       \
  static void tovira_fuzz_entry_##name(std::string_view input)
