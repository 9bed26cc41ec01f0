/*
 * Answers the page's requests to list or search a workspace, preview a text file, show media
 * inline and tell which output paths still exist. The browse, preview and media functions that
 * take a session first resolve it to a Workspace through page_file, then hand over to the
 * overloads that work on an open Workspace. There a path passes through Workspace::file_path
 * before anything is opened, and file contents are read through `bounded`, which enforces a size
 * limit. Failures travel back as message text in the Result, while null and false from a preview
 * are answers and not errors.
 */
#include "agent_server/agent_tools/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>

#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/common/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::agent_tools::files {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
namespace sqlite = tovira::platform::sqlite;
using tovira::platform::Result;

namespace {

constexpr std::size_t kListItems = 1000;
constexpr std::size_t kSearchItems = 5000;
constexpr std::size_t kSearchResults = 200;
constexpr std::size_t kPreviewMax = 524288;
constexpr std::size_t kMediaMax = 25165824;

// Lets a function return a message constant as the error of whichever Result type it has.
template <typename T>
Result<T> fail(const char* text) {
  return std::unexpected(std::string(text));
}

// Compares whole names with exact case, so "build" is skipped and "Build" or "build2" is searched.
// Only the name search uses it; a plain listing still shows these folders.
bool skipped_in_search(std::string_view name) {
  return name == ".git" || name == "dist" || name == "build" || name == "release" || name == "node_modules";
}

// Reads the items of an open directory; `visit` returns false to stop.
bool for_each_item(Fd dir, const std::function<bool(int dirfd, const dirent* d)>& visit) {
  // Opens the directory a second time because fdopendir takes over the descriptor it is given and
  // closedir closes it. `dir` keeps its own descriptor and closes that one by itself.
  int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* stream = ::fdopendir(fd);
  // The stream did not take over the descriptor, so it has to be closed here.
  if (!stream) {
    ::close(fd);
    return false;
  }
  for (;;) {
    struct dirent* d = ::readdir(stream);
    if (!d) break;
    std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    if (!visit(::dirfd(stream), d)) break;
  }
  ::closedir(stream);
  // An early stop by the visitor also counts as success; false means the directory could not be
  // opened for reading.
  return true;
}

Json entries_json(const std::vector<Entry>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(e.to_json());
  return out;
}

Json browse_result(const Workspace& w, const std::vector<Entry>& list, bool truncated) {
  Json r = Json::object();
  r["root"] = w.root().string();
  r["entries"] = entries_json(list);
  r["truncated"] = truncated;
  return r;
}

}  // namespace

// Checks that the leading bytes fit the extension `e`, which must be lower case and without a dot.
// An extension not named here is refused. The length tests come before each indexed read, so an
// empty or very short file gives false and is not read past its end.
bool valid_media(std::string_view e, std::string_view b) {
  // Compares by position and length rather than as a C string, so bytes of any value can be part
  // of a signature.
  auto at = [&](std::size_t off, std::string_view sig) {
    return b.size() >= off + sig.size() && b.substr(off, sig.size()) == sig;
  };
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (e == "png") return at(0, "\x89PNG\r\n\x1a\n");
  if (e == "jpg" || e == "jpeg") return at(0, "\xff\xd8\xff");
  if (e == "gif") return at(0, "GIF87a") || at(0, "GIF89a");
  if (e == "webp") return b.size() >= 12 && at(0, "RIFF") && at(8, "WEBP");
  if (e == "mp3") return at(0, "ID3") || (b.size() >= 2 && u(0) == 0xFF && u(1) >= 0xE0);
  if (e == "m4a" || e == "mp4") return b.size() >= 8 && at(4, "ftyp");
  if (e == "wav") return b.size() >= 12 && at(0, "RIFF") && at(8, "WAVE");
  if (e == "ogg" || e == "opus") return at(0, "OggS");
  // The mask ignores the bits that may vary in the second byte: 0xF1 and 0xF9 both give 0xF0 and
  // pass, while 0xFB gives 0xF2 and fails.
  if (e == "aac") return b.size() >= 2 && u(0) == 0xFF && (u(1) & 0xF6) == 0xF0;
  if (e == "webm") return at(0, "\x1a\x45\xdf\xa3");
  if (e == "flac") return at(0, "fLaC");
  return false;
}

// Reads a whole regular file of at most max_bytes and takes ownership of the descriptor, which
// closes on every return. The size and type come from the opened descriptor, so they describe the
// file that is actually read. The size is only a first estimate: a file that grows meanwhile is
// still held to the limit.
Result<std::string> bounded(OpenFile file, std::size_t max_bytes, const char* too_large) {
  Fd fd = std::move(file.fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail<std::string>(texts::kFileInfoUnreadable);
  if (!S_ISREG(st.st_mode)) return fail<std::string>(texts::kNotRegular);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail<std::string>(too_large);
  // The spare byte lets an unchanged file end with a read of zero without enlarging the buffer: 10
  // bytes use a buffer of 11.
  std::string buf(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      // The buffer never exceeds max_bytes + 1. With a limit of 15 and a file growing past 11
      // bytes, it goes from 11 to 16; once 16 bytes are in, the loop stops and the check below
      // refuses the file.
      if (buf.size() > max_bytes) break;
      buf.resize(std::min(buf.size() * 2, max_bytes + 1));
    }
    ssize_t r = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail<std::string>(texts::kCannotReadWorkspaceFile);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got > max_bytes) return fail<std::string>(too_large);
  buf.resize(got);
  return buf;
}

// With an empty query it lists one directory; otherwise it searches file names below it. The query
// is trimmed and lowercased first, so one of blanks alone gives a listing.
Result<Json> browse(const Workspace& w, std::string_view path, std::string_view query) {
  if (Path(std::string(path)).is_absolute()) return fail<Json>(texts::kBadBrowsePath);
  auto rel = w.file_path(path.empty() ? std::string_view(".") : path);
  if (!rel) return std::unexpected(rel.error());
  auto dir = w.open_dir(*rel);
  if (!dir) return std::unexpected(dir.error());
  std::string q = ptext::to_lower(ptext::trim(query));
  if (q.empty()) {
    std::vector<Entry> list;
    std::size_t count = 0;
    bool truncated = false;
    LinkedFiles linked(w.protected_list());
    bool ok = for_each_item(std::move(*dir), [&](int dfd, const dirent* d) {
      // Raised only when a further item turns up, so a directory of exactly 1000 items is not
      // marked as truncated. Items that are then left out count too.
      if (count == kListItems) {
        truncated = true;
        return false;
      }
      ++count;
      if (auto e = w.entry(*rel, dfd, d->d_name, d->d_type))
        if (e->directory || w.allows_entry(dfd, d->d_name, DT_REG, &linked)) list.push_back(std::move(*e));
      return true;
    });
    if (!ok) return fail<Json>(texts::kCannotListFiles);
    // Directories first, then by name in byte order. The sort covers only the items read before
    // the limit, in whatever order the system returned them.
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
      if (a.directory != b.directory) return a.directory;
      return a.name < b.name;
    });
    return browse_result(w, list, truncated);
  }
  // Breadth-first name search.
  std::deque<std::pair<Path, std::optional<Fd>>> queue;
  queue.emplace_back(*rel, std::move(*dir));
  std::size_t visited = 0;
  bool stopped = false;
  std::vector<Entry> kept;
  LinkedFiles linked(w.protected_list());
  while (!queue.empty() && !stopped) {
    // Moved out before the pop, since the visitor appends to the same queue while still using
    // dir_rel.
    auto [dir_rel, handle] = std::move(queue.front());
    queue.pop_front();
    if (!handle) {
      auto opened = w.open_dir(dir_rel);
      // A folder that cannot be opened any more is passed over and the search goes on.
      if (!opened) continue;
      handle = std::move(*opened);
    }
    for_each_item(std::move(*handle), [&](int dfd, const dirent* d) {
      if (visited == kSearchItems) {
        // One past the limit serves as the mark for `truncated` below; exactly 5000 visited items
        // would leave it unset.
        visited = kSearchItems + 1;
        stopped = true;
        return false;
      }
      ++visited;
      auto e = w.entry(dir_rel, dfd, d->d_name, d->d_type);
      if (!e) return true;
      if (e->directory) {
        // The search matches against the whole path, so a file inside a folder with a matching
        // name is found. Folders are walked but never returned themselves.
        if (!skipped_in_search(e->name)) queue.emplace_back(dir_rel / e->name, std::nullopt);
      } else if (ptext::to_lower(e->path).find(q) != std::string::npos &&
                 w.allows_entry(dfd, d->d_name, DT_REG, &linked)) {
        kept.push_back(std::move(*e));
      }
      return true;
    });
  }
  // For the query "readme.md", README.md scores 2, old-readme.md scores 1 and a file matched only
  // through its folder scores 0. Higher scores come first and equal ones are ordered by path.
  auto rank = [&](const Entry& e) {
    std::string n = ptext::to_lower(e.name);
    return n == q ? 2 : n.find(q) != std::string::npos ? 1 : 0;
  };
  std::stable_sort(kept.begin(), kept.end(), [&](const Entry& a, const Entry& b) {
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra > rb;
    return a.path < b.path;
  });
  bool truncated = visited > kSearchItems || kept.size() > kSearchResults;
  if (kept.size() > kSearchResults) kept.resize(kSearchResults);
  return browse_result(w, kept, truncated);
}

// Gives three kinds of answer: null for a directory, false when the caller's version is still
// current, and otherwise the path, content and version. The size and text checks come before the
// version comparison, so a file that became too large gives an error.
Result<Json> preview(const Workspace& w, std::string_view path, const std::optional<std::string>& version) {
  auto rel = w.file_path(path);
  if (!rel) return std::unexpected(rel.error());
  auto meta = w.entry_metadata(*rel);
  if (!meta) return std::unexpected(meta.error());
  if (S_ISDIR(meta->st_mode)) return Json(nullptr);
  auto file = w.open_file(*rel);
  if (!file) return std::unexpected(file.error());
  auto bytes = bounded(std::move(*file), kPreviewMax, texts::kTextPreviewTooLarge);
  if (!bytes) return std::unexpected(bytes.error());
  // A NUL byte is valid UTF-8, so it needs a test of its own to keep such binary files out.
  if (bytes->find('\0') != std::string::npos || !ptext::valid_utf8(*bytes)) return fail<Json>(texts::kPreviewNotUtf8);
  // The version covers the bytes as stored, before the byte order mark is removed, so adding or
  // dropping that mark also counts as a change.
  auto digest = tovira::platform::crypto::sha256(*bytes);
  std::string v =
      tovira::platform::base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (version && *version == v) return Json(false);
  std::string_view content = *bytes;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  Json r = Json::object();
  r["path"] = (w.root() / *rel).string();
  r["content"] = std::string(content);
  r["version"] = v;
  return r;
}

Result<Json> media(const Workspace& w, std::string_view path) {
  auto rel = w.file_path(path);
  if (!rel) return std::unexpected(rel.error());
  // The extension decides the type and the contents must then agree with it, so a renamed file is
  // refused rather than sent under the wrong type.
  std::string ext = extension(*rel);
  auto mime = media_mime(ext);
  if (!mime) return fail<Json>(texts::kPreviewUnsupportedMedia);
  auto file = w.open_file(*rel);
  if (!file) return std::unexpected(file.error());
  auto bytes = bounded(std::move(*file), kMediaMax, texts::kMediaPreviewTooLarge);
  if (!bytes) return std::unexpected(bytes.error());
  if (!valid_media(ext, *bytes)) return fail<Json>(texts::kMediaMismatch);
  Json r = Json::object();
  r["kind"] = mime->starts_with("image/") ? "image" : "audio";
  // Base64 turns 3 bytes into 4 characters, so a file at the limit of 25165824 bytes becomes
  // 33554432 characters.
  r["dataUrl"] = "data:" + *mime + ";base64," + tovira::platform::base64::encode(*bytes);
  return r;
}

namespace {

// The session's workspace, opened for the page; none when the session has no usable one.
Result<std::optional<Workspace>> page_workspace(const Path& agent_home, const std::optional<Path>& database_path,
                                                std::string_view session_id) {
  // A failed lookup of the session is an error, while a folder that cannot be opened as a
  // workspace gives an empty optional. existing_outputs relies on this difference to carry on
  // without a workspace.
  auto workdir = session_workdir(agent_home, session_id);
  if (!workdir) return std::unexpected(workdir.error());
  auto ws = Workspace::open(*workdir, agent_home, database_path);
  if (!ws) return std::optional<Workspace>();
  return std::optional<Workspace>(std::move(*ws));
}

// The workspace and the path of a browse, preview or media request, checked in that order.
Result<std::pair<Workspace, std::string_view>> page_file(const Path& agent_home,
                                                         const std::optional<Path>& database_path,
                                                         const PageRequest& request) {
  auto ws = page_workspace(agent_home, database_path, request.session_id);
  if (!ws) return std::unexpected(ws.error());
  if (!*ws) return fail<std::pair<Workspace, std::string_view>>(texts::kNoUsableWorkspace);
  // The root goes into JSON answers as text, so a root that is not valid UTF-8 is refused before
  // any work is done.
  if (!ptext::valid_utf8((*ws)->root().string()))
    return fail<std::pair<Workspace, std::string_view>>(common::texts::kWorkspaceUnreadable);
  if (!request.path) return fail<std::pair<Workspace, std::string_view>>(texts::kBadFilePath);
  // The path is a view into the caller's request, which has to outlive the returned pair.
  return std::pair<Workspace, std::string_view>(std::move(**ws), *request.path);
}

}  // namespace

Result<Json> browse(const Path& agent_home, const std::optional<Path>& database_path, const PageRequest& request,
                    std::string_view query) {
  auto file = page_file(agent_home, database_path, request);
  if (!file) return std::unexpected(file.error());
  return browse(file->first, file->second, query);
}

Result<Json> preview(const Path& agent_home, const std::optional<Path>& database_path, const PageRequest& request,
                     const std::optional<std::string>& version) {
  auto file = page_file(agent_home, database_path, request);
  if (!file) return std::unexpected(file.error());
  return preview(file->first, file->second, version);
}

Result<Json> media(const Path& agent_home, const std::optional<Path>& database_path, const PageRequest& request) {
  auto file = page_file(agent_home, database_path, request);
  if (!file) return std::unexpected(file.error());
  return media(file->first, file->second);
}

// Asks the workspace first and passes only the strings it did not confirm to the check for
// external outputs. Without a usable workspace all of them go there.
Result<Json> existing_outputs(const Path& agent_home, const std::optional<Path>& database_path,
                              const std::vector<Path>& protected_paths, std::string_view session_id,
                              const Json* paths) {
  auto ws = page_workspace(agent_home, database_path, session_id);
  if (!ws) return std::unexpected(ws.error());
  if (!paths || !paths->is_array()) return fail<Json>(texts::kBadFileList);
  Json first = Json::array();
  std::vector<std::string> strings;
  // Entries that are not strings still use up places among the first 128.
  for (std::size_t i = 0; i < paths->size() && i < 128; ++i) {
    first.push_back((*paths)[i]);
    if ((*paths)[i].is_string()) strings.push_back((*paths)[i].get<std::string>());
  }
  std::set<std::string> found;
  if (*ws)
    for (auto& s : (*ws)->existing_outputs(first)) found.insert(s);
  std::vector<std::string> rest;
  for (const auto& s : strings)
    if (!found.count(s)) rest.push_back(s);
  for (auto& s : changes::existing_external_outputs(agent_home, database_path, protected_paths, session_id, rest))
    found.insert(s);
  Json out = Json::array();
  // Walking the request keeps its order, and erasing each hit drops repeats: for a, b, a with only
  // a found, the answer holds a single a.
  for (const auto& s : strings)
    if (found.erase(s)) out.push_back(s);
  return out;
}

}  // namespace tovira_app_server::agent_tools::files
