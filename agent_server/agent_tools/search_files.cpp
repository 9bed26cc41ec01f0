#include "agent_server/agent_tools/search_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "agent_server/agent_tools/arguments.hpp"
#include "agent_server/agent_tools/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::agent_tools {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr std::size_t kPatternMax = 4096;
constexpr std::size_t kGlobMax = 1024;
constexpr uint64_t kEntries = 50000;
constexpr uint64_t kBytes = 134217728;
constexpr uint64_t kFileMax = 262144;
constexpr std::size_t kOutputMax = 61440;
constexpr std::size_t kLineShown = 300;

constexpr const char* kTooLong = texts::kSearchTooLong;
constexpr const char* kBadPattern = texts::kSearchBadPattern;
constexpr const char* kBadGlob = texts::kSearchBadGlob;
constexpr const char* kBadSearchPath = texts::kSearchBadPath;
constexpr const char* kStopped = texts::kSearchStopped;
constexpr const char* kNoHit = texts::kSearchNoHit;
constexpr const char* kLimit = texts::kSearchLimit;

bool skipped_dir(std::string_view name) {
  return name == ".git" || name == "dist" || name == "build" || name == ".venv" || name == "vendor" ||
         name == "__pycache__" || name == "node_modules";
}

std::string quote(char c) { return RE2::QuoteMeta(std::string_view(&c, 1)); }

struct Stopped {};

class Search {
 public:
  Search(const Workspace& w, Path root, const RE2& matcher, const RE2* glob,
         const tovira::platform::async::CancellationToken& cancel, std::optional<Path> display_root, uint64_t results)
      : w_(w),
        linked_(w.protected_list()),
        root_(std::move(root)),
        matcher_(matcher),
        glob_(glob),
        cancel_(cancel),
        display_root_(std::move(display_root)),
        results_left_(results) {}

  void set_prefilter(const RE2* p) { prefilter_ = p; }
  bool glob_matches(std::string_view name) const { return !glob_ || RE2::FullMatch(name, *glob_); }

  // A queued entry: its path below the handle, and for a file the directory it was listed
  // in, so it is opened beside its siblings without walking from the root again.
  struct Queued {
    Path path;
    bool dir;
    std::shared_ptr<Fd> parent;
  };

  Result<void> walk() {
    std::vector<Queued> queue;
    queue.push_back({root_, true, nullptr});
    while (!queue.empty()) {
      Queued entry = std::move(queue.back());
      queue.pop_back();
      const Path& path = entry.path;
      bool dir = entry.dir;
      if (cancel_.is_cancelled()) return std::unexpected(std::string(kStopped));
      if (results_left_ == 0 || bytes_left_ == 0) {
        truncated_ = true;
        return {};
      }
      if (dir) {
        auto fd = w_.open_dir(path);
        if (!fd) continue;
        if (!queue_children(std::move(*fd), path, queue)) return std::unexpected(std::string(kStopped));
      } else {
        auto file = open_beside(entry);
        if (!file) continue;
        if (!read_file(std::move(*file), path, true)) return std::unexpected(std::string(kStopped));
      }
      if (output_.size() > kOutputMax - 1) {
        truncated_ = true;
        return {};
      }
    }
    return {};
  }

  // The file of a queued entry, opened below the directory it was listed in: no link is
  // followed and only a regular file is accepted, before and after opening.
  std::optional<OpenFile> open_beside(const Queued& e) {
    if (!e.parent) {
      auto f = w_.open_read_file(e.path, &linked_);
      if (!f) return std::nullopt;
      return std::move(*f);
    }
    // The listing already saw a regular file under this name (its d_type, or a look at the
    // name itself where the file system gives none); the check after opening is what holds.
    // A protected file under another name is skipped as it would be under its own.
    auto f = w_.open_listed_file(e.parent->get(), e.path.filename().string(), &linked_);
    if (!f) return std::nullopt;
    return std::move(*f);
  }

  // False when a stop was requested.
  bool queue_children(Fd dir, const Path& path, std::vector<Queued>& queue) {
    int keep = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    auto parent = keep >= 0 ? std::make_shared<Fd>(keep) : nullptr;
    DIR* stream = ::fdopendir(dir.get());
    if (!stream) return true;
    dir.release();
    std::size_t first = queue.size();
    for (;;) {
      errno = 0;
      struct dirent* d = ::readdir(stream);
      if (!d) break;
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (cancel_.is_cancelled()) {
        ::closedir(stream);
        return false;
      }
      if (entries_left_ == 0) {
        truncated_ = true;
        break;
      }
      --entries_left_;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        // File systems without d_type: look at the name itself, never through a link.
        struct stat st {};
        if (::fstatat(::dirfd(stream), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type != DT_DIR && type != DT_REG) continue;
      Path child = path / std::string(name);
      if (!ptext::valid_utf8(child.native()) || !w_.relative(child)) continue;
      if (type == DT_DIR) {
        if (!skipped_dir(name)) queue.push_back({std::move(child), true, nullptr});
      } else if (glob_matches(name)) {
        queue.push_back({std::move(child), false, parent});
      }
    }
    ::closedir(stream);
    std::sort(queue.begin() + static_cast<std::ptrdiff_t>(first), queue.end(),
              // Siblings share the parent's text, so comparing the whole texts orders them by
              // name as comparing the paths would, without splitting them into components.
              [](const Queued& a, const Queued& b) { return b.path.native() < a.path.native(); });
    return true;
  }

  // False when a stop was requested.
  // `path` is the file's path below the handle, or with `below_root` false the name it is
  // shown under; the shown name is only worked out once a line matches.
  bool read_file(OpenFile file, const Path& path, bool below_root) {
    Fd fd = std::move(file.fd);
    if (static_cast<uint64_t>(file.meta.st_size) > kFileMax) return true;
    uint64_t cap = std::min(bytes_left_, kFileMax);
    // One buffer for every file of the walk, left uninitialised: most files are far smaller
    // than the cap and clearing it for each of them cost more than reading them.
    if (!buf_) buf_.reset(new char[kFileMax + 1]);
    const std::size_t want = static_cast<std::size_t>(cap) + 1;
    std::size_t got = 0;
    while (got < want) {
      ssize_t r = ::read(fd.get(), buf_.get() + got, want - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    fd = Fd();
    std::string_view buf(buf_.get(), got);
    bytes_left_ = got >= bytes_left_ ? 0 : bytes_left_ - got;
    if (got > cap) {
      if (cap < kFileMax) truncated_ = true;
      return true;
    }
    if (buf.find('\0') != std::string_view::npos || !ptext::valid_utf8(buf)) return true;
    // One pass over the whole text first: a file without any match is left at once.
    if (prefilter_ && !RE2::PartialMatch(buf, *prefilter_)) return true;
    std::optional<std::string> shown;
    auto shown_name = [&]() -> const std::string& {
      if (!shown) {
        Path rel = path;
        if (below_root && !display_root_)
          if (auto s = strip_root(path, root_)) rel = *s;
        shown = display_root_ ? (*display_root_ / rel).string() : rel.generic_string();
      }
      return *shown;
    };
    std::string_view text = buf;
    std::size_t line_no = 0, pos = 0;
    for (;;) {
      std::size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      ++line_no;
      if (cancel_.is_cancelled()) return false;
      if (RE2::PartialMatch(line, matcher_)) {
        std::string_view trimmed = ptext::trim(line);
        std::string_view cut = ptext::take_bytes(trimmed, kLineShown);
        std::string result = shown_name() + ":" + std::to_string(line_no) + ": " + std::string(cut);
        if (cut.size() < trimmed.size()) result += "…";
        if (results_left_ == 0 || output_.size() + result.size() >= kOutputMax) {
          truncated_ = true;
          results_left_ = 0;
          return true;
        }
        output_ += result;
        output_ += '\n';
        --results_left_;
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    return true;
  }

  std::string finish() {
    std::string out = std::move(output_);
    if (out.empty()) out = std::string(kNoHit) + "\n";
    if (truncated_) out += std::string(kLimit) + "\n";
    return std::string(ptext::trim_end(out));
  }

 private:
  const Workspace& w_;
  // The protected places, looked at once for every file of the walk with several names.
  LinkedFiles linked_;
  Path root_;
  const RE2& matcher_;
  const RE2* glob_;
  const RE2* prefilter_ = nullptr;
  const tovira::platform::async::CancellationToken& cancel_;
  std::optional<Path> display_root_;
  uint64_t entries_left_ = kEntries;
  uint64_t bytes_left_ = kBytes;
  uint64_t results_left_;
  bool truncated_ = false;
  std::string output_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

std::optional<SearchArgs> SearchArgs::read(const Json& args) {
  if (!args.is_object() || !arguments::only_keys(args, {"pattern", "path", "glob", "max_results"})) return std::nullopt;
  const Json* pattern = json::get(args, "pattern");
  if (!pattern || !pattern->is_string()) return std::nullopt;
  SearchArgs out;
  out.pattern = pattern->get<std::string>();
  bool bad = false;
  out.path = arguments::opt_str(args, "path", bad);
  out.glob = arguments::opt_str(args, "glob", bad);
  auto max_results = arguments::opt_u64(args, "max_results", bad);
  if (bad) return std::nullopt;
  if (max_results) out.max_results = std::clamp<uint64_t>(*max_results, 1, 1000);
  return out;
}

bool search_files::prefilter_safe(std::string_view pattern) {
  // The pattern in multi-line mode matches the whole text whenever it matches one of its
  // lines, so it can rule a file out, unless the pattern can tell a line from the whole
  // text: \A and \z anchor at the ends of the text, and a flag group that clears m makes ^
  // and $ do the same. \Q would quote the group's closing parenthesis. A text that only
  // looks like one of these (an escaped backslash before A, a flag group inside a class)
  // merely costs the shortcut.
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos ||
      pattern.find("\\Q") != std::string_view::npos)
    return false;
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    bool clearing = false;
    for (std::size_t i = at + 2; i < pattern.size(); ++i) {
      char c = pattern[i];
      if (c == '-') {
        clearing = true;
      } else if (c == 'm') {
        if (clearing) return false;
      } else if (c != 'i' && c != 's' && c != 'U') {
        break;
      }
    }
  }
  return true;
}

Result<std::string> search_files::glob_regex(std::string_view g) {
  std::string re;
  bool in_braces = false;
  std::vector<std::string> alts;
  std::string* cur = &re;
  auto emit = [&](const std::string& piece) { *cur += piece; };
  for (std::size_t i = 0; i < g.size(); ++i) {
    char c = g[i];
    if (c == '\\') {
      if (i + 1 >= g.size()) return std::unexpected(std::string("dangling escape"));
      emit(quote(g[++i]));
    } else if (c == '*') {
      bool at_start = i == 0 || g[i - 1] == '/' || (in_braces && (g[i - 1] == '{' || g[i - 1] == ','));
      if (i + 1 < g.size() && g[i + 1] == '*' && at_start) {
        std::size_t after = i + 2;
        if (after == g.size()) {
          emit(".*");
          i = after - 1;
        } else if (g[after] == '/') {
          emit("(?:.*/)?");
          i = after;
        } else {
          emit("[^/]*");
          i = after - 1;
        }
      } else {
        emit("[^/]*");
      }
    } else if (c == '?') {
      emit("[^/]");
    } else if (c == '[') {
      std::size_t j = i + 1;
      std::string cls = "[";
      bool negated = false;
      if (j < g.size() && (g[j] == '!' || g[j] == '^')) {
        negated = true;
        ++j;
      }
      if (negated) cls += "^/";
      std::size_t body = j;
      bool closed = false;
      for (; j < g.size(); ++j) {
        char d = g[j];
        if (d == ']' && j > body) {
          closed = true;
          break;
        }
        if (d == '-' && j > body && j + 1 < g.size() && g[j + 1] != ']') {
          cls += '-';
          continue;
        }
        if (d == '\\' || d == '[' || d == ']' || d == '^' || d == '-') cls += '\\';
        cls += d;
      }
      if (!closed) return std::unexpected(std::string("unclosed character class; missing ']'"));
      cls += "]";
      emit(cls);
      i = j;
    } else if (c == '{') {
      if (in_braces) return std::unexpected(std::string("nested alternate groups are not allowed"));
      in_braces = true;
      alts.assign(1, "");
      cur = &alts.back();
    } else if (c == '}' && in_braces) {
      in_braces = false;
      cur = &re;
      std::string group = "(?:";
      bool first = true;
      for (auto& a : alts) {
        if (a.empty()) continue;
        if (!first) group += "|";
        group += a;
        first = false;
      }
      group += ")";
      re += group;
    } else if (c == ',' && in_braces) {
      alts.emplace_back();
      cur = &alts.back();
    } else {
      emit(quote(c));
    }
  }
  if (in_braces) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
  return re;
}

Result<std::string> search_step(const Workspace& w, std::string_view target, const SearchArgs& args,
                                const tovira::platform::async::CancellationToken& cancel, bool external) {
  if (args.pattern.size() > kPatternMax || (args.glob && args.glob->size() > kGlobMax))
    return std::unexpected(std::string(kTooLong));
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_nl(false);
  RE2 matcher(args.pattern, options);
  if (!matcher.ok()) return std::unexpected(std::string(kBadPattern) + matcher.error());
  std::unique_ptr<RE2> glob;
  if (args.glob && !args.glob->empty()) {
    auto re = search_files::glob_regex(*args.glob);
    if (!re) return std::unexpected(std::string(kBadGlob) + re.error().message);
    RE2::Options go;
    go.set_log_errors(false);
    go.set_dot_nl(true);
    glob = std::make_unique<RE2>(*re, go);
    if (!glob->ok()) return std::unexpected(std::string(kBadGlob) + glob->error());
  }
  auto rel = w.relative(Path(std::string(target)));
  if (!rel) return std::unexpected(rel.error());
  std::optional<Path> display;
  if (external) display = w.root();
  Search search(w, *rel, matcher, glob.get(), cancel, display, args.max_results);
  std::unique_ptr<RE2> prefilter;
  if (search_files::prefilter_safe(args.pattern)) {
    RE2::Options po = options;
    po.set_posix_syntax(false);
    prefilter = std::make_unique<RE2>("(?m:" + args.pattern + ")", po);
    if (prefilter->ok()) search.set_prefilter(prefilter.get());
  }
  if (w.open_dir(*rel)) {
    auto walked = search.walk();
    if (!walked) return std::unexpected(walked.error());
    return search.finish();
  }
  auto file = w.open_read_file(Path(std::string(target)));
  if (!file) return std::unexpected(file.error());
  Path name;
  for (const auto& c : *rel)
    if (c != "." && !c.empty()) name = c;
  if (name.empty()) return std::unexpected(std::string(kBadSearchPath));
  if (search.glob_matches(name.string())) {
    Path shown = external ? *rel : name;
    if (!search.read_file(std::move(*file), shown, false)) return std::unexpected(std::string(kStopped));
  }
  return search.finish();
}

}  // namespace tovira_app_server::agent_tools
