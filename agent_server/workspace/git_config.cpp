/*
 * Turns configuration text into section names and entries, then uses them to spot sections of
 * interest and to follow includes from file to file. Reading is one pass over characters: run()
 * picks header() or entry() by the first character, and all of them draw on next(), sharing its
 * position and end flag. gather_at() parses a file and descends into each include where it
 * appears, before the entries after it, adding to a Named the caller owns. A file or path that
 * cannot be used adds no names and raises no error.
 */
#include "agent_server/workspace/git_config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent_server/workspace/workspace.hpp"
#include "platform/fs/fs.hpp"

namespace tovira_app_server::agent_tools::git_config {

namespace {

constexpr std::size_t kMaxEntries = 65536;
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr int kMaxDepth = 10;  // git's own limit on nested includes
constexpr std::size_t kMaxFiles = 64;

// git's own character classes: its isspace is the four below, its key characters are
// letters, digits and "-".
bool git_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool key_char(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }
bool alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Works once, front to back: position and end flag are never reset. The text is only viewed and
// must outlive the reader, while the results own their strings.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }

  Parsed run() {
    Parsed out;
    std::string section;
    std::optional<std::string> subsection;
    bool comment = false;
    while (out.entries.size() < kMaxEntries) {
      int c = next();
      if (c == '\n') {
        // next() also answers a newline at the end of the text, so only eof_ tells that one from a
        // real newline.
        if (eof_) break;
        comment = false;
        continue;
      }
      if (comment || git_space(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      bool ok = true;
      if (c == '[') {
        ok = header(section, subsection);
        // Recorded even when no entry follows, since runs_or_includes() looks at headers alone.
        // The loop then goes on along the same line, so "[core] hooksPath = x" yields a header and
        // an entry.
        if (ok) out.sections.push_back(section);
      } else if (alpha(c)) {
        Entry e{section, subsection, {}, {}};
        ok = entry(c, e);
        // A key before the first header has no section: it is read but not kept.
        if (ok && !section.empty()) out.entries.push_back(std::move(e));
      } else {
        ok = false;
      }
      if (!ok) {
        // git stops here; the reading goes on at the next line, so nothing is missed.
        if (eof_) break;
        skip_line();
        comment = false;
      }
    }
    return out;
  }

 private:
  // git reads "\r\n" as one newline and the end of the text as a last one.
  int next() {
    if (at_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(text_[at_++]);
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
      ++at_;
      return '\n';
    }
    return c;
  }
  void skip_line() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

  bool header(std::string& section, std::optional<std::string>& subsection) {
    std::string name;
    std::optional<std::string> sub;
    for (;;) {
      int c = next();
      if (eof_) return false;
      if (c == ']') break;
      if (git_space(c)) {
        if (c == '\n' || !extended(sub)) return false;
        break;
      }
      if (!key_char(c) && c != '.') return false;
      name += lower(c);
    }
    if (name.empty()) return false;
    // The old form [section.subsection], lower case as git keeps it.
    if (std::size_t dot = name.find('.'); dot != std::string::npos) {
      std::string rest = name.substr(dot + 1);
      // With both forms present the dotted part comes first: [a.b "c"] gives section a and
      // subsection b.c.
      sub = sub ? rest + "." + *sub : rest;
      name.resize(dot);
    }
    // Assigned only once the whole header is read, so a malformed one leaves the previous section
    // and subsection in place.
    section = std::move(name);
    subsection = std::move(sub);
    return true;
  }

  // [section "subsection"]: the part after the space.
  bool extended(std::optional<std::string>& subsection) {
    int c;
    do {
      c = next();
      if (c == '\n') return false;
    } while (git_space(c));
    if (c != '"') return false;
    std::string sub;
    for (;;) {
      c = next();
      if (c == '\n') return false;
      if (c == '"') break;
      // The backslash is dropped and the next character taken literally, so \t gives t here, not a
      // tab as in value().
      if (c == '\\') {
        c = next();
        if (c == '\n') return false;
      }
      sub += static_cast<char>(c);
    }
    if (next() != ']') return false;
    subsection = std::move(sub);
    return true;
  }

  bool entry(int first, Entry& e) {
    e.key += lower(first);
    int c;
    for (;;) {
      c = next();
      if (eof_ || !key_char(c)) break;
      e.key += lower(c);
    }
    while (c == ' ' || c == '\t') c = next();
    // A key without "=" keeps no value, unlike "key =", whose value is an empty string.
    if (c == '\n') return true;
    if (c != '=') return false;
    auto v = value();
    if (!v) return false;
    e.value = std::move(*v);
    return true;
  }

  std::optional<std::string> value() {
    std::string out;
    bool quote = false, comment = false;
    std::size_t space = 0;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (quote) return std::nullopt;
        return out;
      }
      if (comment) continue;
      if (git_space(c) && !quote) {
        // Unquoted whitespace is only counted here and written once another character follows.
        // Leading and trailing runs vanish, and an inner space plus tab becomes two spaces.
        if (!out.empty()) ++space;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      out.append(space, ' ');
      space = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          // A continued line: the newline is dropped and the value goes on, with quote state kept.
          case '\n': continue;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: return std::nullopt;
        }
        out += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      out += static_cast<char>(c);
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool eof_ = false;
};

std::optional<std::string> read_bounded(const std::string& file) {
  // git follows links to its configuration files; a FIFO is never waited on.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  tovira::platform::fs::Fd f(fd);
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file tested is the one read. Folders,
  // FIFOs and devices give none.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return tovira::platform::fs::read_up_to(fd, kMaxFileBytes);
}

// Gives /etc for /etc/gitconfig, and / for /gitconfig or a name without a slash.
std::string folder_of(const std::string& file) {
  std::size_t slash = file.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : file.substr(0, slash);
}

// A path as git's interpolation gives it: "~/" the home folder, "~user/" that user's.
std::optional<std::string> interpolated(const std::string& value, const std::string& home) {
  if (value.empty() || has_nul(value)) return std::nullopt;
  if (value == "~" || value.starts_with("~/")) {
    if (home.empty()) return std::nullopt;
    return normal_text(home + value.substr(1));
  }
  if (value.starts_with("~")) {
    std::size_t slash = value.find('/');
    // For "~bob/x" the slash is at 4, so three characters from 1 give "bob".
    std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_dir) return std::nullopt;
    return normal_text(std::string(found->pw_dir) + (slash == std::string::npos ? "" : value.substr(slash)));
  }
  // git's "%(prefix)/" is its own installation's prefix.
  if (value.starts_with("%(prefix)/")) return normal_text("/usr" + value.substr(9));
  // Anything else stays as written, relative paths included; the caller chooses what they are
  // relative to.
  return value;
}

void gather_at(const std::string& file, const std::string& home, Named& out, int depth) {
  // The starting file has depth 0. Cycles are not detected but cut off here: a file that includes
  // itself once is read 11 times, at depths 0 to 10, and one that does so repeatedly stops at 64
  // reads.
  if (depth > kMaxDepth || out.read.size() >= kMaxFiles) return;
  // Recorded before the read, so a file that is missing now is listed too.
  out.read.push_back(file);
  auto text = read_bounded(file);
  if (!text) return;
  for (const Entry& e : parse(*text).entries) {
    if (!e.value) continue;
    // The condition of an includeIf is not evaluated: its path is followed whatever the subsection
    // says. An include with a subsection, or an includeIf without one, is ignored.
    bool include = (e.section == "include" && !e.subsection) || (e.section == "includeif" && e.subsection);
    if (include && e.key == "path") {
      auto p = interpolated(*e.value, home);
      if (!p) continue;
      std::string named =
          std::filesystem::path(p->starts_with('/') ? *p : folder_of(file) + "/" + *p).lexically_normal().native();
      while (named.size() > 1 && named.ends_with('/')) named.pop_back();
      // Named before the descent, so a file beyond the limits still appears among the includes.
      out.includes.push_back(named);
      gather_at(named, home, out, depth + 1);
    } else if (e.section == "core" && !e.subsection && e.key == "hookspath") {
      auto p = interpolated(*e.value, home);
      if (!p) continue;
      if (p->starts_with('/'))
        out.hooks.push_back(std::filesystem::path(*p).lexically_normal().native());
      else
        out.relative_hooks.push_back(*p);
    }
  }
}

}  // namespace

Parsed parse(std::string_view text) { return Reader(text).run(); }

// Compares section names whole and ignores subsections and keys: [remote "origin"] counts even
// when empty, [user] does not.
bool runs_or_includes(std::string_view text) {
  static constexpr const char* kSections[] = {"core", "include",    "includeif",  "alias",    "pager",     "filter",
                                              "diff", "merge",      "credential", "difftool", "mergetool", "sequence",
                                              "gpg",  "uploadpack", "receive",    "remote",   "sendemail", "ssh",
                                              "hook", "submodule",  "browser",    "web",      "man",       "instaweb",
                                              "gui",  "guitool",    "protocol",   "url"};
  for (const std::string& s : parse(text).sections)
    for (const char* k : kSections)
      if (s == k) return true;
  return false;
}

// Adds to `out` without clearing it, so calls sharing one Named also share the limit of 64 files.
void gather(const std::string& file, const std::string& home, Named& out) { gather_at(file, home, out, 0); }

}  // namespace tovira_app_server::agent_tools::git_config
