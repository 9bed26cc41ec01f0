// The workspace handle: a directory opened once as a descriptor with its protected list.
// Paths from models and the page become paths relative to the root; directories and
// files below it are opened one component at a time without following symbolic links,
// so a link inside the workspace never leads out of it, and credential locations are
// refused by a literal, component-wise comparison, and a protected file reached under
// another name (a hard link) by what it is.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/workspace/links.hpp"
#include "agent_server/workspace/opener.hpp"
#include "platform/fs/dir.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools {

using Path = std::filesystem::path;
using Json = tovira::platform::json::Json;

// Whether a path text holds a NUL. Such a path is refused before any check or open: the
// system calls would cut the name at the NUL, so a check made on the whole text would not
// be about the file that is opened.
bool has_nul(std::string_view text);

// Whether `path` lies in or under `base`, component by component, byte for byte.
bool under(const Path& path, const Path& base);
// The text of a path with repeated separators and "." components after the first removed.
std::string normal_text(std::string_view path);
// `under` on two texts in normal form.
bool under_normal(std::string_view path, std::string_view base);

// Canonical form (realpath), or none.
std::optional<Path> canonical_path(const Path& path);
// The current user's home directory (HOME, else the password database).
std::optional<Path> home_directory();

namespace files {
struct Entry {
  std::string name;
  std::string path;
  Path absolute;
  bool directory = false;
  Json to_json() const;
};
}  // namespace files

class Workspace {
 public:
  // None for a blank, missing, unopenable or protected root.
  static std::optional<Workspace> open(std::string_view root, const Path& agent_home,
                                       const std::optional<Path>& database_path);
  static std::vector<Path> protections(const Path& agent_home, const std::optional<Path>& database_path,
                                       const std::vector<Path>& protected_paths);
  // A workspace over an already checked directory (outside access, memory, tests).
  static tovira::platform::Result<Workspace> over(const Path& root, std::vector<Path> protected_list);

  Workspace(Workspace&&) = default;
  Workspace& operator=(Workspace&&) = default;

  const Path& root() const { return root_; }
  const std::vector<Path>& protected_list() const { return protected_; }
  void add_protected(Path entry);
  int dir() const { return dir_.get(); }

  tovira::platform::Result<Path> relative(const Path& path) const;
  // `relative` for a writer, which says what a refused write is in its own words: a path
  // that leaves the workspace, or a protected target.
  tovira::platform::Result<Path> write_relative(const Path& path) const;
  tovira::platform::Result<Path> file_path(std::string_view text) const;
  tovira::platform::Result<Fd> open_dir(const Path& relative) const;
  // The openers go through the one opener (opener.hpp) with this workspace's protected list,
  // each in its own words; `seen` shares the look at the protected places between the files
  // of one operation.
  tovira::platform::Result<OpenFile> open_file(const Path& relative, LinkedFiles* seen = nullptr) const;
  tovira::platform::Result<OpenFile> open_binary_file(std::string_view text) const;
  tovira::platform::Result<OpenFile> open_read_file(const Path& path, LinkedFiles* seen = nullptr) const;
  // A file of a directory this workspace listed (its d_type said a regular file), as
  // open_read_file opens it.
  tovira::platform::Result<OpenFile> open_listed_file(int dir_fd, const std::string& name, LinkedFiles* seen) const;
  tovira::platform::Result<struct stat> entry_metadata(const Path& relative) const;
  // One directory item as the file browser lists it; `type` is the stream's d_type. A file
  // shown from it passes `allows_entry` too.
  std::optional<files::Entry> entry(const Path& dir_relative, int dir_fd, std::string_view name,
                                    unsigned char type) const;
  // Whether a file this workspace reached may be shown: anything but a protected file under
  // another name, or one that cannot be told from it. `st` is what fstat reported of it.
  bool allows_file(const struct stat& st, LinkedFiles* seen = nullptr) const;
  // The same for the item `name` of the listed directory `dir_fd` (its stream's d_type).
  bool allows_entry(int dir_fd, const char* name, unsigned char type, LinkedFiles* seen = nullptr) const;
  bool output_is_file(std::string_view text) const;
  std::vector<std::string> existing_outputs(const Json& values) const;
  bool is_protected(const Path& absolute) const;

  // Outside access: a workspace rooted at the directory of an absolute target.
  static tovira::platform::Result<std::pair<Workspace, Path>> external_read(const Path& path,
                                                                            const std::vector<Path>& protected_list);
  static tovira::platform::Result<std::pair<Workspace, Path>> external_target(const Path& path,
                                                                              const std::vector<Path>& protected_list);
  tovira::platform::Result<Workspace> reopen_external(const Path& planned) const;
  static tovira::platform::Result<Workspace> open_memory_directory(const Path& dir);

 private:
  Workspace(Path root, std::vector<Path> prot, Fd dir);
  // What a refused path is called: by the readers, and by the writers.
  struct Refusals;
  tovira::platform::Result<Path> checked_relative(const Path& path, const Refusals& words) const;
  Path root_;
  std::vector<Path> protected_;
  // The protected entries in normal form ("/a/b", no "." and no repeated separators), so a
  // check is a prefix comparison on whole components.
  std::vector<std::string> normal_;
  Fd dir_;
};

// Opens an already canonical directory, refusing every symbolic link on the way.
tovira::platform::Result<Fd> open_canonical_dir(const Path& path);

// The offset just after the newline that ends line `n` (from 1), or none.
std::optional<std::size_t> line_end(std::string_view buffer, std::size_t n);

// Strips `root` from the front of an absolute path, component-wise; none when not a prefix.
std::optional<Path> strip_root(const Path& path, const Path& root);

}  // namespace tovira_app_server::agent_tools
