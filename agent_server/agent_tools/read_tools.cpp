// The read tools of a session: list_dir, read_file, search_files, read_office and the
// rest of the read-only general tools, on the blocking pool, through the workspace handle
// or outside access.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "agent_server/agent_tools/arguments.hpp"
#include "agent_server/agent_tools/office.hpp"
#include "agent_server/attachments/attachments.hpp"
#include "agent_server/attachments/document.hpp"
#include "agent_server/agent_tools/search_files.hpp"
#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/tools.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr std::size_t kListItems = 512;
constexpr std::size_t kReadBuffer = 8192;
// Bounds the bytes scanned while skipping to a line offset, so a high line number in a huge file
// ends in an error instead of a long read.
constexpr uint64_t kSkipAllowance = 16777216;
// One byte more than kReturnLimit: that extra byte is never returned, it only shows that the file
// goes on past a full answer.
constexpr std::size_t kReadWindow = 65537;
constexpr std::size_t kReturnLimit = 65536;
constexpr std::size_t kOfficeLimit = 26214400;

Result<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

using arguments::only_keys;
using arguments::opt_str;
using arguments::opt_u64;

// Lists one directory as JSON with "entries" and "truncated". Names that are protected, or are
// neither a directory nor a regular file, are left out without any notice.
Result<std::string> list_step(const Workspace& w, std::string_view text) {
  auto rel = w.relative(Path(std::string(text)));
  if (!rel) return std::unexpected(rel.error());
  auto dir = w.open_dir(*rel);
  if (!dir) return std::unexpected(dir.error());
  // Opens the directory a second time because fdopendir takes over the descriptor it gets and
  // closedir closes it; the handle in `dir` must keep its own.
  int fd = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(texts::kCannotList);
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    ::close(fd);
    return fail(texts::kCannotList);
  }
  std::vector<std::string> entries;
  bool truncated = false;
  std::size_t read = 0;
  Path base = w.root() / *rel;
  LinkedFiles linked(w.protected_list());
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    struct dirent* d = ::readdir(stream);
    if (!d) {
      if (errno != 0) {
        ::closedir(stream);
        return fail(texts::kCannotReadEntry);
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    // Checked after a further name was read, so exactly 512 names give truncated = false and a
    // 513th gives true. Names skipped below count too: the list can be shorter than 512 and still
    // be truncated.
    if (read == kListItems) {
      truncated = true;
      break;
    }
    ++read;
    if (!w.protected_list().empty() && w.is_protected(base / std::string(name))) continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      // File systems without d_type: look at the name itself, never through a link.
      struct stat st {};
      if (::fstatat(::dirfd(stream), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Symbolic links, sockets, pipes and devices stop here, since neither d_type nor the
    // unfollowed stat reports them as a directory or a regular file.
    if (type != DT_DIR && type != DT_REG) continue;
    // A protected file under another name is as unlisted as under its own.
    if (type == DT_REG && !w.allows_entry(::dirfd(stream), d->d_name, type, &linked)) continue;
    std::string entry = ptext::lossy_utf8(name);
    if (type == DT_DIR) entry += "/";
    entries.push_back(std::move(entry));
  }
  ::closedir(stream);
  // Sorts what was collected, in byte order and with the slash included, so "a.txt" comes before
  // "a/". When truncated, these are the first names the system returned, not the alphabetically
  // first ones.
  std::sort(entries.begin(), entries.end());
  Json out = Json::object();
  out["entries"] = entries;
  out["truncated"] = truncated;
  return json::dump(out);
}

// The length of the longest valid UTF-8 prefix, and whether what follows it is only the
// start of a character cut by the end of the buffer.
std::pair<std::size_t, bool> utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t need;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // `need` is the number of continuation bytes after the lead byte. Leads 0xC0 and 0xC1 could
      // only start overlong forms and 0xF5 upwards lies past U+10FFFF, so they fall to the last
      // branch.
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
    } else {
      return {i, false};
    }
    std::size_t j = 1;
    for (; j <= need && i + j < s.size(); ++j) {
      unsigned char d = static_cast<unsigned char>(s[i + j]);
      if ((d & 0xC0) != 0x80) return {i, false};
      cp = (cp << 6) | (d & 0x3F);
      if (j == 1) {
        // Overlong forms, surrogates and values past U+10FFFF are never valid.
        if (need == 2 && ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F))) return {i, false};
        if (need == 3 && ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))) return {i, false};
      }
    }
    // The loop leaves j at need + 1 only when every continuation byte was there. With E2 82 at the
    // end of the buffer, need is 2 and j stops at 2, so the prefix ends before E2 and counts as
    // incomplete, not invalid.
    if (j <= need) return {i, true};  // ran out of bytes inside the character
    i += need + 1;
  }
  return {s.size(), false};
}

// `offset` is a line number starting at 1, `byte_offset` a position starting at 0, and `limit` a
// number of lines. read_step refuses a zero offset or limit, and offset together with byte_offset.
struct ReadArgs {
  std::string path;
  std::optional<uint64_t> offset, byte_offset, limit;
};

// Reads up to `n` bytes, retrying short reads; a negative value is an error.
ssize_t read_full(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Finds the start by seeking or by skipping lines, fills a window of up to 65537 bytes, cuts it to
// the line or byte limit, then checks that the rest is plain UTF-8 text. `start` follows the file
// position of the window's first byte throughout.
Result<std::string> read_step(const Workspace& w, std::string_view text, const ReadArgs& a) {
  if ((a.offset && *a.offset == 0) || (a.limit && *a.limit == 0) || (a.offset && a.byte_offset))
    return fail(texts::kOffsetLimit);
  auto file = w.open_read_file(Path(std::string(text)));
  if (!file) return std::unexpected(file.error());
  int fd = file->fd.get();
  uint64_t start = a.byte_offset.value_or(0);
  // The range is tested before the cast, as a larger value would not fit the signed off_t. A start
  // past the end of the file is no error: the read then gives empty text and a null
  // nextByteOffset.
  if (start > static_cast<uint64_t>(INT64_MAX) || ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0)
    return fail(texts::kCannotSeek);
  // Bytes read past the skipped lines wait here for the window.
  std::string pending;
  if (a.offset && *a.offset >= 2) {
    uint64_t to_skip = *a.offset - 1;
    uint64_t allowance = kSkipAllowance;
    char buf[kReadBuffer];
    // Each round drops one line, newline included; a line longer than the buffer takes several
    // refills. For offset 3 the loop runs twice and leaves the third line at the front of
    // `pending`.
    for (uint64_t k = 0; k < to_skip; ++k) {
      uint64_t consumed = 0;
      bool found = false;
      while (!found) {
        if (pending.empty()) {
          ssize_t r = ::read(fd, buf, sizeof buf);
          if (r < 0) {
            if (errno == EINTR) continue;
            return fail(texts::kCannotSkipLines);
          }
          if (r == 0) break;
          pending.assign(buf, static_cast<std::size_t>(r));
        }
        std::size_t nl = pending.find('\n');
        std::size_t take = nl == std::string::npos ? pending.size() : nl + 1;
        // Equality is refused as well, so the allowance never reaches zero and the skipped bytes
        // stay below kSkipAllowance in total, over all lines together.
        if (take >= allowance) return fail(texts::kLineBeyondScan);
        pending.erase(0, take);
        consumed += take;
        allowance -= take;
        start += take;
        found = nl != std::string::npos;
      }
      // Nothing consumed means the file ended before the wanted line. Without this exit a huge
      // offset would keep the loop spinning at the end of the file.
      if (consumed == 0) break;
    }
  }
  std::string b = pending.substr(0, std::min(pending.size(), kReadWindow));
  if (b.size() < kReadWindow) {
    std::size_t have = b.size();
    b.resize(kReadWindow);
    // The descriptor already stands just behind the bytes held in `pending`, so reading on from
    // there joins up without a gap or a repeat.
    ssize_t r = read_full(fd, b.data() + have, kReadWindow - have);
    if (r < 0) return fail(texts::kCannotRead);
    b.resize(have + static_cast<std::size_t>(r));
  }
  std::size_t len = b.size();
  // The answer ends at 65536 bytes unless the requested number of lines ends earlier.
  std::size_t cut = kReturnLimit;
  if (a.limit)
    if (auto end = line_end(b, static_cast<std::size_t>(std::min<uint64_t>(*a.limit, SIZE_MAX)));
        end && *end < kReturnLimit)
      cut = *end;
  std::string_view window(b.data(), std::min(cut, len));
  bool shortened = false;
  std::string_view textv = window;
  auto [valid, incomplete] = utf8_prefix(window);
  if (valid < window.size()) {
    // A character split by the cut is acceptable only when more bytes follow. If a three-byte
    // character starts at byte 65535 of a longer window, 65535 bytes are returned and the next
    // read starts on that character. At the end of the file the same fragment is an error.
    if (!incomplete || cut >= len) return fail(texts::kNotUtf8Text);
    textv = window.substr(0, valid);
    shortened = true;
  }
  // A NUL byte is valid UTF-8, so the check above lets it through and it has to be looked for
  // separately.
  if (textv.find('\0') != std::string_view::npos) return fail(texts::kNotPlainText);
  Json out = Json::object();
  out["text"] = std::string(textv);
  // The position is absolute in the file and can be passed back as byte_offset. A file of 65536
  // bytes read from the start gives null; one of 65537 ASCII bytes gives 65536.
  if (cut < len || shortened)
    out["nextByteOffset"] = start + textv.size();
  else
    out["nextByteOffset"] = nullptr;
  return json::dump(out);
}

}  // namespace

// Empty both when there is no workspace and when its root is not valid UTF-8.
std::string Tools::workspace_path() const {
  if (!workspace) return "";
  std::string s = workspace->root().string();
  return ptext::valid_utf8(s) ? s : "";
}

void Tools::with_protected_paths(const std::vector<Path>& extra) {
  if (!workspace) return;
  for (const Path& p : extra) {
    // A path that cannot be resolved, such as a file not created yet, is protected through its
    // resolved parent and its own name.
    if (auto c = canonical_path(p))
      workspace->add_protected(*c);
    else if (p.has_parent_path() && p.has_filename())
      if (auto parent = canonical_path(p.parent_path())) workspace->add_protected(*parent / p.filename());
  }
  // If the root itself is protected nothing in it may be used, so the workspace is dropped and
  // later calls act as if none had been set.
  if (workspace->is_protected(workspace->root())) workspace.reset();
}

// Decides which workspace handle a path is read through and runs `step` on it. Without external
// access that is the session's workspace or an error; with it, paths inside the workspace still
// use its handle and the others go through external_read.
Result<std::string> Tools::read_target(
    std::string_view text, const std::function<Result<std::string>(const Workspace&, std::string_view)>& step) const {
  if (!external_access) {
    if (!workspace) return fail(texts::kNoWorkspace);
    return step(*workspace, text);
  }
  Path target;
  Path p{std::string(text)};
  // Only "~" alone or before a slash means the home directory; "~name" is handled as an ordinary
  // relative path.
  if (text == "~" || text.starts_with("~/")) {
    auto home = home_directory();
    if (!home) return fail(texts::kNoHome);
    target = text == "~" ? *home : *home / std::string(text.substr(2));
  } else if (!workspace) {
    if (p.is_absolute()) {
      target = p;
    } else {
      auto home = home_directory();
      if (!home) return fail(texts::kNoReadableWorkspace);
      target = *home / p;
    }
  } else if (p.is_absolute()) {
    // External access does not replace the workspace's own rules: an absolute path under the root
    // is still read through its handle.
    if (under(p, workspace->root())) return step(*workspace, text);
    target = p;
  } else {
    // The test is on the text alone, so even "a/../b", which stays inside the root, takes the
    // outside route.
    bool dotdot = false;
    for (const auto& c : p)
      if (c == "..") dotdot = true;
    if (!dotdot) return step(*workspace, text);
    target = workspace->root() / p;
  }
  auto outside = Workspace::external_read(target, *external_access);
  if (!outside) return std::unexpected(outside.error());
  std::string canon = outside->second.string();
  if (!ptext::valid_utf8(canon)) return fail(texts::kNotUtf8Path);
  // The step receives the resolved path, not the text given, so it works on the same location that
  // external_read approved.
  return step(outside->first, canon);
}

Result<Path> Tools::command_directory(const std::optional<std::string>& argument) const {
  // Used as written: a blank argument means the root, anything else is not trimmed.
  std::string given = argument && !ptext::trim(*argument).empty() ? *argument : ".";
  // A NUL would cut the path the system sees short of the one that was checked.
  for (unsigned char c : given)
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string(texts::kCannotAccessCommandDir));
  // A step can only return text, so the directory comes back through this variable; the empty
  // string returned on success carries nothing.
  Path result;
  auto step = [&result](const Workspace& ws, std::string_view text) -> Result<std::string> {
    auto rel = ws.relative(Path(std::string(text)));
    if (!rel) return std::unexpected(rel.error());
    // The walk through the handle refuses every symbolic link on the way.
    auto dir = ws.open_dir(*rel);
    if (!dir) return std::unexpected(dir.error());
    // Rebuilt without empty and "." components, so that "src/./lib/" becomes "src/lib" under the
    // root and can be compared with the resolved path.
    Path joined = ws.root();
    for (const auto& c : *rel)
      if (!c.empty() && c != ".") joined /= c;
    auto canon = canonical_path(joined);
    if (!canon) return fail(texts::kCannotAccessCommandDir);
    auto components = [](const Path& p) {
      std::vector<std::string> out;
      for (const auto& c : p)
        if (!c.empty()) out.push_back(c.string());
      return out;
    };
    // The result is a path, not the opened handle, so it is resolved again by name. If a component
    // became a link after the walk, the two lists differ and the directory is refused.
    if (components(*canon) != components(joined)) return fail(texts::kCommandDirChanged);
    result = std::move(*canon);
    return std::string();
  };
  auto done = read_target(given, step);
  if (!done) return std::unexpected(done.error());
  return result;
}

// Parses the arguments once, then picks the tool by name. Each branch checks its own arguments
// before touching a file, and the file readers go through read_target.
Result<std::string> Tools::execute(std::string_view, std::string_view name, std::string_view arguments,
                                   const tovira::platform::async::CancellationToken& token) const {
  // A key given twice is read by no tool: each refuses it with its own text. The lenient
  // reader runs only to tell such arguments from ones that are no JSON object at all.
  auto parsed = json::parse_strict(arguments);
  std::optional<std::string> repeated;
  if (!parsed) {
    // The strict reader's message is copied first because the next line overwrites `parsed`.
    repeated = parsed.error().message;
    parsed = json::parse(arguments);
  }
  // The reader names a lone surrogate escape in its message; the text is otherwise JSON.
  if (!parsed && parsed.error().message.find("surrogate U+") != std::string::npos) return fail(texts::kLoneSurrogate);
  if (!parsed || !parsed->is_object()) return fail(texts::kNotObject);
  const Json& args = *parsed;
  // Shared by the argument readers below: a branch reads all its arguments and then tests the flag
  // once.
  bool bad = false;
  if (name == "list_dir") {
    if (repeated || !only_keys(args, {"path"})) return fail(texts::kInvalidList);
    auto path = opt_str(args, "path", bad);
    if (bad) return fail(texts::kInvalidList);
    // Only an absent path means the root here; search_files also treats a blank one that way.
    return read_target(path.value_or("."), list_step);
  }
  if (name == "read_file") {
    ReadArgs a;
    if (repeated || !only_keys(args, {"path", "offset", "byte_offset", "limit"})) return fail(texts::kInvalidRead);
    auto path = opt_str(args, "path", bad);
    a.offset = opt_u64(args, "offset", bad);
    a.byte_offset = opt_u64(args, "byte_offset", bad);
    a.limit = opt_u64(args, "limit", bad);
    if (bad || !path) return fail(texts::kInvalidRead);
    a.path = *path;
    return read_target(a.path, [&](const Workspace& w, std::string_view p) { return read_step(w, p, a); });
  }
  if (name == "search_files") {
    auto sa = SearchArgs::read(args);
    if (repeated || !sa) return fail(texts::kInvalidSearch);
    std::string path = sa->path && !ptext::trim(*sa->path).empty() ? *sa->path : ".";
    bool outside = false;
    return read_target(path, [&](const Workspace& w, std::string_view p) {
      // Set inside the step because only read_target knows the route taken: a handle other than
      // the session's own means the path lies outside. It must be set before search_step receives
      // it.
      outside = workspace.get() != &w;
      return search_step(w, p, *sa, token, outside);
    });
  }
  if (name == "read_office") {
    if (repeated || !only_keys(args, {"path", "offset", "sheet", "slides", "range"}))
      return fail(texts::kInvalidOffice);
    auto path = opt_str(args, "path", bad);
    // These values are read only to check them; the subsystem gets the original arguments in
    // `request`.
    opt_u64(args, "offset", bad);
    opt_str(args, "sheet", bad);
    opt_str(args, "slides", bad);
    opt_str(args, "range", bad);
    if (bad || !path) return fail(texts::kInvalidOffice);
    return read_target(*path, [&](const Workspace& w, std::string_view p) -> Result<std::string> {
      // The local shared pointer keeps these functions alive for the whole call, even if install
      // replaces them meanwhile.
      auto office = office::seam();
      if (!office->read) return fail(texts::kOfficeUnavailable);
      Json request = args;
      request["path"] = std::string(p);
      auto file = w.open_read_file(Path(std::string(p)));
      if (!file) return std::unexpected(file.error());
      // Asking for one byte over the limit separates a file of exactly 26214400 bytes, which is
      // accepted, from a larger one, without reading all of it.
      auto bytes = tovira::platform::fs::read_up_to(file->fd.get(), kOfficeLimit + 1);
      if (!bytes) return fail(texts::kCannotReadOffice);
      if (bytes->size() > kOfficeLimit) return fail(texts::kOfficeTooLarge);
      auto page = office->read(*bytes, request);
      if (!page) return std::unexpected(page.error());
      return json::dump(*page);
    });
  }
  if (name == "read_attachment") {
    if (!attachments) return fail(texts::kNoAttachments);
    if (repeated) return std::unexpected(*repeated);
    auto query = tovira_app_server::attachments::document::Query::from(args);
    if (!query) return std::unexpected(query.error());
    tovira_app_server::attachments::Store store(attachments->first);
    const std::string& session = attachments->second;
    // Without an attachment id the call lists the session's attachments, from offset 0 and with a
    // limit of 50 unless given.
    if (!query->attachment_id) {
      auto listed = store.list(session, query->offset.value_or(0), query->limit.value_or(50));
      if (!listed) return std::unexpected(listed.error());
      return json::dump(*listed);
    }
    auto original = store.original_record(session, *query->attachment_id);
    if (!original) return std::unexpected(original.error());
    // The store has checked the bytes against their digest: readers may key work they keep
    // by it. An interrupted turn ends the read.
    query->identity = original->first.sha256;
    query->stop = [&token] { return token.is_cancelled(); };
    auto page = tovira_app_server::attachments::document::parse(original->first.name, original->second, *query);
    if (!page) return std::unexpected(page.error());
    (*page)["attachment"] = original->first.public_view();
    return json::dump(*page);
  }
  if (name == "load_skill" || name == "read_skill_file") {
    const Json* n = json::get(args, "name");
    if (!n || !n->is_string()) return fail(texts::kMissingSkillName);
    if (name == "read_skill_file") {
      const Json* p = json::get(args, "path");
      if (!p || !p->is_string()) return fail(texts::kMissingSkillPath);
    }
    return fail(texts::kUnknownTool);
  }
  if (name == "current_time") return clock();
  return fail(texts::kUnknownTool);
}

}  // namespace tovira_app_server::agent_tools
