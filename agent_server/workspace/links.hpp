// Regular files with more than one name. A protected file given another name inside a
// workspace (a hard link) is out of reach of the protected list, which is about names; such
// a file is judged by what it is instead: its device and inode are looked for among the files
// of the protected places. A file with one name is what its name says and costs nothing here.
//
// What the places hold is kept between reads, for the whole process: every folder looked at
// keeps its stamp, and while a folder keeps it, the names in it stand for what they did, so
// a later look lists again only the folders whose stamp moved. A place that cannot be looked
// at whole (deeper or larger than one look may go, or unreadable) leaves a file of several
// names undecided only where it could be one of that place's files: on a device that place
// can hold.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace tovira_app_server::agent_tools {

// What the protected places say of a file.
enum class Linked {
  kAllowed,    // one name, not a regular file, or none of the protected files
  kProtected,  // one of the protected files, under another name
  kUndecided,  // several names, on a device a place that was not looked at whole can hold
};

// How long a folder's stamp must stand before it is trusted to show the next change in it
// (2 s: a change within the same clock tick can leave the stamp as it was); tests shorten it.
void set_link_settle_seconds(int seconds);

class LinkedFiles {
 public:
  // `protected_list` outlives this object.
  explicit LinkedFiles(const std::vector<std::filesystem::path>& protected_list);
  ~LinkedFiles();
  LinkedFiles(const LinkedFiles&) = delete;
  LinkedFiles& operator=(const LinkedFiles&) = delete;

  // The file `st` describes; `fd` is the opened file, or -1 where there is none. The places
  // are brought up to date once, at the first file that needs it, for everything this
  // object is asked afterwards: keep one for an operation, not longer.
  Linked judge(const struct stat& st, int fd = -1);
  bool allows(const struct stat& st) { return judge(st) == Linked::kAllowed; }
  // Brings the places up to date now and keeps what they hold in this object, so that
  // judging needs nothing shared afterwards (a forked child judges with it).
  void prepare();
  const std::vector<std::filesystem::path>& list() const { return list_; }

 private:
  struct View;
  bool look();
  const std::vector<std::filesystem::path>& list_;
  std::unique_ptr<View> view_;
};

}  // namespace tovira_app_server::agent_tools
