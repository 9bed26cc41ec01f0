/*
 * Turns path text into files and folders below one opened root, refusing whatever leaves the root
 * or lies in a protected place. Path text is first checked as text (relative, write_relative,
 * file_path), then open_dir walks from the root descriptor one component at a time, and the last
 * name is opened or examined below the folder reached. The text checks and the walk depend on each
 * other: the walk does not judge "..", and the text checks know nothing of links. The protected
 * list is held twice, as paths for the opener and as normal text for comparisons.
 */
#include "agent_server/workspace/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "agent_server/workspace/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::agent_tools {

namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

// The components of a path as the lies-in-or-under rule counts them: the root, then the
// names; repeated separators and "." after the first component are not components.
std::vector<std::string> components(const Path& p) {
  // "/a//b/./c/" gives "/", "a", "b", "c": the iterator yields an empty last element for the
  // trailing separator, and that is dropped too. ".." stays in as an ordinary component, because
  // nothing is resolved here.
  std::vector<std::string> out;
  bool first = true;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty()) continue;
    if (s == "." && !first) continue;
    out.push_back(std::move(s));
    first = false;
  }
  return out;
}

bool is_normal(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name != "/" && !has_nul(name);
}

// What the folder `name` below `dir` that did not open is, by what the open said. A link
// opened as a folder without following it says "not a folder": it is told apart by a look.
const char* dir_failure(int dir, const std::string& name, int err) {
  struct stat st {};
  // The look may overwrite errno, which is why the caller's value arrives as a parameter. If the
  // look itself fails, the switch below still answers from that first error.
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return texts::kDirLink;
  switch (err) {
    case ENOENT: return texts::kDirMissing;
    case ENOTDIR: return texts::kNotADirOnTheWay;
    case ELOOP: return texts::kDirLink;
    case EACCES:
    case EPERM: return texts::kDirNoPermission;
    case ENAMETOOLONG: return texts::kNameTooLong;
    default: return texts::kCannotOpenWorkspaceDir;
  }
}

// The words of open_read_file (and of a listed file opened as it would open it), and of
// open_file.
constexpr OpenWords kReadWords{texts::kNoSuchFile,  texts::kNameTooLong, texts::kCannotStat, texts::kRegularOnly,
                               texts::kRegularOnly, texts::kCannotRead,  texts::kPlainOnly,  texts::kUndecidedLink};
// The first three reasons share one text, so a caller of open_file cannot tell an overlong name
// from an absent file; kReadWords keeps them apart.
constexpr OpenWords kFileWords{texts::kFileMissing, texts::kFileMissing,  texts::kFileMissing,
                               texts::kNotRegular,  texts::kNotRegular,   texts::kCannotReadWorkspaceFile,
                               texts::kPlainOnly,   texts::kUndecidedLink};

}  // namespace

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Works on text alone and keeps "..". "/a//b/./c/" becomes "/a/b/c", "//" becomes "/", and "./a"
// stays "./a", since a leading "." counts as the first component. After a leading "/" there is no
// such exception, so "/./a" becomes "/a".
std::string normal_text(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  std::size_t i = 0;
  bool first = true;
  if (!p.empty() && p[0] == '/') {
    out = "/";
    while (i < p.size() && p[i] == '/') ++i;
    first = false;
  }
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && !(c == "." && !first)) {
      // The separator is added before a name and not after it, so a trailing slash in the input
      // leaves none in the result; after the root "/" none is added, which avoids "//a".
      if (!out.empty() && out.back() != '/') out += '/';
      out += c;
    }
    first = false;
    i = j + 1;
  }
  return out;
}

bool under_normal(std::string_view path, std::string_view base) {
  if (!path.starts_with(base)) return false;
  if (path.size() == base.size()) return true;
  // A prefix must end at a component boundary: with base "/a/b", "/a/b/c" has "/" at index 4 and
  // matches, while "/a/bc" has "c" there and does not. The root "/" already ends in its separator,
  // so it needs no further one.
  return base.ends_with('/') || path[base.size()] == '/';
}

Workspace::Workspace(Path root, std::vector<Path> prot, Fd dir)
    : root_(std::move(root)), protected_(std::move(prot)), dir_(std::move(dir)) {
  // normal_ holds one text for each entry of protected_, in the same order. is_protected reads
  // only normal_ and the openers get only protected_, so a change to one without the other would
  // make them disagree.
  for (const Path& e : protected_) normal_.push_back(normal_text(e.native()));
}

void Workspace::add_protected(Path entry) {
  // The text has to be taken first, because the next line moves the entry away.
  normal_.push_back(normal_text(entry.native()));
  protected_.push_back(std::move(entry));
}

// A path lies under itself, and "/w/a" lies under "/w" while "/wa" does not. Neither links nor
// ".." are resolved, so the answer is about the spelling; Workspace::open passes a canonical root
// for that reason.
bool under(const Path& path, const Path& base) {
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

// "/w/a/b" with root "/w" gives "a/b", and the root itself gives an empty path, which is different
// from none. A ".." after the root survives, as in "/w/../x" giving "../x", so callers still have
// to check the rest.
std::optional<Path> strip_root(const Path& path, const Path& root) {
  auto p = components(path);
  auto r = components(root);
  if (r.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return std::nullopt;
  Path out;
  for (std::size_t i = r.size(); i < p.size(); ++i) out /= p[i];
  return out;
}

std::optional<Path> canonical_path(const Path& path) {
  if (has_nul(path.native())) return std::nullopt;
  char buf[PATH_MAX];
  // realpath resolves every link and needs the whole path to exist, so a location that is yet to
  // be created has no canonical form here.
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return Path(buf);
}

std::optional<Path> home_directory() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset and falls through to the password database.
  if (h && *h) return Path(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into the local buffer and has to be copied into the Path before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return Path(out->pw_dir);
  return std::nullopt;
}

Json files::Entry::to_json() const {
  Json o = Json::object();
  o["name"] = name;
  o["path"] = path;
  o["absolutePath"] = absolute.string();
  o["directory"] = directory;
  return o;
}

std::optional<Workspace> Workspace::open(std::string_view root, const Path& agent_home,
                                         const std::optional<Path>& database_path) {
  if (ptext::trim(root).empty()) return std::nullopt;
  auto canon = canonical_path(Path(std::string(root)));
  if (!canon) return std::nullopt;
  auto list = protections(agent_home, database_path, {});
  // The comparison uses the canonical root, so a link that points into a protected place is
  // refused as well. Only a root in or under an entry is refused; a root that merely contains one
  // opens, and is_protected then guards that part path by path.
  for (const Path& e : list)
    if (under(*canon, e)) return std::nullopt;
  // A path-only handle needs no read permission on the folder, so a root that cannot be listed
  // still opens here and fails later in open_dir.
  int fd = ::open(canon->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Workspace(*canon, std::move(list), Fd(fd));
}

// Neither makes the root canonical nor compares it with the list; both are up to the caller. The
// root is kept as spelled, and strip_root later compares absolute paths with that spelling.
Result<Workspace> Workspace::over(const Path& root, std::vector<Path> list) {
  if (has_nul(root.native())) return std::unexpected(std::string(texts::kCannotOpenWorkspace));
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(texts::kCannotOpenWorkspace));
  return Workspace(root, std::move(list), Fd(fd));
}

bool Workspace::is_protected(const Path& absolute) const {
  if (normal_.empty()) return false;
  // Both sides must be in the same normal form, or "/a//key" would slip past an entry "/a/key".
  std::string p = normal_text(absolute.native());
  for (const std::string& e : normal_)
    if (under_normal(p, e)) return true;
  return false;
}

struct Workspace::Refusals {
  const char* outside;     // an absolute path outside the root
  const char* odd;         // a "..", a root or another odd component
  const char* nul;         // a NUL anywhere in the path
  const char* protected_;  // a protected location
};

// Checks in a fixed order: NUL, then outside the root, then odd components, then protected places.
// A ".." is refused even where it would stay inside, so "a/../b" fails here although file_path
// folds it to "b". The result may still hold "." or repeated separators, which the folder walks
// skip, and it is empty when the path is the root itself.
Result<Path> Workspace::checked_relative(const Path& path, const Refusals& r) const {
  if (has_nul(path.native())) return std::unexpected(std::string(r.nul));
  Path rest = path;
  if (path.is_absolute()) {
    auto stripped = strip_root(path, root_);
    if (!stripped) return std::unexpected(std::string(r.outside));
    rest = *stripped;
  }
  bool first = true;
  for (const auto& c : rest) {
    std::string s = c.string();
    if (s.empty()) continue;
    if (s == "." && first) {
      first = false;
      continue;
    }
    if (s == ".") continue;  // "a/./b" iterates "."; the path layer folds it like a separator
    if (!is_normal(s)) return std::unexpected(std::string(r.odd));
    first = false;
  }
  // The entries are absolute, so the path is put back under the root for the comparison. This has
  // to follow the component check: with a ".." still inside, comparing the spelling would say
  // nothing about the place reached.
  if (is_protected(root_ / rest)) return std::unexpected(std::string(r.protected_));
  return rest;
}

Result<Path> Workspace::relative(const Path& path) const {
  static constexpr Refusals kRead{texts::kOnlyInside, texts::kPlainOnly, texts::kPlainOnly, texts::kPlainOnly};
  return checked_relative(path, kRead);
}

Result<Path> Workspace::write_relative(const Path& path) const {
  static constexpr Refusals kWrite{texts::kOutsideWorkspace, texts::kOutsideWorkspace, texts::kPathHasNul,
                                   texts::kProtectedTarget};
  return checked_relative(path, kWrite);
}

// Folds ".." by text before anything is opened: "a/../b" gives "b", while "../w/a" is refused even
// if the root is called "w", because the walk may not rise above the root at any moment. "a/.."
// gives an empty path, which open_file refuses and entry_metadata takes as the root.
Result<Path> Workspace::file_path(std::string_view text) const {
  // Trimming only decides whether the text is blank; spaces around a name remain part of it.
  if (ptext::trim(text).empty()) return std::unexpected(std::string(texts::kEmptyPath));
  if (has_nul(text)) return std::unexpected(std::string(texts::kOutsideWorkspace));
  Path p{std::string(text)};
  if (p.is_absolute()) {
    auto stripped = strip_root(p, root_);
    if (!stripped) return std::unexpected(std::string(texts::kOutsideWorkspace));
    p = *stripped;
  }
  std::vector<std::string> names;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (names.empty()) return std::unexpected(std::string(texts::kOutsideWorkspace));
      names.pop_back();
      continue;
    }
    if (!is_normal(s)) return std::unexpected(std::string(texts::kOutsideWorkspace));
    names.push_back(std::move(s));
  }
  Path out;
  for (auto& n : names) out /= n;
  // The names are normal by now, so this call matters for its protected check. It must run on the
  // folded path, since "x/../key" only shows its target after folding.
  auto checked = relative(out);
  if (!checked) return std::unexpected(checked.error());
  return out;
}

// An empty path yields the root. Components that are not plain names are skipped and not followed,
// ".." included, so "a/../b" would open "a/b"; the path should come from relative or file_path,
// which let no ".." through.
Result<Fd> Workspace::open_dir(const Path& rel) const {
  // A readable descriptor of the root (the stored one is a path-only handle).
  int d = ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return std::unexpected(std::string(texts::kCannotOpenWorkspace));
  Fd cur(d);
  for (const auto& c : rel) {
    std::string s = c.string();
    if (has_nul(s)) return std::unexpected(std::string(texts::kDirLink));
    if (!is_normal(s)) continue;
    // O_NOFOLLOW guards only the last component of a name, so each call gets exactly one. Opening
    // from the previous descriptor also keeps the walk in the folders already reached if one is
    // renamed meanwhile.
    int next = ::openat(cur.get(), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(std::string(dir_failure(cur.get(), s, errno)));
    cur = Fd(next);
  }
  return cur;
}

namespace {
bool split(const Path& rel, Path& parent, std::string& name) {
  // "a/b.txt" splits into "a" and "b.txt". "a/" has an empty last component and is refused, so a
  // path written as a folder is not taken for a file.
  if (!rel.has_filename()) return false;
  name = rel.filename().string();
  if (!is_normal(name)) return false;
  parent = rel.parent_path();
  return true;
}
}  // namespace

// Compares no names with the protected list itself, so the path must have passed relative or
// file_path. The list goes to the opener along with `seen`.
Result<OpenFile> Workspace::open_file(const Path& rel, LinkedFiles* seen) const {
  Path parent;
  std::string name;
  if (!split(rel, parent, name)) return std::unexpected(std::string(texts::kNotAFile));
  auto dir = open_dir(parent);
  if (!dir) return std::unexpected(dir.error());
  auto opened = open_for_reading(dir->get(), name, protected_, {seen});
  if (!opened) return std::unexpected(std::string(kFileWords.of(opened.error())));
  return std::move(*opened);
}

Result<OpenFile> Workspace::open_binary_file(std::string_view text) const {
  auto rel = file_path(text);
  if (!rel) return std::unexpected(rel.error());
  return open_file(*rel);
}

Result<OpenFile> Workspace::open_read_file(const Path& path, LinkedFiles* seen) const {
  // This route refuses "a/../b", whereas open_binary_file, going through file_path, opens "b".
  auto rel = relative(path);
  if (!rel) return std::unexpected(rel.error());
  Path parent;
  std::string name;
  if (!split(*rel, parent, name)) return std::unexpected(std::string(texts::kNameFile));
  auto dir = open_dir(parent);
  if (!dir) return std::unexpected(dir.error());
  auto opened = open_for_reading(dir->get(), name, protected_, {seen});
  if (!opened) return std::unexpected(std::string(kReadWords.of(opened.error())));
  return std::move(*opened);
}

// Starts at the caller's descriptor, with no walk and no text check of the name, so the name has
// to be a single item of that very folder.
Result<OpenFile> Workspace::open_listed_file(int dir_fd, const std::string& name, LinkedFiles* seen) const {
  auto opened = open_for_reading(dir_fd, name, protected_, {seen, true});
  if (!opened) return std::unexpected(std::string(kReadWords.of(opened.error())));
  return std::move(*opened);
}

bool Workspace::allows_file(const struct stat& st, LinkedFiles* seen) const {
  // A protected file can only appear under another name if it has at least two, so a link count of
  // 1 settles the matter without looking at the protected places.
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1 || protected_.empty()) return true;
  if (seen) return seen->allows(st);
  // Without `seen` a new LinkedFiles is built for every such call; a loop over many files should
  // pass a shared one.
  LinkedFiles once(protected_);
  return once.allows(st);
}

bool Workspace::allows_entry(int dir_fd, const char* name, unsigned char type, LinkedFiles* seen) const {
  if (protected_.empty() || (type != DT_REG && type != DT_UNKNOWN)) return true;
  struct stat st {};
  // An item that cannot be examined is not shown, since nothing proves it is not a protected file.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return allows_file(st, seen);
}

Result<struct stat> Workspace::entry_metadata(const Path& rel) const {
  struct stat st {};
  // An empty path means the root, which has no name to look up in a parent, so the stored handle
  // is asked directly.
  if (rel.empty()) {
    if (::fstat(dir_.get(), &st) != 0) return std::unexpected(std::string(texts::kCannotStatRoot));
    return st;
  }
  Path parent;
  std::string name;
  if (!split(rel, parent, name)) return std::unexpected(std::string(texts::kNotAFile));
  auto dir = open_dir(parent);
  if (!dir) return std::unexpected(dir.error());
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(std::string(texts::kFileMissing));
  // The look did not follow a link, so a link as the last name shows up as a link and is refused
  // here, whatever it points to.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(std::string(texts::kNotFileOrDir));
  return st;
}

std::optional<files::Entry> Workspace::entry(const Path& dir_rel, int dir_fd, std::string_view name,
                                             unsigned char type) const {
  if (!ptext::valid_utf8(name)) return std::nullopt;
  Path joined = dir_rel / std::string(name);
  // The joined path is tested again because the folder part may hold invalid bytes even when the
  // name does not. A protected item is left out of the listing, not reported as an error.
  if (!ptext::valid_utf8(joined.string()) || !relative(joined)) return std::nullopt;
  bool directory = false;
  if (type == DT_UNKNOWN) {
    // File systems without d_type: look at the name itself, never through a link.
    struct stat st {};
    if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode))
      directory = true;
    else if (!S_ISREG(st.st_mode))
      return std::nullopt;
  } else if (type == DT_DIR) {
    directory = true;
  } else if (type != DT_REG) {
    return std::nullopt;
  }
  files::Entry e;
  e.name = std::string(name);
  // Rebuilt from plain names, so the listed path has one form: folder "." with item "b.txt" joins
  // to "./b.txt" and is listed as "b.txt".
  std::string rel;
  for (const auto& c : joined) {
    std::string s = c.string();
    if (!is_normal(s)) continue;
    if (!rel.empty()) rel += "/";
    rel += s;
  }
  e.path = rel;
  e.absolute = root_ / joined;
  e.directory = directory;
  return e;
}

bool Workspace::output_is_file(std::string_view text) const {
  auto rel = file_path(text);
  if (!rel) return false;
  auto meta = entry_metadata(*rel);
  return meta && S_ISREG(meta->st_mode);
}

std::vector<std::string> Workspace::existing_outputs(const Json& values) const {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  std::set<std::string> seen;
  std::size_t n = 0;
  for (const Json& v : values) {
    // The cap counts every value looked at, including duplicates and values that are not strings,
    // so the 129th is not examined whatever the first 128 were.
    if (n++ >= 128) break;
    if (!v.is_string()) continue;
    std::string s = v.get<std::string>();
    // Duplicates are found by exact text: "a" and "./a" are both kept if the file exists. The
    // result follows the order of first appearance.
    if (!seen.insert(s).second) continue;
    if (output_is_file(s)) out.push_back(s);
  }
  return out;
}

std::optional<std::size_t> line_end(std::string_view buffer, std::size_t n) {
  if (n == 0) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t i = 0; i < buffer.size(); ++i)
    if (buffer[i] == '\n' && ++count == n) return i + 1;
  return std::nullopt;
}

}  // namespace tovira_app_server::agent_tools
