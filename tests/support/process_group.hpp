// What tests need to see of a process group: who is still in it, and whether it ends.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovira::testing {

// Live members of a process group, read from /proc (zombies left out: they hold nothing).
inline std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') found.push_back(std::stoi(name));
  }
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

}  // namespace tovira::testing
