#include "desktop/browser/extension/port_holder.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "platform/http_server/socket_owner.hpp"

namespace tovira_desktop::browser::extension {

namespace {

// Enough for any desktop; the scan stops there rather than walk a machine without end.
constexpr int kMaxProcesses = 8192;
constexpr int kMaxFiles = 262144;

std::set<unsigned long> listening_inodes(uint16_t port) {
  std::set<unsigned long> out;
  tovira::platform::http_server::for_each_socket_row([&](const auto& row) {
    auto colon = row.local.rfind(':');
    if (colon != std::string::npos && row.state == "0A" && row.inode != 0 &&
        std::stoul(row.local.substr(colon + 1), nullptr, 16) == port)
      out.insert(row.inode);
    return true;
  });
  return out;
}

std::string link_of(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && n < ssize_t(sizeof buf) ? std::string(buf, std::size_t(n)) : std::string();
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The same program: the same executable file, or one of the same name (another build or
// installation of it).
bool same_program(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  struct stat theirs {
  }, ours{};
  if (::stat((dir + "/exe").c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 &&
      theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino)
    return true;
  std::string name = base_name(link_of(dir + "/exe"));
  return !name.empty() && name == base_name(link_of("/proc/self/exe"));
}

}  // namespace

PortHolder port_holder(uint16_t port) {
  auto inodes = listening_inodes(port);
  if (inodes.empty()) return PortHolder::Unknown;
  DIR* proc = ::opendir("/proc");
  if (!proc) return PortHolder::Unknown;
  const pid_t self = ::getpid();
  int processes = 0, files = 0;
  std::optional<pid_t> holder;
  while (dirent* e = ::readdir(proc)) {
    if (holder || processes >= kMaxProcesses || files >= kMaxFiles) break;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ++processes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // another user's
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.' || ++files >= kMaxFiles) continue;
      std::string target = link_of(fd_dir + "/" + f->d_name);
      if (!target.starts_with("socket:[")) continue;
      unsigned long inode = std::strtoul(target.c_str() + 8, nullptr, 10);
      if (inodes.count(inode)) {
        holder = pid_t(pid);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  if (!holder) return PortHolder::Unknown;
  if (*holder == self) return PortHolder::ThisProcess;
  return same_program(*holder) ? PortHolder::ThisProgram : PortHolder::Other;
}

}  // namespace tovira_desktop::browser::extension
