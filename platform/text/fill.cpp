// The placeholder filler has a file of its own: the Code Mode worker fills its messages
// with it, and an archive member free of ICU keeps ICU out of the executable the worker
// starts from.
#include "platform/text/text.hpp"

namespace tovira::platform::text {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace tovira::platform::text
