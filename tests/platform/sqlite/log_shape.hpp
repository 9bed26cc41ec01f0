// The shape of a write-ahead log file as a reader of the file finds it: its size, where the
// frames of its current generation end, and whether only zeros follow them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tovira::testing {

struct LogShape {
  int64_t size = 0;
  int64_t frames = 0;       // frames whose salt matches the header's, from the first on
  int64_t frames_end = 0;   // the offset after the last of them
  bool zeros_after = true;  // every byte after it is zero
};

// Frames are counted up to the first whose page number is 0 or whose salt is not the header's
// (not checking checksums: the callers' logs hold no rolled-back frames of the current salt).
inline LogShape log_shape(const std::filesystem::path& log, int64_t page_size = 4096) {
  std::ifstream in(log, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto be32 = [&](std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  };
  LogShape out;
  out.size = static_cast<int64_t>(s.size());
  if (s.size() < 32) return out;
  const int64_t frame = 24 + page_size;
  out.frames_end = 32;
  while (out.frames_end + frame <= out.size) {
    auto at = static_cast<std::size_t>(out.frames_end);
    if (be32(at) == 0 || be32(at + 8) != be32(16) || be32(at + 12) != be32(20)) break;
    out.frames_end += frame;
    ++out.frames;
  }
  for (auto i = static_cast<std::size_t>(out.frames_end); i < s.size(); ++i)
    if (s[i] != 0) {
      out.zeros_after = false;
      break;
    }
  return out;
}

}  // namespace tovira::testing
