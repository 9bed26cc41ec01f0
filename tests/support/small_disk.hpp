// A file system of a few MiB of its own, mounted over a folder of a test's home: what a full
// disk does to the programs that write there, for real. It is a tmpfs, so only a process that
// may mount (root) gets one; a test without it says why and skips.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace tovira::testing {

class SmallDisk {
 public:
  // Mounted over `folder` (made when missing); what the folder held is copied onto the new
  // disk first. None, with the reason in `why`, when it cannot be mounted.
  static std::unique_ptr<SmallDisk> mount(const std::filesystem::path& folder, std::size_t bytes, std::string& why);
  // Unmounted lazily, so a file a program still holds open does not keep it.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Takes every free byte of the disk; false when it could not.
  bool fill();
  // Gives back what `fill` took.
  void make_room();

 private:
  explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace tovira::testing
