#include "agent_server/workspace/login_places.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "agent_server/workspace/workspace.hpp"
#include "platform/fs/fs.hpp"

namespace tovira_app_server::agent_tools {

namespace {

constexpr std::size_t kMaxFiles = 96;
constexpr std::size_t kMaxFileBytes = 256 * 1024;
constexpr std::size_t kMaxLines = 8192;
constexpr std::size_t kMaxVariables = 256;
constexpr std::size_t kMaxListed = 64;
constexpr int kMaxDepth = 4;

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// A line cut into words and the separators between commands; quotes stay in the words.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  auto end_word = [&] {
    if (in_word) out.push_back(std::move(cur));
    cur.clear();
    in_word = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      cur += c;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      in_word = true;
    } else if (c == '#' && !in_word) {
      break;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      end_word();
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`') {
      end_word();
      out.push_back(std::string(1, c));
    } else {
      cur += c;
      in_word = true;
    }
  }
  end_word();
  return out;
}

bool separator(const std::string& w) {
  return w.size() == 1 && std::string_view(";&|()`").find(w[0]) != std::string_view::npos;
}

std::string unquoted(std::string_view w) {
  std::string out;
  for (char c : w)
    if (c != '"' && c != '\'') out += c;
  return out;
}

class Scan {
 public:
  Scan(LoginPlaces& out, const std::string& home) : out_(out) { vars_["HOME"] = home; }

  void file(const std::string& path, int depth) {
    if (depth > kMaxDepth || out_.read.size() >= kMaxFiles || !seen_.insert(path).second) return;
    out_.read.push_back(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    tovira::platform::fs::Fd f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto text = tovira::platform::fs::read_up_to(fd, kMaxFileBytes);
    if (!text) return;
    std::size_t lines = 0;
    std::string_view rest = *text;
    while (!rest.empty() && lines++ < kMaxLines) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::vector<std::string> words = words_of(line);
      for (std::size_t at = 0; at < words.size();) {
        std::size_t end = at;
        while (end < words.size() && !(separator(words[end]) && words[end] != "(")) ++end;
        command(std::vector<std::string>(words.begin() + at, words.begin() + end), depth);
        at = end + 1;
      }
    }
  }

  // Every file of `dir` ending in `suffix`, in name order.
  void folder(const std::string& dir, std::string_view suffix, int depth) {
    if (out_.read.size() >= kMaxFiles) return;
    out_.read.push_back(dir);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.ends_with(suffix) && n[0] != '.') names.push_back(n);
      if (names.size() >= kMaxListed) break;
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) file(dir + "/" + n, depth);
  }

 private:
  // `word` with its variables and a leading "~" given their values; none where one is not
  // known or the word runs a command.
  std::optional<std::string> expand(std::string_view word) const {
    std::string w = unquoted(word);
    std::string out;
    std::size_t i = 0;
    if (w == "~" || w.starts_with("~/")) {
      out = vars_.at("HOME");
      i = 1;
    }
    while (i < w.size()) {
      char c = w[i];
      if (c == '`' || (c == '$' && i + 1 < w.size() && w[i + 1] == '(')) return std::nullopt;
      if ((c == '$' || c == '@') && i + 1 < w.size() && (w[i + 1] == '{' || (c == '$' && name_start(w[i + 1])))) {
        std::string name, fallback;
        bool has_fallback = false;
        if (w[i + 1] == '{') {
          std::size_t close = w.find('}', i + 2);
          if (close == std::string::npos) return std::nullopt;
          std::string inner = w.substr(i + 2, close - i - 2);
          std::size_t dash = inner.find_first_of(":-");
          name = inner.substr(0, dash);
          if (dash != std::string::npos) {
            has_fallback = true;
            fallback = inner.substr(inner.find('-', dash) + 1);
          }
          i = close + 1;
        } else {
          std::size_t j = i + 1;
          while (j < w.size() && name_char(w[j])) ++j;
          name = w.substr(i + 1, j - i - 1);
          i = j;
        }
        auto v = value_of(name);
        if (!v && has_fallback) v = expand(fallback);
        if (!v) return std::nullopt;
        out += *v;
        continue;
      }
      out += c;
      ++i;
    }
    return out;
  }
  std::optional<std::string> value_of(const std::string& name) const {
    if (auto found = vars_.find(name); found != vars_.end()) return found->second;
    if (name == "PATH" || name == "path" || name == "fish_user_paths") return std::nullopt;
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  }

  // A folder named on PATH: kept when its text is known and absolute.
  void folder_named(std::string_view word) {
    std::string w = unquoted(word);
    if (w.empty() || w == "$PATH" || w == "${PATH}" || w == "$path" || w == "$fish_user_paths") return;
    auto v = expand(w);
    if (v && v->starts_with('/') && !has_nul(*v)) out_.path_folders.push_back(normal_text(*v));
  }
  void assigned(const std::string& name, std::string_view value) {
    if (name == "PATH") {
      std::string v = unquoted(value);
      for (std::size_t start = 0; start <= v.size();) {
        std::size_t colon = v.find(':', start);
        if (colon == std::string::npos) colon = v.size();
        folder_named(std::string_view(v).substr(start, colon - start));
        start = colon + 1;
      }
      return;
    }
    auto v = expand(value);
    if (name == "XDG_CONFIG_HOME" && v && v->starts_with('/')) out_.config_homes.push_back(normal_text(*v));
    if (name == "XDG_DATA_HOME" && v && v->starts_with('/')) out_.data_homes.push_back(normal_text(*v));
    if (v && (vars_.size() < kMaxVariables || vars_.count(name))) vars_[name] = *v;
  }

  void command(std::vector<std::string> w, int depth) {
    static const std::set<std::string, std::less<>> kLead = {"if",     "then",  "else",    "elif",    "do",
                                                             "export", "local", "typeset", "declare", "readonly",
                                                             "!",      "{",     "command", "builtin", "env"};
    std::size_t at = 0;
    while (at < w.size() && (kLead.count(w[at]) || (at > 0 && w[at].starts_with('-') && kLead.count(w[at - 1])))) ++at;
    if (at >= w.size()) return;
    const std::string& head = w[at];
    if ((head == "." || head == "source") && at + 1 < w.size()) {
      auto p = expand(w[at + 1]);
      if (p && p->starts_with('/') && !has_nul(*p)) file(normal_text(*p), depth + 1);
      return;
    }
    if (head == "fish_add_path") {
      for (std::size_t i = at + 1; i < w.size(); ++i)
        if (!w[i].starts_with('-')) folder_named(w[i]);
      return;
    }
    if (head == "set" || head == "setenv") {
      std::size_t i = at + 1;
      while (i < w.size() && w[i].starts_with('-')) ++i;
      if (i >= w.size()) return;
      std::string name = w[i];
      bool list = name == "PATH" || name == "path" || name == "fish_user_paths";
      for (++i; i < w.size(); ++i) {
        if (w[i] == "=" || separator(w[i])) continue;
        if (list)
          head == "setenv" ? assigned("PATH", w[i]) : folder_named(w[i]);
        else
          assigned(name, w[i]);
      }
      return;
    }
    for (std::size_t i = at; i < w.size(); ++i) {
      const std::string& word = w[i];
      std::size_t eq = word.find('=');
      if (eq == std::string::npos || eq == 0) {
        // pam_env: "PATH DEFAULT=... OVERRIDE=..." gives the name first.
        continue;
      }
      std::string name = word.substr(0, word[eq - 1] == '+' ? eq - 1 : eq);
      if (!std::all_of(name.begin(), name.end(), name_char) || !name_start(name[0])) continue;
      std::string value = word.substr(eq + 1);
      if ((name == "DEFAULT" || name == "OVERRIDE") && i > at) name = w[at];
      if ((name == "path" || name == "fish_user_paths") && value.empty() && i + 1 < w.size() && w[i + 1] == "(") {
        for (i += 2; i < w.size() && w[i] != ")"; ++i) folder_named(w[i]);
        continue;
      }
      assigned(name, value);
    }
  }

  LoginPlaces& out_;
  std::map<std::string, std::string> vars_;
  std::set<std::string> seen_;
};

}  // namespace

LoginPlaces login_places(const std::vector<std::string>& homes, const std::vector<std::string>& config_homes) {
  LoginPlaces out;
  static constexpr const char* kHomeFiles[] = {
      ".profile",  ".bash_profile", ".bash_login", ".bashrc",  ".zshenv",         ".zprofile", ".zshrc",
      ".zlogin",   ".kshrc",        ".mkshrc",     ".shrc",    ".cshrc",          ".tcshrc",   ".login",
      ".xprofile", ".xsessionrc",   ".xsession",   ".xinitrc", ".pam_environment"};
  static constexpr const char* kSystemFiles[] = {"/etc/environment", "/etc/profile",      "/etc/bash.bashrc",
                                                 "/etc/zsh/zshenv",  "/etc/zsh/zprofile", "/etc/zshenv",
                                                 "/etc/csh.cshrc",   "/etc/csh.login"};
  for (const std::string& home : homes) {
    Scan scan(out, home);
    for (const char* f : kSystemFiles) scan.file(f, 0);
    scan.folder("/etc/profile.d", ".sh", 0);
    scan.folder("/etc/environment.d", ".conf", 0);
    for (const char* f : kHomeFiles) scan.file(home + "/" + f, 0);
    if (const char* z = std::getenv("ZDOTDIR"); z && z[0] == '/')
      for (const char* f : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) scan.file(std::string(z) + "/" + f, 0);
    for (const std::string& config : config_homes) {
      scan.file(config + "/fish/config.fish", 0);
      scan.folder(config + "/fish/conf.d", ".fish", 0);
      scan.folder(config + "/environment.d", ".conf", 0);
    }
  }
  auto unique = [](std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  unique(out.path_folders);
  unique(out.config_homes);
  unique(out.data_homes);
  return out;
}

}  // namespace tovira_app_server::agent_tools
