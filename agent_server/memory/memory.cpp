/*
 * Locates, reads and replaces the global and workspace memory files, and gives their text as JSON
 * documents. An Access settles the paths once, on construction; reads then go through read, whose
 * result has three outcomes: an error, none for a missing file, or the text. Global reads pass
 * through a small process-wide store of kept texts guarded by its own mutex, while workspace reads
 * go to the file each time. A save checks its input, takes the write lock, compares the current
 * text with what the caller last saw, replaces the file and reads it back. The lock must span that
 * whole sequence, or two saves could both pass the comparison.
 */
#include "agent_server/memory/memory.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

#include "agent_server/workspace/workspace.hpp"
#include "agent_server/workspace/write.hpp"
#include "agent_server/memory/texts.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::memory {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr const char* kWorkspaceFile = ".tovira/memory.md";
constexpr const char* kFileName = "memory.md";

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The outer result carries a failure, the inner optional a missing file, so callers can tell "no
// memory yet" from "could not read". The limit is inclusive: 524288 bytes pass, one more fails.
Result<std::optional<std::string>> read_limited(const agent_tools::Workspace& dir, std::string_view relative) {
  auto got = agent_tools::write::snapshot(dir, relative);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<std::string>();
  if ((*got)->bytes.size() > kReadLimit) return fail(texts::kFileTooLarge);
  return std::optional<std::string>(std::move((*got)->bytes));
}

// What tells one state of a file from another, as lstat gives it.
struct FileState {
  // Device and inode together identify the file itself, so another file moved onto the same name
  // counts as a change even when its size matches.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileState of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileState& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) && same(ctime, o.ctime);
  }
};

// A memory file's text as last read, kept while the file is the same one, unchanged: same
// device and inode, size, modification and change times. A file changed within the last
// seconds is read again each time, since a second write inside one timestamp tick would
// leave its times as they were; the change time cannot be set back by a writer.
struct KeptFile {
  Path path;
  FileState state;
  std::string text;
};

// Atomic because a read on another thread may load it while set_settle_seconds stores a new value.
std::atomic<int> settle_seconds{2};

// The mutex covers only the list, not the file reads, so a slow disk does not hold up lookups of
// other paths.
struct KeptFiles {
  std::mutex mutex;
  std::vector<KeptFile> files;  // most recent last
};

// Allocated once and never destroyed, so a thread still reading memory during process exit finds a
// live mutex and list.
KeptFiles& kept_files() {
  static KeptFiles* kept = new KeptFiles();
  return *kept;
}

// Compares whole seconds, hence the strict "less than": with a window of 2, a file changed in
// second 100 counts as settled from second 103. A time in the future stays unsettled until the
// clock has passed it.
bool settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  time_t window = settle_seconds.load();
  return st.st_ctim.tv_sec + window < now.tv_sec && st.st_mtim.tv_sec + window < now.tv_sec;
}

// Returns a copy made under the lock, since another thread may drop the entry right after. A hit
// does not move the entry, so the order of the list follows when texts were stored, not when they
// were last used.
std::optional<std::string> kept_text(const Path& file, const struct stat& st) {
  auto& kept = kept_files();
  std::lock_guard lock(kept.mutex);
  for (const KeptFile& k : kept.files)
    if (k.path == file) return k.state == FileState::of(st) ? std::optional<std::string>(k.text) : std::nullopt;
  return std::nullopt;
}

void keep_text(const Path& file, const struct stat& st, const std::string& text) {
  auto& kept = kept_files();
  std::lock_guard lock(kept.mutex);
  // The old entry for this path goes first, so a path occurs at most once and refreshing it does
  // not push out another file when the list is full.
  std::erase_if(kept.files, [&](const KeptFile& k) { return k.path == file; });
  if (kept.files.size() >= kKeptFiles) kept.files.erase(kept.files.begin());
  kept.files.push_back(KeptFile{file, FileState::of(st), text});
}

void forget_text(const Path& file) {
  auto& kept = kept_files();
  std::lock_guard lock(kept.mutex);
  std::erase_if(kept.files, [&](const KeptFile& k) { return k.path == file; });
}

Result<std::optional<std::string>> careful_snapshot(const Path& file);

// The global file as the careful read below gives it, without its walk where the answer is
// plain: a name that resolves to nothing is no file, and a regular file unchanged since it
// was read gives the text read then. Anything else (a link, another error, a changed file)
// takes the careful read.
Result<std::optional<std::string>> global_snapshot(const Path& file) {
  if (!file.has_parent_path() || file.parent_path().empty()) return fail(texts::kBadMemoryDir);
  struct stat before {};
  // lstat looks at the name itself, so a symbolic link shows up as a link and is sent to the
  // careful read instead of being judged by its target.
  if (::lstat(file.c_str(), &before) != 0) {
    if (errno == ENOENT) {
      forget_text(file);
      return std::optional<std::string>();
    }
    return careful_snapshot(file);
  }
  if (!S_ISREG(before.st_mode)) return careful_snapshot(file);
  if (auto text = kept_text(file, before)) return std::optional<std::string>(std::move(*text));
  auto got = careful_snapshot(file);
  struct stat after {};
  // The text is kept only if the state before the read equals the state after it; otherwise a
  // write during the read could pair old text with new times, and later reads would keep returning
  // it. In every other case the earlier entry is dropped.
  if (got && got->has_value() && ::lstat(file.c_str(), &after) == 0 && S_ISREG(after.st_mode) &&
      FileState::of(after) == FileState::of(before) && settled(after))
    keep_text(file, after, **got);
  else
    forget_text(file);
  return got;
}

// Only the parent of `file` is used: it is resolved to its real path and opened, and kFileName is
// read below it. This matches both paths Access builds, which end in that name. A missing parent
// directory means no file, not an error.
Result<std::optional<std::string>> careful_snapshot(const Path& file) {
  std::error_code ec;
  Path dir = std::filesystem::canonical(file.parent_path(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return fail(texts::kCannotOpenMemoryDir);
  }
  auto opened = agent_tools::Workspace::open_memory_directory(dir);
  if (!opened) return std::unexpected(opened.error());
  return read_limited(*opened, kFileName);
}

}  // namespace

void set_settle_seconds(int seconds) { settle_seconds.store(seconds); }

std::size_t kept_files_count() {
  auto& kept = kept_files();
  std::lock_guard lock(kept.mutex);
  return kept.files.size();
}

std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

// Folds ASCII letters of the input only, so "Global" matches while " global" with a space does
// not; callers trim first if they want that accepted.
Result<Scope> parse_scope(std::string_view s) {
  auto is = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (is("global")) return Scope::Global;
  if (is("workspace")) return Scope::Workspace;
  return fail(texts::kBadScope);
}

Result<void> validate(std::string_view s, std::size_t limit) {
  if (s.size() > limit) return fail(text::fill(texts::kTooLong, std::to_string(limit)));
  if (s.find('\0') != std::string_view::npos) return fail(texts::kNulByte);
  return {};
}

// All four fields are required, so expectedContent must be a string even when expectedExists is
// false; save then ignores its value.
Result<Save> Save::read(const Json& params) {
  auto fields = json::Fields::of(params, "struct Save", {"scope", "content", "expectedContent", "expectedExists"});
  if (!fields) return fail(texts::kBadSave);
  Save out;
  auto scope = fields->string("scope");
  auto content = fields->string("content");
  auto expected = fields->string("expectedContent");
  auto exists = fields->require("expectedExists");
  if (!scope || !content || !expected || !exists || !(*exists)->is_boolean()) return fail(texts::kBadSave);
  out.scope = std::move(*scope);
  out.content = std::move(*content);
  out.expected_content = std::move(*expected);
  out.expected_exists = (*exists)->get<bool>();
  return out;
}

Access::Access(const Path& agent_home, const std::optional<Path>& database, std::string_view workdir) {
  // A bare database name such as "app.db" has no parent and leaves the global file unset. With
  // "/data/app.db" and "/old/agent-home" the paths become "/data/memory.md" and "/old/memory.md".
  if (database && database->has_parent_path() && !database->parent_path().empty()) {
    global_ = database->parent_path() / kFileName;
    if (agent_home.has_parent_path() && agent_home.filename() == "agent-home")
      legacy_ = agent_home.parent_path() / kFileName;
  }
  if (!text::trim(workdir).empty()) {
    // Kept even when opening fails below, so document can still name the path and report the
    // error, where an absent workspace gives null.
    workspace_text_ = std::string(workdir);
    if (auto dir = agent_tools::Workspace::open(workdir, agent_home, database))
      workspace_ = std::make_unique<agent_tools::Workspace>(std::move(*dir));
  }
}

// Delegates with an empty workdir so that the first constructor sets only the global paths and
// opens no workspace.
Access::Access(const Path& agent_home, const std::optional<Path>& database, std::string_view workdir,
               const agent_tools::Workspace* opened)
    : Access(agent_home, database, std::string_view()) {
  if (text::trim(workdir).empty()) return;
  workspace_text_ = std::string(workdir);
  if (opened)
    if (auto dir = agent_tools::Workspace::over(opened->root(), opened->protected_list()))
      workspace_ = std::make_unique<agent_tools::Workspace>(std::move(*dir));
}

// Defined here because the header only declares Workspace, and unique_ptr needs the complete type
// to destroy it.
Access::Access(Access&&) noexcept = default;
Access::~Access() = default;

Result<std::optional<std::string>> Access::read(Scope scope) const {
  if (scope == Scope::Workspace) {
    if (!workspace_) return fail(texts::kWorkspaceUnreadable);
    return read_limited(*workspace_, kWorkspaceFile);
  }
  if (!global_) return fail(texts::kNoGlobalFile);
  auto got = global_snapshot(*global_);
  // The legacy file is consulted only when the global one is missing; an error or an existing
  // empty file is returned as it is.
  if (!got || got->has_value() || !legacy_) return got;
  return global_snapshot(*legacy_);
}

Result<Json> Access::document(Scope scope) const {
  std::string path;
  if (scope == Scope::Workspace) {
    if (!workspace_text_) return fail(texts::kChooseWorkspace);
    path = (Path(*workspace_text_) / kWorkspaceFile).string();
  } else {
    if (!global_) return fail(texts::kNoGlobalFile);
    path = global_->string();
  }
  Json doc = Json::object();
  doc["path"] = path;
  auto got = read(scope);
  // A failed read still yields a document, with "exists" null for "unknown"; the call itself fails
  // only when there is no path to name.
  if (!got) {
    doc["content"] = "";
    doc["exists"] = nullptr;
    doc["error"] = got.error().message;
  } else {
    doc["content"] = got->value_or("");
    doc["exists"] = got->has_value();
    doc["error"] = "";
  }
  return doc;
}

Result<Json> Access::documents() const {
  Json out = Json::object();
  auto global = document(Scope::Global);
  if (!global) return std::unexpected(global.error());
  out["global"] = std::move(*global);
  if (workspace_text_) {
    auto ws = document(Scope::Workspace);
    if (!ws) return std::unexpected(ws.error());
    out["workspace"] = std::move(*ws);
  } else {
    out["workspace"] = nullptr;
  }
  return out;
}

// Takes no lock itself: callers hold write_lock, which is not recursive.
Result<void> Access::replace(Scope scope, const std::optional<std::string>& expected, std::string_view new_text,
                             const StopCheck& stopped) const {
  if (scope == Scope::Workspace) {
    if (!workspace_) return fail(texts::kChooseWorkspace);
    return agent_tools::write::replace(*workspace_, kWorkspaceFile, expected, std::string(new_text), 0600, stopped);
  }
  if (!global_) return fail(texts::kNoGlobalFile);
  if (!global_->has_parent_path() || global_->parent_path().empty()) return fail(texts::kBadGlobalDir);
  auto current = global_snapshot(*global_);
  if (!current) return std::unexpected(current.error());
  // Skipped when the global file is missing, because `expected` may then be the legacy text that
  // read fell back to. For the same reason *current, not `expected`, is passed to the write below:
  // it creates the global file and leaves the legacy one alone.
  if (*current && (!expected || **current != *expected)) return fail(texts::kChanged);
  // The memory directory holds private notes: created for the owner only.
  if (!tovira::platform::fs::create_dir_all(global_->parent_path(), 0700)) return fail(texts::kCannotCreateGlobalDir);
  std::error_code ec;
  Path dir = std::filesystem::canonical(global_->parent_path(), ec);
  if (ec) return fail(texts::kBadGlobalDir);
  auto opened = agent_tools::Workspace::open_memory_directory(dir);
  if (!opened) return std::unexpected(opened.error());
  return agent_tools::write::replace(*opened, kFileName, *current, std::string(new_text), 0600, stopped);
}

Result<Json> Access::save(const Save& save) const {
  if (auto v = validate(save.content, kWriteLimit); !v) return std::unexpected(v.error());
  auto scope = parse_scope(save.scope);
  if (!scope) return std::unexpected(scope.error());
  std::lock_guard lock(write_lock());
  std::optional<std::string> expected;
  if (save.expected_exists) expected = save.expected_content;
  auto current = read(*scope);
  if (!current) return std::unexpected(current.error());
  // Existence is compared as well as text, so an empty file and a missing one differ: expecting ""
  // when no file is there counts as changed.
  if (current->has_value() != expected.has_value() || (expected && **current != *expected))
    return fail(texts::kChanged);
  if (auto w = replace(*scope, expected, save.content, [] { return false; }); !w) return std::unexpected(w.error());
  return document(*scope);
}

Result<Json> import(const Path& agent_home, const std::optional<Path>& database, const Path& picked) {
  std::string ext = picked.extension().string();
  // "NOTES.MD" becomes "md" and passes. A file named just ".md" has no extension by the rules of
  // std::filesystem and is refused.
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!text::valid_utf8(ext) || (ext != "md" && ext != "markdown" && ext != "txt"))
    return fail(texts::kImportExtension);
  Path parent = picked.parent_path();
  // A bare file name has an empty parent and is refused, so the current directory is never
  // assumed.
  if (parent.empty() || !text::valid_utf8(parent.string()) || !std::filesystem::is_directory(parent))
    return fail(texts::kImportPath);
  std::string name = picked.filename().string();
  if (name.empty() || !text::valid_utf8(name)) return fail(texts::kImportName);
  auto dir = agent_tools::Workspace::open(parent.string(), agent_home, database);
  if (!dir) return fail(texts::kImportDir);
  auto got = read_limited(*dir, name);
  if (!got) return std::unexpected(got.error());
  if (!*got) return fail(texts::kImportMissing);
  Json out = Json::object();
  out["path"] = picked.string();
  out["content"] = std::move(**got);
  return out;
}

}  // namespace tovira_app_server::memory
