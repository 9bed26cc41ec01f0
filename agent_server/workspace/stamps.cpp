#include "agent_server/workspace/stamps.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>

namespace tovira_app_server::agent_tools {

namespace {

// Changes closer to now than this may share their clock tick with one still to come: file
// systems stamp with a coarse clock, some (FAT, a few network ones) to the second or two.
constexpr long long kSettledNanos = 2'000'000'000LL;

long long nanos(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

std::string holder_of(const std::string& name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : name.substr(0, slash);
}

}  // namespace

std::vector<std::string> names_on_the_way(const std::vector<std::filesystem::path>& paths) {
  std::set<std::string> names;
  for (const auto& p : paths) {
    if (!p.is_absolute()) continue;
    std::filesystem::path walked = p.root_path();
    for (const auto& c : p.relative_path()) {
      walked /= c;
      names.insert(walked.native());
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

NameWatch::Stamp NameWatch::stamp_of(const std::string& dir, bool& settled) {
  Stamp s;
  settled = false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mode = st.st_mode;
  s.mtime = nanos(st.st_mtim);
  s.ctime = nanos(st.st_ctim);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  settled = nanos(now) - s.ctime >= kSettledNanos;
  return s;
}

std::string NameWatch::identity_of(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return "-";
  std::string out =
      std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_mode & S_IFMT);
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t len = ::readlink(name.c_str(), target, sizeof target);
    out += '>';
    if (len > 0) out.append(target, static_cast<std::size_t>(len));
  }
  return out;
}

void NameWatch::take(const std::vector<std::string>& names) {
  dirs_.clear();
  std::set<std::string> all(names.begin(), names.end());
  std::map<std::string, std::vector<std::string>> by_dir;
  for (const std::string& n : all)
    if (std::string holder = holder_of(n); !holder.empty() && n != "/") by_dir[holder].push_back(n);
  for (auto& [dir, inside] : by_dir) {
    bool settled = false;
    Stamp s = stamp_of(dir, settled);
    // Nothing is below a missing directory that is itself watched in the one holding it: it
    // can only appear with a change there.
    if (!s.present && all.count(dir)) continue;
    Dir d{dir, s, s.present && settled, {}};
    for (const std::string& n : inside) d.names.emplace_back(n, identity_of(n));
    dirs_.push_back(std::move(d));
  }
}

bool NameWatch::unchanged() {
  for (Dir& d : dirs_) {
    bool settled = false;
    Stamp now = stamp_of(d.path, settled);
    if (d.trusted && now == d.stamp) continue;
    for (const auto& [name, was] : d.names)
      if (identity_of(name) != was) return false;
    if (now.present && settled) {
      d.stamp = now;
      d.trusted = true;
    }
  }
  return true;
}

}  // namespace tovira_app_server::agent_tools
