#include "agent_server/workspace/opener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovira_app_server::agent_tools {

const char* OpenWords::of(Unopened why) const {
  switch (why) {
    case Unopened::kMissing: return missing;
    case Unopened::kNameTooLong: return name_too_long;
    case Unopened::kNoDetails: return no_details;
    case Unopened::kDirectory: return directory;
    case Unopened::kNotRegular: return not_regular;
    case Unopened::kCannotOpen: return cannot_open;
    case Unopened::kProtected: return protected_;
    case Unopened::kUndecided: break;
  }
  return undecided;
}

std::expected<OpenFile, Unopened> open_for_reading(int dir, const std::string& name,
                                                   const std::vector<std::filesystem::path>& protected_list,
                                                   OpenOptions options) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::unexpected(Unopened::kMissing);
  // A look before opening: opening a device or a pipe can already do something.
  if (!options.listed_regular) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::unexpected(Unopened::kMissing);
      if (errno == ENAMETOOLONG) return std::unexpected(Unopened::kNameTooLong);
      return std::unexpected(Unopened::kNoDetails);
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(Unopened::kDirectory);
    if (!S_ISREG(st.st_mode)) return std::unexpected(Unopened::kNotRegular);
  }
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // The name was swapped for a link, or went, between the look and the open.
    if (errno == ELOOP) return std::unexpected(Unopened::kNotRegular);
    if (errno == ENOENT) return std::unexpected(Unopened::kMissing);
    if (errno == ENAMETOOLONG) return std::unexpected(Unopened::kNameTooLong);
    if (errno == EISDIR) return std::unexpected(Unopened::kDirectory);
    return std::unexpected(Unopened::kCannotOpen);
  }
  OpenFile out{Fd(fd), {}};
  // What counts is the file opened, whatever the name stood for a moment before.
  if (::fstat(fd, &out.meta) != 0) return std::unexpected(Unopened::kNoDetails);
  if (S_ISDIR(out.meta.st_mode)) return std::unexpected(Unopened::kDirectory);
  if (!S_ISREG(out.meta.st_mode)) return std::unexpected(Unopened::kNotRegular);
  if (out.meta.st_nlink > 1 && !protected_list.empty()) {
    Linked verdict;
    if (options.seen) {
      verdict = options.seen->judge(out.meta, fd);
    } else {
      LinkedFiles once(protected_list);
      verdict = once.judge(out.meta, fd);
    }
    if (verdict == Linked::kProtected) return std::unexpected(Unopened::kProtected);
    if (verdict == Linked::kUndecided) return std::unexpected(Unopened::kUndecided);
  }
  return out;
}

}  // namespace tovira_app_server::agent_tools
