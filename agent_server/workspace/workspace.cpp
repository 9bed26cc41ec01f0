#include "agent_server/workspace/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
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

}  // namespace

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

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
  return base.ends_with('/') || path[base.size()] == '/';
}

Workspace::Workspace(Path root, std::vector<Path> prot, Fd dir)
    : root_(std::move(root)), protected_(std::move(prot)), dir_(std::move(dir)) {
  for (const Path& e : protected_) normal_.push_back(normal_text(e.native()));
}

void Workspace::add_protected(Path entry) {
  normal_.push_back(normal_text(entry.native()));
  protected_.push_back(std::move(entry));
}

bool under(const Path& path, const Path& base) {
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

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
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return Path(buf);
}

std::optional<Path> home_directory() {
  const char* h = std::getenv("HOME");
  if (h && *h) return Path(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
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

namespace {

std::vector<Path> build_protections(const Path& agent_home, const std::optional<Path>& database_path,
                                    const std::vector<Path>& protected_paths);

// Every name on the way to each of `paths`, the paths themselves included: what resolving
// any of them depends on.
std::vector<std::string> names_on_the_way(const std::vector<Path>& paths) {
  std::set<std::string> names;
  for (const Path& p : paths) {
    if (!p.is_absolute()) continue;
    Path walked = p.root_path();
    for (const auto& c : p.relative_path()) {
      walked /= c;
      names.insert(walked.native());
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Which file each name stands for, what kind it is, and for a link where it leads: a
// resolution changes only when one of these does (a link planted, replaced or removed on the
// way, even one that takes the number of the file it replaced), never because a directory on
// the way got new entries.
std::string identities(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    struct stat st {};
    if (::lstat(n.c_str(), &st) != 0) {
      out += "-|";
      continue;
    }
    out += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_mode & S_IFMT);
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t len = ::readlink(n.c_str(), target, sizeof target);
      out += '>';
      if (len > 0) out.append(target, static_cast<std::size_t>(len));
      out += '\0';
    }
    out += '|';
  }
  return out;
}

// The list last built, with the names it depends on and what they stood for then.
struct KeptProtections {
  std::mutex mutex;
  std::string key;
  std::vector<std::string> names;
  std::string identities;
  std::vector<Path> list;
};

}  // namespace

std::vector<Path> Workspace::protections(const Path& agent_home, const std::optional<Path>& database_path,
                                         const std::vector<Path>& protected_paths) {
  // Every turn builds its session's list; resolving its forty paths one component at a time
  // costs hundreds of system calls, where checking that no name on their way stands for
  // another file than before costs one lstat per name. The list is built again as soon as one
  // of them does.
  static auto* kept = new KeptProtections();
  std::string key = agent_home.native();
  key += '\0';
  if (database_path) key += database_path->native();
  key += '\0';
  if (auto home = home_directory()) key += home->native();
  for (const Path& p : protected_paths) {
    key += '\0';
    key += p.native();
  }
  {
    std::lock_guard lock(kept->mutex);
    if (kept->key == key && identities(kept->names) == kept->identities) return kept->list;
  }
  std::vector<Path> list = build_protections(agent_home, database_path, protected_paths);
  std::vector<Path> inputs = list;
  inputs.push_back(agent_home);
  if (database_path) inputs.push_back(*database_path);
  if (auto home = home_directory()) inputs.push_back(*home);
  for (const Path& p : protected_paths) inputs.push_back(p);
  std::vector<std::string> names = names_on_the_way(inputs);
  std::string now = identities(names);
  // Kept only when a second build, after the names were looked at, gives the same list: a
  // change on the way while the first was built is then seen.
  if (build_protections(agent_home, database_path, protected_paths) == list) {
    std::lock_guard lock(kept->mutex);
    kept->key = std::move(key);
    kept->names = std::move(names);
    kept->identities = std::move(now);
    kept->list = list;
  }
  return list;
}

namespace {

std::vector<Path> build_protections(const Path& agent_home, const std::optional<Path>& database_path,
                                    const std::vector<Path>& protected_paths) {
  std::vector<Path> list;
  if (agent_home.is_absolute()) list.push_back(agent_home);
  if (database_path && database_path->has_parent_path() && database_path->parent_path().is_absolute())
    list.push_back(database_path->parent_path());
  for (const char* p : {"/etc/shadow", "/etc/sudoers", "/private/etc/master.passwd", "/Library/Keychains"})
    list.emplace_back(p);
  if (agent_home.filename() == "agent-home" && agent_home.has_parent_path())
    if (auto c = canonical_path(agent_home.parent_path())) list.push_back(*c);
  if (auto home = home_directory())
    if (auto h = canonical_path(*home)) {
      for (const char* rel :
           {".ssh", ".aws", ".gnupg", ".netrc", ".npmrc", ".pypirc", ".docker/config.json", ".kube/config",
            ".config/gcloud", ".config/gh/hosts.yml", "Library/Keychains", ".claude.json", ".claude/.credentials.json",
            ".codex/auth.json", ".gemini/oauth_creds.json", ".cursor/auth.json",
            "Library/Application Support/Google/Chrome/Default/Login Data",
            // The Linux homes of the same kinds of secrets: browser profiles, keyrings, password
            // stores, stored git and database credentials, and the desktop preferences (approval
            // profile and pairing token).
            ".config/google-chrome", ".config/chromium", ".config/BraveSoftware", ".config/microsoft-edge",
            ".config/vivaldi", ".mozilla", ".local/share/keyrings", ".password-store", ".git-credentials", ".pgpass",
            ".config/com.tovira.desktop"})
        list.push_back(*h / rel);
    }
  for (const Path& p : protected_paths) {
    if (auto c = canonical_path(p)) {
      list.push_back(*c);
    } else if (p.has_parent_path() && p.has_filename()) {
      if (auto parent = canonical_path(p.parent_path())) list.push_back(*parent / p.filename());
    }
  }
  for (const Path& p : protected_paths)
    if (p.is_absolute()) list.push_back(p);
  std::size_t n = list.size();
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = canonical_path(list[i])) list.push_back(*c);
  return list;
}

}  // namespace

std::optional<Workspace> Workspace::open(std::string_view root, const Path& agent_home,
                                         const std::optional<Path>& database_path) {
  if (ptext::trim(root).empty()) return std::nullopt;
  auto canon = canonical_path(Path(std::string(root)));
  if (!canon) return std::nullopt;
  auto list = protections(agent_home, database_path, {});
  for (const Path& e : list)
    if (under(*canon, e)) return std::nullopt;
  int fd = ::open(canon->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Workspace(*canon, std::move(list), Fd(fd));
}

Result<Workspace> Workspace::over(const Path& root, std::vector<Path> list) {
  if (has_nul(root.native())) return std::unexpected(std::string(texts::kCannotOpenWorkspace));
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(texts::kCannotOpenWorkspace));
  return Workspace(root, std::move(list), Fd(fd));
}

bool Workspace::is_protected(const Path& absolute) const {
  if (normal_.empty()) return false;
  std::string p = normal_text(absolute.native());
  for (const std::string& e : normal_)
    if (under_normal(p, e)) return true;
  return false;
}

Result<Path> Workspace::relative(const Path& path) const {
  if (has_nul(path.native())) return std::unexpected(std::string(texts::kPlainOnly));
  Path rest = path;
  if (path.is_absolute()) {
    auto stripped = strip_root(path, root_);
    if (!stripped) return std::unexpected(std::string(texts::kOnlyInside));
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
    if (!is_normal(s)) return std::unexpected(std::string(texts::kPlainOnly));
    first = false;
  }
  if (is_protected(root_ / rest)) return std::unexpected(std::string(texts::kPlainOnly));
  return rest;
}

Result<Path> Workspace::file_path(std::string_view text) const {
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
  auto checked = relative(out);
  if (!checked) return std::unexpected(checked.error());
  return out;
}

Result<Fd> Workspace::open_dir(const Path& rel) const {
  // A readable descriptor of the root (the stored one is a path-only handle).
  int d = ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return std::unexpected(std::string(texts::kCannotOpenWorkspace));
  Fd cur(d);
  for (const auto& c : rel) {
    std::string s = c.string();
    if (has_nul(s)) return std::unexpected(std::string(texts::kDirLink));
    if (!is_normal(s)) continue;
    int next = ::openat(cur.get(), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(std::string(texts::kDirLink));
    cur = Fd(next);
  }
  return cur;
}

namespace {
bool split(const Path& rel, Path& parent, std::string& name) {
  if (!rel.has_filename()) return false;
  name = rel.filename().string();
  if (!is_normal(name)) return false;
  parent = rel.parent_path();
  return true;
}
}  // namespace

Result<OpenFile> Workspace::open_file(const Path& rel) const {
  Path parent;
  std::string name;
  if (!split(rel, parent, name)) return std::unexpected(std::string(texts::kNotAFile));
  auto dir = open_dir(parent);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(std::string(texts::kFileMissing));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(texts::kNotRegular));
  int fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(texts::kCannotReadWorkspaceFile));
  OpenFile out{Fd(fd), {}};
  // The name may have been swapped between the look and the open.
  if (::fstat(fd, &out.meta) != 0 || !S_ISREG(out.meta.st_mode))
    return std::unexpected(std::string(texts::kNotRegular));
  return out;
}

Result<OpenFile> Workspace::open_binary_file(std::string_view text) const {
  auto rel = file_path(text);
  if (!rel) return std::unexpected(rel.error());
  return open_file(*rel);
}

Result<OpenFile> Workspace::open_read_file(const Path& path) const {
  auto rel = relative(path);
  if (!rel) return std::unexpected(rel.error());
  Path parent;
  std::string name;
  if (!split(*rel, parent, name)) return std::unexpected(std::string(texts::kNameFile));
  auto dir = open_dir(parent);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(std::string(texts::kCannotStat));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(texts::kRegularOnly));
  int fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(texts::kCannotRead));
  OpenFile out{Fd(fd), {}};
  if (::fstat(fd, &out.meta) != 0) return std::unexpected(std::string(texts::kCannotStat));
  if (!S_ISREG(out.meta.st_mode)) return std::unexpected(std::string(texts::kRegularOnly));
  return out;
}

Result<struct stat> Workspace::entry_metadata(const Path& rel) const {
  struct stat st {};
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
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(std::string(texts::kNotFileOrDir));
  return st;
}

std::optional<files::Entry> Workspace::entry(const Path& dir_rel, int dir_fd, std::string_view name,
                                             unsigned char type) const {
  if (!ptext::valid_utf8(name)) return std::nullopt;
  Path joined = dir_rel / std::string(name);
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
    if (n++ >= 128) break;
    if (!v.is_string()) continue;
    std::string s = v.get<std::string>();
    if (!seen.insert(s).second) continue;
    if (output_is_file(s)) out.push_back(s);
  }
  return out;
}

namespace {

// Below the home directory: what runs code at the next login or shell start.
constexpr const char* kStartupDirectories[] = {".config/autostart", ".config/systemd/user"};
constexpr const char* kStartupFiles[] = {".bashrc",  ".bash_profile", ".bash_login", ".bash_logout",
                                         ".profile", ".zshrc",        ".zprofile",   ".zshenv",
                                         ".zlogin",  ".xprofile",     ".xsessionrc", ".config/fish/config.fish"};

std::vector<Path> home_forms() {
  std::vector<Path> homes;
  auto home = home_directory();
  if (!home) return homes;
  homes.push_back(*home);
  if (auto c = canonical_path(*home); c && *c != *home) homes.push_back(*c);
  return homes;
}

bool git_component(const std::string& c) {
  if (c.size() != 4 || c[0] != '.') return false;
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
  return lower(c[1]) == 'g' && lower(c[2]) == 'i' && lower(c[3]) == 't';
}

}  // namespace

std::vector<Path> always_ask_locations() {
  std::vector<Path> out;
  for (const Path& h : home_forms()) {
    for (const char* dir : kStartupDirectories) out.push_back(h / dir);
    for (const char* file : kStartupFiles) out.push_back(h / file);
  }
  return out;
}

bool sensitive_write_target(const Path& absolute, const std::vector<Path>& always_ask) {
  // What a name holding a NUL would reach is not known from its text.
  if (has_nul(absolute.native())) return true;
  for (const auto& c : absolute)
    if (git_component(c.string())) return true;
  for (const Path& entry : always_ask)
    if (under(absolute, entry)) return true;
  return false;
}

bool sensitive_write_target(const Path& absolute) { return sensitive_write_target(absolute, always_ask_locations()); }

bool sensitive_in(const Workspace& workspace, std::string_view path) {
  if (has_nul(path)) return true;
  auto rel = workspace.relative(Path(std::string(path)));
  if (!rel) return false;
  return sensitive_write_target(workspace.root() / *rel);
}

std::vector<Path> sensitive_write_locations(const std::optional<Path>& workspace) {
  std::vector<Path> out = always_ask_locations();
  if (workspace && workspace->is_absolute()) out.push_back(*workspace / ".git");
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
