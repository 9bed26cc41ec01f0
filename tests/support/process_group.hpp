// What tests need to see of a process group: who is still in it, and whether it ends; and
// which processes this one has started are still there.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tovira::testing {

// A process as /proc shows it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = 0;
  std::string cmdline;  // arguments joined by blanks
};

// A file of /proc as far as it can be read: reading one of a process that has just ended fails
// with ESRCH, which a stream buffer's iterator would throw.
inline std::string proc_file(const std::filesystem::path& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  ::close(fd);
  return text;
}

// The processes running now (zombies left out: they hold nothing); one that ends while it is
// being read is left out too.
inline std::vector<ProcessEntry> live_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    ProcessEntry p;
    std::from_chars(name.data(), name.data() + name.size(), p.pid);
    std::istringstream rest(line.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgrp;
    if (!rest || p.state == 'Z' || p.state == 'X') continue;
    p.cmdline = proc_file(entry.path() / "cmdline");
    for (char& c : p.cmdline)
      if (c == '\0') c = ' ';
    out.push_back(std::move(p));
  }
  return out;
}

// Live members of a process group.
inline std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> found;
  for (const auto& p : live_processes())
    if (p.pgrp == pgid) found.push_back(p.pid);
  return found;
}

// A killed process lingers until the kernel has taken it down; on a loaded machine that is
// not immediate, so look again for a while before calling the group alive.
inline bool group_ends(pid_t pgid, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (group_members(pgid).empty()) return true;
  return group_members(pgid).empty();
}

// The processes this one has started, from any of its threads, that are still there (zombies
// included: a child not yet reaped is still a child).
inline std::set<pid_t> child_processes() {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::istringstream in(proc_file(task.path() / "children"));
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  return out;
}

}  // namespace tovira::testing
