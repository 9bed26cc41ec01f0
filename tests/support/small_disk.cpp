#include "tests/support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tovira::testing {

namespace {

constexpr const char* kFiller = ".filler";

}  // namespace

std::unique_ptr<SmallDisk> SmallDisk::mount(const std::filesystem::path& folder, std::size_t bytes, std::string& why) {
  if (::geteuid() != 0) {
    why = "a disk of its own is a tmpfs, which only root may mount";
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // What the folder held goes onto the new disk: the mount would hide it otherwise.
  std::filesystem::path aside = folder.string() + ".before-small-disk";
  std::filesystem::rename(folder, aside, ec);
  if (ec) {
    why = "cannot set the folder aside: " + ec.message();
    return nullptr;
  }
  std::filesystem::create_directory(folder, ec);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tovira-small-disk", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why = std::string("mount of a tmpfs failed: ") + std::strerror(errno);
    std::filesystem::remove(folder, ec);
    std::filesystem::rename(aside, folder, ec);
    return nullptr;
  }
  std::filesystem::copy(aside, folder, std::filesystem::copy_options::recursive, ec);
  std::filesystem::remove_all(aside, ec);
  return std::unique_ptr<SmallDisk>(new SmallDisk(folder));
}

SmallDisk::~SmallDisk() { ::umount2(folder_.c_str(), MNT_DETACH); }

bool SmallDisk::fill() {
  int fd = ::open((folder_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(64 * 1024, 'x');
  bool full = false;
  // Smaller and smaller writes take the last pages as well.
  for (std::size_t size = block.size(); size > 0 && !full;) {
    ssize_t n = ::write(fd, block.data(), size);
    if (n < 0 && errno == ENOSPC) {
      if (size == 1) full = true;
      size /= 2;
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return full;
}

void SmallDisk::make_room() {
  std::error_code ec;
  std::filesystem::remove(folder_ / kFiller, ec);
}

}  // namespace tovira::testing
