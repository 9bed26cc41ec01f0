// What the names a resolution looked up stood for, checked cheaply later. A name in a
// directory is created, removed, renamed over or replaced by a link (symbolic links cannot
// be pointed elsewhere in place) only with a new change time of that directory, which no
// caller can set back; while a directory keeps its stamp, every name in it stands for what it
// did, and a cache of resolutions is checked with one stat per directory instead of one per
// name. A directory whose stamp moved (a busy one, such as /tmp) or is too fresh to tell a
// later change within the same clock tick from it has its names looked at one by one.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovira_app_server::agent_tools {

// Every name on the way to each of `paths` (absolute ones), the paths themselves included:
// what resolving any of them depends on.
std::vector<std::string> names_on_the_way(const std::vector<std::filesystem::path>& paths);

class NameWatch {
 public:
  // Notes what `names` (absolute paths) stand for now.
  void take(const std::vector<std::string>& names);
  // Whether every name still stands for the same file, of the same kind, a link still for
  // the same text. A directory found unchanged name by name keeps its new stamp once that
  // has settled.
  bool unchanged();
  bool empty() const { return dirs_.empty(); }

 private:
  struct Stamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    long long mtime = 0, ctime = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Dir {
    std::string path;
    Stamp stamp;
    bool trusted = false;                                    // the stamp had settled when it was taken
    std::vector<std::pair<std::string, std::string>> names;  // name, what it stood for
  };
  static Stamp stamp_of(const std::string& dir, bool& settled);
  static std::string identity_of(const std::string& name);
  std::vector<Dir> dirs_;
};

}  // namespace tovira_app_server::agent_tools
