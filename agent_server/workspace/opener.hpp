// The one opener of the files whose bytes the server reads for a tool, a loader or a record:
// the workspace's readers, the writers reading the content they replace, the change records,
// mail attachments, skills, plugins and documents. It opens one name below an open folder,
// never through a symbolic link and only as a regular file, and judges the file by what it is
// against the whole protected list of the session (the application's own folders included):
// a protected file reached under another name (a hard link) is refused, whatever the name.
// The application's own stores and configuration are read by their own code;
// scripts/check-openers fails on any other file opened for reading.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_server/workspace/links.hpp"
#include "platform/fs/dir.hpp"

namespace tovira_app_server::agent_tools {

using Fd = tovira::platform::fs::Fd;

// One opened file with what fstat reported of it.
struct OpenFile {
  Fd fd;
  struct stat meta {};
};

// Why a name was not opened; each reader says it in its own words.
enum class Unopened {
  kMissing,      // no such name
  kNameTooLong,  // the name is longer than the file system allows
  kNoDetails,    // the name could not be looked at
  kDirectory,    // a folder
  kNotRegular,   // a symbolic link, a device, a pipe or a socket
  kCannotOpen,   // the open itself failed (no permission, for one)
  kProtected,    // a protected file under another name
  kUndecided,    // several names, where the protected places could not all be looked at
};

// What a reader calls each of these, in its own words.
struct OpenWords {
  const char* missing;
  const char* name_too_long;
  const char* no_details;
  const char* directory;
  const char* not_regular;
  const char* cannot_open;
  const char* protected_;
  const char* undecided;
  const char* of(Unopened why) const;
};

struct OpenOptions {
  // Shares the look at the protected places between the files of one operation.
  LinkedFiles* seen = nullptr;
  // The caller's listing already saw a regular file under this name (its d_type): the look
  // before opening is left out; the one after it still holds.
  bool listed_regular = false;
};

// `name` below the folder `dir`, for reading.
std::expected<OpenFile, Unopened> open_for_reading(int dir, const std::string& name,
                                                   const std::vector<std::filesystem::path>& protected_list,
                                                   OpenOptions options = {});

}  // namespace tovira_app_server::agent_tools
