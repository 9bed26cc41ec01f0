// Regular files with more than one name. A protected file given another name inside a
// workspace (a hard link) is out of reach of the protected list, which is about names; such
// a file is judged by what it is instead: its device and inode are looked for among the files
// of the protected places, and where those cannot all be looked at, it is refused. A file
// with one name is what its name says and costs nothing here.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

namespace tovira_app_server::agent_tools {

class LinkedFiles {
 public:
  // `protected_list` outlives this object.
  explicit LinkedFiles(const std::vector<std::filesystem::path>& protected_list) : list_(protected_list) {}
  // Whether the file `st` describes may be read: anything but a regular file with more than
  // one name passes; such a file passes when it is none of the protected files. The
  // protected places are looked at once, at the first file that needs it, for everything
  // this object is asked afterwards: keep one for an operation, not longer.
  bool allows(const struct stat& st);
  // Looks at the protected places now, where `allows` would at its first file that needs it.
  void prepare() {
    if (!scanned_ && !list_.empty()) scan();
  }

 private:
  void scan();
  void scan_dir(int dir, unsigned depth);
  const std::vector<std::filesystem::path>& list_;
  bool scanned_ = false;
  bool complete_ = true;
  std::size_t budget_ = 0;
  std::set<std::pair<dev_t, ino_t>> files_;
};

}  // namespace tovira_app_server::agent_tools
