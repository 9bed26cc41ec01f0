// Discovery: the skill roots in their order, the candidates of each, and the skills built
// from them; reading a skill's files without links; the disabled set.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "agent_server/workspace/opener.hpp"
#include "agent_server/workspace/texts.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/frontmatter.hpp"
#include "agent_server/skills/looked.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/skills/texts.hpp"
#include "platform/fs/fs.hpp"
#include "platform/sqlite/stamp.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::skills {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;
using tovira::platform::fs::Fd;

namespace {

constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxFile = 262'144;
constexpr std::size_t kMaxDisabled = 524'288;
constexpr std::size_t kMaxName = 256;
constexpr std::size_t kMaxDescription = 512;

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

std::string lossy(const Path& p) { return text::lossy_utf8(p.native()); }

// A path that does not exist, or a link whose target is gone, gives no value, and candidates_of
// then drops the entry.
std::optional<Path> resolved(const Path& p) {
  std::error_code ec;
  Path c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool has_control(std::string_view s) {
  for (char32_t c : text::decode(s))
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

std::string replace_crlf(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Strips hashes and spaces in any mix from the front: "## My tool" gives "My tool". A body without
// a newline is taken whole as the line.
std::string first_line_title(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && (line.front() == '#' || line.front() == ' ')) line.remove_prefix(1);
  return std::string(line);
}

// Follows links, so a link with a missing target counts as absent.
bool exists_follow(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// path is the place as found under the root and serves for ids, display and the disabled set.
// canonical has its links resolved and serves for reading files and spotting duplicates.
struct Candidate {
  Path path;
  std::string dir_name;
  Path canonical;
};

struct Root {
  std::string source;
  bool writable = false;
  std::vector<Candidate> candidates;
};

// The entries of `dir`, noted in `looked` as a listed folder.
std::vector<Path> listed(const Path& dir, Looked* looked) {
  if (looked) looked->listed.push_back(dir);
  return entries(dir);
}

std::vector<Candidate> candidates_of(const Path& dir, bool npm, Looked* looked) {
  std::vector<Candidate> out;
  auto add = [&out](const Path& path, std::string name) {
    if (auto c = resolved(path)) out.push_back({path, std::move(name), std::move(*c)});
  };
  for (const Path& entry : listed(dir, looked)) {
    std::string name = lossy(entry.filename());
    // An npm scope folder is not a candidate itself. Its entries are, under names such as
    // "@scope/tool".
    if (npm && name.starts_with("@")) {
      for (const Path& inner : listed(entry, looked)) add(inner, text::fill("{}/{}", {name, lossy(inner.filename())}));
      continue;
    }
    add(entry, std::move(name));
  }
  return out;
}

// The lower-case variable wins and the upper-case one is read only without it. None of the folders
// is checked for existence here, because entries returns an empty list for one that can't be
// opened.
std::vector<Path> npm_dirs(const Path& home, Looked* looked) {
  std::vector<Path> out;
  if (const char* prefix = std::getenv("npm_config_prefix"))
    out.push_back(Path(prefix) / "lib" / "node_modules");
  else if (const char* upper = std::getenv("NPM_CONFIG_PREFIX"))
    out.push_back(Path(upper) / "lib" / "node_modules");
  out.emplace_back("/usr/local/lib/node_modules");
  out.emplace_back("/opt/homebrew/lib/node_modules");
  for (const Path& version : listed(home / ".nvm" / "versions" / "node", looked))
    out.push_back(version / "lib" / "node_modules");
  return out;
}

bool in_set(const DisabledSet& set, const Path& a, const Path& b) { return set.count(a) || set.count(b); }

}  // namespace

bool Skill::from_plugin() const { return source.starts_with(texts::kSourcePluginPrefix); }

Json Skill::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["dirName"] = dir_name;
  out["dir"] = lossy(dir);
  out["name"] = name;
  out["description"] = description;
  out["enabled"] = enabled;
  out["source"] = source;
  out["writable"] = writable;
  return out;
}

// A folder that can't be opened looks the same as an empty one. The limit counts every entry read,
// hidden ones and failed reads included, and applies before the sort.
std::vector<Path> entries(const Path& dir) {
  std::vector<Path> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::size_t seen = 0;
  while (seen < kMaxEntries) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared first. Counting errors in seen ends the loop even if they repeat without
    // end.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno == 0) break;
      ++seen;
      continue;
    }
    ++seen;
    std::string name = text::lossy_utf8(e->d_name);
    if (name.starts_with(".")) continue;
    out.push_back(dir / e->d_name);
  }
  ::closedir(d);
  // readdir promises no order, and discovery keeps the first of two skills with the same name, so
  // sorting makes that choice repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the relative path as text first, then walks it one directory at a time from the opened
// skill folder. The result is valid UTF-8 of at most kMaxFile bytes.
Result<std::string> text_file(const Path& dir, std::string_view relative, const std::vector<Path>& protected_list) {
  auto opened = agent_tools::open_canonical_dir(dir);
  if (!opened) return std::unexpected(opened.error());
  std::vector<std::string_view> parts;
  bool leading_slash = relative.starts_with("/");
  std::string_view rest = relative;
  bool first = true;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view c = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (c.empty()) continue;
    // Empty parts and inner dots vanish, so "docs//./a.md" becomes docs and a.md. A dot at the
    // very start is kept, and "./a.md" is refused below.
    if (c == "." && !first) continue;
    if (first && c == ".") {
      parts.push_back(c);
      first = false;
      continue;
    }
    first = false;
    parts.push_back(c);
  }
  if (parts.empty()) return fail(texts::kMissingFilePath);
  // The empty part before a leading slash was dropped above, so only the flag still tells "/a.md"
  // from "a.md".
  if (leading_slash || parts.front() == ".") return fail(texts::kFileOutside);
  for (auto c : parts) {
    if (c == "..") return fail(texts::kFileOutside);
    // Covers hidden names at any depth, such as ".git/config". The parent reference is tested
    // first to get its own message.
    if (c.starts_with(".")) return fail(texts::kBadFilePath);
  }
  Fd cur = std::move(*opened);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string c(parts[i]);
    // Each part is opened relative to the descriptor of the one before, and O_NOFOLLOW makes a
    // link in the middle of the path fail instead of leading out of the folder.
    int next = ::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(texts::kCannotOpenSubdir);
    cur = Fd(next);
  }
  // A skill's file goes to the model: one that is also a credential under another name (a
  // hard link planted in the skill's folder) is refused as that credential is.
  static constexpr agent_tools::OpenWords kWords{
      texts::kFileNotFound,      texts::kFileNotFound,   texts::kFileNotFound,  texts::kFileTooLargeOrOdd,
      texts::kFileTooLargeOrOdd, texts::kCannotOpenFile, texts::kProtectedFile, agent_tools::texts::kUndecidedLink};
  auto file = agent_tools::open_for_reading(cur.get(), std::string(parts.back()), protected_list);
  if (!file) return fail(kWords.of(file.error()));
  if (static_cast<std::size_t>(file->meta.st_size) > kMaxFile) return fail(texts::kFileTooLargeOrOdd);
  // One byte more than allowed, so that a file which grew after the size check is noticed: 262144
  // bytes pass, and a read of 262145 is refused.
  std::string out(kMaxFile + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(file->fd.get(), out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(texts::kFileNotUtf8);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  if (got > kMaxFile) return fail(texts::kFileTooLarge);
  if (!text::valid_utf8(out)) return fail(texts::kFileNotUtf8);
  return out;
}

// A missing file means that nothing is disabled. Every other failure is an error, because mutate
// saves the set it read, and an empty one taken by mistake would wipe the user's choices.
Result<DisabledSet> read_disabled(const Path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return DisabledSet{};
    return fail(texts::kDisabledUnreadable);
  }
  Fd owned(fd);
  std::string bytes(kMaxDisabled + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(texts::kDisabledUnreadable);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got > kMaxDisabled) return fail(texts::kDisabledTooLarge);
  bytes.resize(got);
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_array()) return fail(texts::kDisabledMalformed);
  DisabledSet out;
  for (const Json& v : *parsed) {
    // One entry that is not a string rejects the whole file; the good ones are not kept on their
    // own.
    if (!v.is_string()) return fail(texts::kDisabledMalformed);
    out.insert(Path(v.get<std::string>()));
  }
  return out;
}

namespace {

// Makes a skill from a candidate, or nothing if it has no readable SKILL.md. A plugin may lack
// that file when its manifest names a main; the manifest's description then stands in for the
// document.
std::optional<Skill> build(const Candidate& c, const std::string& source, bool writable_root,
                           const DisabledSet& disabled, const std::vector<Path>& protected_list) {
  bool plugin = source.starts_with(texts::kSourcePluginPrefix);
  std::optional<executable::Manifest> manifest;
  std::string document;
  if (auto md = text_file(c.canonical, "SKILL.md", protected_list)) {
    document = std::move(*md);
  } else {
    if (!plugin) return std::nullopt;
    auto m = executable::Manifest::read(c.canonical, protected_list);
    if (!m || m->main.empty()) return std::nullopt;
    document = m->description;
    manifest = std::move(*m);
  }
  document = replace_crlf(std::move(document));
  auto split = frontmatter::split(document);
  // manifest is already set if the fallback above was used, so it is read here only for a plugin
  // that has a SKILL.md. A failure here is ignored and the front matter decides.
  if (plugin && !manifest)
    if (auto m = executable::Manifest::read(c.canonical, protected_list)) manifest = std::move(*m);
  Skill s;
  std::string manifest_name = manifest ? std::string(text::trim(manifest->name)) : std::string();
  std::string name;
  // For a plugin the manifest's name comes first, then the front matter's, then the folder's. A
  // manifest name made of blanks is empty after the trim and counts as none.
  bool from_manifest = plugin && !manifest_name.empty();
  if (from_manifest)
    name = manifest_name;
  else if (auto it = split.fields.find("name"); it != split.fields.end())
    name = std::string(text::trim(it->second));
  else
    name = c.dir_name;
  // An empty name, one over 256 bytes or one with control characters gives way to the folder name,
  // even if it came from the manifest.
  if (name.empty() || name.size() > kMaxName || has_control(name)) name = c.dir_name;
  s.name = std::move(name);
  std::string description;
  if (plugin && manifest && !manifest->description.empty())
    description = manifest->description;
  else if (auto it = split.fields.find("description"); it != split.fields.end() && !it->second.empty())
    description = it->second;
  else
    description = first_line_title(split.body);
  s.description = std::string(text::take_chars(description, kMaxDescription));
  struct stat st {};
  // lstat does not follow links, so a linked folder in a writable root is not writable, and mutate
  // refuses to remove it.
  s.writable = writable_root && ::lstat(c.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // A writable skill is known by its folder name, any other by its full path. Discovery replaces
  // the short id if two writable roots hold the same folder name.
  s.id = s.writable ? c.dir_name : lossy(c.path);
  s.enabled = !(in_set(disabled, c.path, c.canonical) || exists_follow(c.canonical / ".disabled"));
  s.dir_name = c.dir_name;
  s.dir = c.path;
  s.source = source;
  s.canonical = c.canonical;
  return s;
}

// What `build` makes of a candidate depends on its files alone (and on whether the disabled
// set names it): kept while none of them changed, so a turn's catalog reads no skill file
// that it read before.
std::optional<Skill> build_kept(const Candidate& c, const std::string& source, bool writable_root,
                                const DisabledSet& disabled, const std::vector<Path>& protected_list) {
  namespace fs = tovira::platform::fs;
  // One cache serves all calls in the process, whichever store makes them, so whatever build
  // depends on besides the files has to be in the key or the version.
  static tovira::platform::sqlite::ReadCache<std::optional<Skill>> kept(256);
  std::string version;
  // A file with other names is judged by the protected places every time: what they hold
  // changes without any change to the skill's own files.
  nlink_t md_links = 0, manifest_links = 0;
  for (const auto& state : {fs::file_state(c.canonical), fs::file_state(c.canonical / "SKILL.md", false, &md_links),
                            fs::file_state(c.canonical / "manifest.json", false, &manifest_links),
                            fs::file_state(c.path), fs::file_state(c.canonical / ".disabled", true)}) {
    // The list in the loop header is evaluated in full before the first pass, so both link counts
    // are already set here. A state that is not settled yet also goes straight to build, past the
    // cache.
    if ((state && !fs::settled(*state)) || md_links > 1 || manifest_links > 1)
      return build(c, source, writable_root, disabled, protected_list);
    version += fs::state_text(state);
    version += '|';
  }
  // Part of the version and not of the key: switching a skill off or on makes the kept entry stale
  // instead of adding a second one.
  version += in_set(disabled, c.path, c.canonical) ? '1' : '0';
  std::string key = c.path.native();
  for (const std::string& part : {c.canonical.native(), c.dir_name, source, std::string(writable_root ? "1" : "0")}) {
    // A NUL can't occur in a path, so neighbouring parts can't run together into the key of
    // another candidate.
    key += '\0';
    key += part;
  }
  auto made = kept.get(key, version, [&] {
    // The outer optional says that a result was made, while the inner one may be empty: a folder
    // that holds no skill is a result too.
    return std::optional<std::optional<Skill>>(build(c, source, writable_root, disabled, protected_list));
  });
  return *made;
}

}  // namespace

ProtectedList Protection::list() const {
  return std::make_shared<const std::vector<Path>>(agent_tools::Workspace::protections(agent_home, database, extra));
}

Store::Store(Path home, Path data_dir, std::shared_ptr<const Plugins> plugins, Protection protection)
    : home_(std::move(home)),
      data_dir_(std::move(data_dir)),
      plugins_(std::move(plugins)),
      protection_(std::move(protection)),
      mutation_(std::make_shared<std::mutex>()) {}

// Joins the current file with an older list. Failure to read the current one is returned, while a
// broken older list is passed over.
Result<DisabledSet> Store::disabled() const {
  auto set = read_disabled(data_dir_ / "skills-disabled.json");
  if (!set) return set;
  if (auto older = read_disabled(data_dir_ / "skills" / ".disabled-external.json"))
    set->insert(older->begin(), older->end());
  return set;
}

std::vector<Skill> Store::discover(const std::optional<std::string>& workspace, const DisabledSet& disabled) const {
  // The temporary list lives until the end of this full expression, so the reference stays valid
  // for the whole inner call.
  return discover(workspace, disabled, *protection_.list(), nullptr);
}

// The order of the roots is the order of precedence, because the first skill to use a folder or a
// name wins. looked may be null; otherwise it collects the folders listed and the candidates met.
std::vector<Skill> Store::discover(const std::optional<std::string>& workspace, const DisabledSet& disabled,
                                   const std::vector<Path>& protected_list, Looked* looked) const {
  std::vector<Root> roots;
  roots.push_back({texts::kSourceUniversal, true, candidates_of(home_ / ".agents" / "skills", false, looked)});
  roots.push_back({texts::kSourceTovira, true, candidates_of(data_dir_ / "skills", false, looked)});
  if (plugins_)
    if (auto installed = plugins_->installed())
      for (const PluginSkill& p : *installed) {
        // A path that ends in a slash has no file name, which would leave the skill without a
        // folder name.
        if (!p.install_dir.has_filename()) continue;
        roots.push_back({text::fill(texts::kSourcePlugin, p.plugin_name),
                         false,
                         {{p.install_dir, lossy(p.install_dir.filename()), p.canonical}}});
      }
  if (workspace && !text::trim(*workspace).empty()) {
    Path ws(*workspace);
    roots.push_back({texts::kSourceProject, false, candidates_of(ws / ".claude" / "skills", false, looked)});
    roots.push_back({texts::kSourceProject, false, candidates_of(ws / ".agents" / "skills", false, looked)});
  }
  roots.push_back({texts::kSourceClaude, false, candidates_of(home_ / ".claude" / "skills", false, looked)});
  roots.push_back({texts::kSourceCodex, false, candidates_of(home_ / ".codex" / "skills", false, looked)});
  for (const Path& dir : npm_dirs(home_, looked))
    roots.push_back({texts::kSourceNpm, false, candidates_of(dir, true, looked)});
  // Notes every candidate, including those dropped below as duplicates or for not being skills.
  if (looked)
    for (const Root& root : roots)
      for (const Candidate& c : root.candidates) looked->candidates.emplace_back(c.path, c.canonical);

  std::vector<Skill> accepted;
  std::set<Path> met;
  std::set<std::string> names, writable_ids;
  for (const Root& root : roots)
    for (const Candidate& c : root.candidates) {
      // A folder reached through two roots or through a link is looked at once, under the first
      // root that has it.
      if (!met.insert(c.canonical).second) continue;
      auto s = build_kept(c, root.source, root.writable, disabled, protected_list);
      // Disabled skills are accepted as well and hold their name, so switching one off does not
      // bring up a skill of the same name from a later root.
      if (!s || names.count(s->name)) continue;
      // If both writable roots have a folder "notes" whose skills differ in name, the first keeps
      // the id "notes" and the second gets its full path, so mutate can tell them apart.
      if (s->writable && !writable_ids.insert(s->id).second) s->id = lossy(s->dir);
      names.insert(s->name);
      accepted.push_back(std::move(*s));
    }
  std::stable_sort(accepted.begin(), accepted.end(), [](const Skill& a, const Skill& b) { return a.name < b.name; });
  return accepted;
}

// Adds configured folders after the skills already found, without sorting again. A folder or name
// that is already present is skipped, so discovered skills win.
void add_configured(std::vector<Skill>& skills, const Json& skill_dirs, const DisabledSet& disabled,
                    const std::vector<Path>& protected_list) {
  std::set<std::string> names;
  std::set<Path> dirs;
  for (const Skill& s : skills) {
    names.insert(s.name);
    dirs.insert(s.canonical);
  }
  if (!skill_dirs.is_array()) return;
  std::size_t looked = 0;
  for (const Json& v : skill_dirs) {
    // Counts every element, also the ones skipped as invalid, so no more than 128 are looked at.
    if (looked++ >= 128) break;
    if (!v.is_string()) continue;
    Path path(std::string(text::trim(v.get_ref<const std::string&>())));
    if (!path.is_absolute()) continue;
    auto canon = resolved(path);
    if (!canon || !dirs.insert(*canon).second) continue;
    // "/a/b/" has an empty file name, so the parent "/a/b" supplies "b". The root directory yields
    // nothing and is skipped.
    Path last = path.filename().empty() ? path.parent_path().filename() : path.filename();
    if (last.empty() || !text::valid_utf8(last.native())) continue;
    auto s = build({path, last.string(), *canon}, texts::kSourceTovira, false, disabled, protected_list);
    if (s && !names.count(s->name)) {
      names.insert(s->name);
      skills.push_back(std::move(*s));
    }
  }
}

// If the disabled set can't be read the catalog is empty, so no skill that the user switched off
// slips in.
Catalog Store::catalog(const std::optional<std::string>& workspace, const Json& skill_dirs) const {
  auto set = disabled();
  if (!set) return Catalog();
  // One list serves both the search and the catalog built from it, which goes on using it when
  // load and file read from the skills.
  ProtectedList list = protection_.list();
  auto found = discover(workspace, *set, *list, nullptr);
  add_configured(found, skill_dirs, *set, *list);
  // Has to wait until both searches are done, because disabled skills keep their names taken
  // during them.
  std::erase_if(found, [](const Skill& s) { return !s.enabled; });
  return Catalog(std::move(found), std::move(list));
}

// load and file dereference protected_, so even an empty catalog holds a list and not a null
// pointer.
Catalog::Catalog() : protected_(std::make_shared<const std::vector<Path>>()) {}

// With an empty disabled set, only a .disabled marker in the folder can switch a skill off here.
// protected_list must not be null, and it is moved only after add_configured has used it.
Catalog Catalog::configured(const Json& skill_dirs, ProtectedList protected_list) {
  std::vector<Skill> found;
  add_configured(found, skill_dirs, {}, *protected_list);
  std::erase_if(found, [](const Skill& s) { return !s.enabled; });
  return Catalog(std::move(found), std::move(protected_list));
}

// The manifest's name and description win over the front matter, then come the folder name and the
// first line of the body. A missing SKILL.md is accepted when the manifest names a main; the body
// is then empty.
Result<BundleMetadata> bundle_metadata(const Path& dir, const executable::Manifest& manifest,
                                       const std::vector<Path>& protected_list) {
  Path last = dir.filename();
  if (last.empty() || !text::valid_utf8(last.native())) return fail(texts::kBadSkillDirName);
  std::string document;
  if (auto md = text_file(dir, "SKILL.md", protected_list))
    document = std::move(*md);
  else if (manifest.main.empty())
    return std::unexpected(md.error());
  document = replace_crlf(std::move(document));
  auto split = frontmatter::split(document);
  BundleMetadata out;
  if (!manifest.name.empty())
    out.name = manifest.name;
  else if (auto it = split.fields.find("name"); it != split.fields.end())
    out.name = it->second;
  else
    out.name = last.string();
  if (!manifest.description.empty())
    out.description = manifest.description;
  else if (auto it = split.fields.find("description"); it != split.fields.end())
    out.description = it->second;
  else
    out.description = first_line_title(split.body);
  out.body = std::string(split.body);
  return out;
}

}  // namespace tovira_app_server::skills
