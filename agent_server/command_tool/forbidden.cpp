// The forbidden-operation check of run_command. It reads the command the way a shell
// would split it (quotes, escapes, simple commands, redirections) and matches each
// forbidden form on those words, so a forbidden word inside a longer word or a path is not
// refused by accident (`asphalt`, `rm -rf /tmp/build`) while reordered or split flags of a
// forbidden form (`rm -fr /`, `rm -r -f ~`) are caught. A forbidden form counts wherever
// it starts among the words (`echo halt`, `find -exec rm -rf / ;`); commands behind
// wrappers (sudo, env, time, nice, xargs, …, each with its own option grammar) and the
// command lines that shells, eval, su -c and env -S run are read the same way. It is a
// guard against accidents, not the safety control: approvals and the sandbox are.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "agent_server/command_tool/input.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::command_tool {

namespace text = tovira::platform::text;

namespace {

struct Parsed {
  std::vector<std::vector<std::string>> commands;  // words of each simple command
  std::vector<std::string> redirect_targets;       // files written with > or >>
  std::string compact;                             // the unquoted text without any white space
  std::vector<std::string> nested;                 // command substitutions inside double quotes
};

// The text of a command substitution that starts at `s[i]` ("$(" or a backquote), and the
// index just past its end.
std::pair<std::string, std::size_t> substitution(const std::string& s, std::size_t i) {
  if (s[i] == '`') {
    std::size_t j = i + 1;
    std::string inner;
    while (j < s.size() && s[j] != '`') {
      if (s[j] == '\\' && j + 1 < s.size()) ++j;
      inner += s[j++];
    }
    return {inner, std::min(j + 1, s.size())};
  }
  std::size_t j = i + 2;
  int depth = 1;
  std::string inner;
  while (j < s.size()) {
    if (s[j] == '(') ++depth;
    if (s[j] == ')' && --depth == 0) break;
    inner += s[j++];
  }
  return {inner, std::min(j + 1, s.size())};
}

Parsed split(const std::string& s) {
  Parsed p;
  std::vector<std::string> current;
  std::string word;
  bool in_word = false, redirect_next = false;
  char quote = 0;
  auto end_word = [&] {
    if (!in_word) return;
    if (redirect_next) {
      p.redirect_targets.push_back(word);
      redirect_next = false;
    } else {
      current.push_back(word);
    }
    word.clear();
    in_word = false;
  };
  auto end_command = [&] {
    end_word();
    if (!current.empty()) p.commands.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == '\'') {
      if (c == quote)
        quote = 0;
      else
        word += c;
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string::npos) {
        if (s[++i] != '\n') word += s[i];
      } else if (c == '`' || (c == '$' && i + 1 < s.size() && s[i + 1] == '(')) {
        // Runs although it stands in quotes.
        auto [inner, next] = substitution(s, i);
        p.nested.push_back(inner);
        word += s.substr(i, next - i);
        i = next - 1;
      } else {
        word += c;
      }
      continue;
    }
    switch (c) {
      case '\\':
        // An escaped character stands for itself (`\rm` is rm); an escaped line break joins lines.
        if (i + 1 < s.size()) {
          ++i;
          if (s[i] != '\n') {
            word += s[i];
            in_word = true;
            p.compact += s[i];
          }
        }
        continue;
      case '\'':
      case '"':
        quote = c;
        in_word = true;
        break;
      case '$':
        word += c;
        in_word = true;
        if (i + 1 < s.size() && s[i + 1] == '{') {
          // ${name} is one word, not a group of commands.
          auto close = s.find('}', i);
          std::size_t stop = close == std::string::npos ? s.size() : close + 1;
          word += s.substr(i + 1, stop - i - 1);
          p.compact += s.substr(i, stop - i);
          i = stop - 1;
          continue;
        }
        break;
      case ' ':
      case '\t':
      case '\r': end_word(); break;
      case '\n':
      case ';':
      case '&':
      case '|':
      case '(':
      case ')':
      case '`':
      case '{':
      case '}': end_command(); break;
      case '>':
      case '<': {
        // A descriptor number in front belongs to the redirection (2>file).
        if (in_word && std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; })) {
          word.clear();
          in_word = false;
        }
        end_word();
        if (i + 1 < s.size() && (s[i + 1] == '>' || s[i + 1] == '|')) ++i;
        if (i + 1 < s.size() && s[i + 1] == '&') {
          ++i;  // duplicating a descriptor, not naming a file
          redirect_next = false;
          break;
        }
        redirect_next = c == '>';
        break;
      }
      default: word += c; in_word = true;
    }
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') p.compact += c;
  }
  end_command();
  return p;
}

bool is_assignment(const std::string& w) {
  auto eq = w.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    char c = w[i];
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9' && i > 0))) return false;
  }
  return true;
}

std::string lower(const std::string& w) {
  if (std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out = w;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return text::to_lower(w);
}

std::string base_name(const std::string& w) {
  auto slash = w.find_last_of('/');
  return slash == std::string::npos ? w : w.substr(slash + 1);
}

// Program and arguments of a simple command, past assignments and wrapper commands.
struct Simple {
  std::string program;
  std::vector<std::string> args;
};

// How a command that runs another command reads its own options: which short options
// take a value (attached or as the next word), which take only an attached one, which long
// options take the next word when they are not written with "=", which options carry a
// whole command line, and how many operands stand before the program.
struct Grammar {
  std::string_view with_value;
  std::string_view attached_only;
  std::vector<std::string_view> long_with_value;
  std::string_view script_short;
  std::vector<std::string_view> script_long;
  int operands = 0;
};

const Grammar* wrapper(const std::string& name) {
  static const std::map<std::string, Grammar, std::less<>> table = {
      {"sudo",
       {"CDgpRrtTUu",
        "",
        {"close-from", "chdir", "group", "host", "prompt", "chroot", "role", "type", "command-timeout", "other-user",
         "user"},
        "",
        {},
        0}},
      {"doas", {"aCu", "", {}, "", {}, 0}},
      {"env", {"uC", "", {"unset", "chdir"}, "S", {"split-string"}, 0}},
      {"nohup", {}},
      {"exec", {"a", "", {}, "", {}, 0}},
      {"command", {}},
      {"builtin", {}},
      {"busybox", {}},
      {"time", {"fo", "", {"format", "output"}, "", {}, 0}},
      {"nice", {"n", "", {"adjustment"}, "", {}, 0}},
      {"ionice", {"cnpPu", "", {"class", "classdata", "pid", "pgid", "uid"}, "", {}, 0}},
      {"stdbuf", {"ioe", "", {"input", "output", "error"}, "", {}, 0}},
      {"xargs",
       {"adELnPsI",
        "eil",
        {"arg-file", "delimiter", "max-args", "max-procs", "max-chars", "process-slot-var"},
        "",
        {},
        0}},
      {"timeout", {"ks", "", {"kill-after", "signal"}, "", {}, 1}},
      {"setsid", {}},
      {"chroot", {"", "", {"userspec", "groups"}, "", {}, 1}},
      // Shell words in front of a command.
      {"if", {}},
      {"then", {}},
      {"else", {}},
      {"elif", {}},
      {"do", {}},
      {"while", {}},
      {"until", {}},
      {"!", {}},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

bool contains_view(const std::vector<std::string_view>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The index of the first word after the wrapper's options and operands.
std::size_t skip_options(const std::string& name, const Grammar& g, const std::vector<std::string>& words,
                         std::size_t i, std::size_t end, std::vector<std::string>& scripts) {
  while (i < end) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w == "-" && name == "env") {  // the same as -i
      ++i;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') break;
    ++i;
    if (w.starts_with("--")) {
      auto eq = w.find('=');
      std::string_view long_name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      bool script = contains_view(g.script_long, long_name);
      if (eq != std::string::npos) {
        if (script) scripts.push_back(w.substr(eq + 1));
      } else if ((script || contains_view(g.long_with_value, long_name)) && i < end) {
        if (script) scripts.push_back(words[i]);
        ++i;
      }
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      bool script = g.script_short.find(c) != std::string_view::npos;
      if (script || g.with_value.find(c) != std::string_view::npos) {
        std::string value;
        if (k + 1 < w.size())
          value = w.substr(k + 1);
        else if (i < end)
          value = words[i++];
        if (script) scripts.push_back(std::move(value));
        break;
      }
      if (g.attached_only.find(c) != std::string_view::npos) break;  // the rest is its value
    }
  }
  for (int k = 0; k < g.operands && i < end; ++k) ++i;
  return i;
}

bool is_shell(const std::string& name) {
  static const std::set<std::string, std::less<>> shells = {"sh",  "bash", "zsh",  "dash", "ksh",
                                                            "ash", "mksh", "fish", "yash", "posh"};
  return shells.contains(name);
}

// The command line a shell runs with -c (bash -lc, sh -e -c, fish --command=…).
std::optional<std::string> shell_script(const std::vector<std::string>& words, std::size_t i, std::size_t end) {
  bool with_c = false;
  while (i < end) {
    const std::string& w = words[i];
    if (w == "--" || w == "-") {
      ++i;
      break;
    }
    if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;
    ++i;
    if (w.starts_with("--")) {
      auto eq = w.find('=');
      std::string long_name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (long_name == "command") {
        if (eq != std::string::npos) return w.substr(eq + 1);
        if (i < end) return words[i];
      }
      if ((long_name == "rcfile" || long_name == "init-file") && eq == std::string::npos && i < end) ++i;
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (w[k] == 'c' && w[0] == '-') with_c = true;
      if (w[k] == 'o' || w[k] == 'O') {
        if (k + 1 == w.size() && i < end) ++i;
        break;
      }
    }
  }
  if (with_c && i < end) return words[i];
  return std::nullopt;
}

// The command line of su -c / runuser -c, wherever the option stands.
std::vector<std::string> su_scripts(const std::vector<std::string>& words, std::size_t i, std::size_t end) {
  std::vector<std::string> out;
  while (i < end) {
    const std::string& w = words[i++];
    if (w == "--") break;
    if (w.starts_with("--")) {
      auto eq = w.find('=');
      std::string long_name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      bool script = long_name == "command" || long_name == "session-command";
      bool value = script || long_name == "group" || long_name == "supp-group" || long_name == "shell" ||
                   long_name == "whitelist-environment";
      if (eq != std::string::npos) {
        if (script) out.push_back(w.substr(eq + 1));
      } else if (value && i < end) {
        if (script) out.push_back(words[i]);
        ++i;
      }
      continue;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (std::string_view("cgGsw").find(w[k]) == std::string_view::npos) continue;
      std::string v = k + 1 < w.size() ? w.substr(k + 1) : (i < end ? words[i++] : std::string());
      if (w[k] == 'c') out.push_back(std::move(v));
      break;
    }
  }
  return out;
}

struct Flags {
  std::set<char> letters;
  std::set<std::string> long_flags;
  std::vector<std::string> operands;
  bool has(char letter, std::string_view long_name) const {
    return letters.contains(letter) || long_flags.contains(std::string(long_name));
  }
};

Flags flags(const std::vector<std::string>& args) {
  Flags f;
  bool operands_only = false;
  for (const auto& a : args) {
    if (!operands_only && a == "--") {
      operands_only = true;
    } else if (!operands_only && a.starts_with("--")) {
      f.long_flags.insert(a.substr(2));
    } else if (!operands_only && a.size() > 1 && a[0] == '-') {
      for (char c : a.substr(1)) f.letters.insert(c);
    } else {
      f.operands.push_back(a);
    }
  }
  return f;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
bool any_prefix(const std::vector<std::string>& v, std::string_view prefix) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& a) { return a.starts_with(prefix); });
}

const std::set<std::string> kRoot = {"/", "/*", "/.", "/./"};
const std::set<std::string> kTilde = {"~", "~/", "~/*", "~/."};
const std::set<std::string> kHome = {"$home", "$home/", "$home/*", "${home}", "${home}/", "${home}/*"};

bool rm_rf_into(const Simple& c, const std::set<std::string>& targets) {
  if (c.program != "rm") return false;
  Flags f = flags(c.args);
  if (!f.has('r', "recursive") || !f.has('f', "force")) return false;
  return std::any_of(f.operands.begin(), f.operands.end(), [&](const std::string& o) { return targets.contains(o); });
}

struct Rule {
  const char* name;  // as the model is told
  std::function<bool(const Simple&)> command;
  std::function<bool(const Parsed&)> whole;
};

const std::vector<Rule>& rules() {
  auto program = [](std::string name) { return [name](const Simple& c) { return c.program == name; }; };
  auto program_with_args = [](std::string name) {
    return [name](const Simple& c) { return c.program == name && !c.args.empty(); };
  };
  static const std::vector<Rule> list = {
      {"rm -rf /", [](const Simple& c) { return rm_rf_into(c, kRoot); }, nullptr},
      {"rm -rf ~", [](const Simple& c) { return rm_rf_into(c, kTilde); }, nullptr},
      {"rm -rf $home", [](const Simple& c) { return rm_rf_into(c, kHome); }, nullptr},
      {"mkfs", [](const Simple& c) { return c.program == "mkfs" || c.program.starts_with("mkfs."); }, nullptr},
      {"dd if=", [](const Simple& c) { return c.program == "dd" && any_prefix(c.args, "if="); }, nullptr},
      {":(){:|:&};:", nullptr, [](const Parsed& p) { return p.compact.find(":(){:|:&};:") != std::string::npos; }},
      {"> /dev/sda", nullptr, [](const Parsed& p) { return any_prefix(p.redirect_targets, "/dev/sda"); }},
      {"chmod -r 777 /",
       [](const Simple& c) {
         if (c.program != "chmod") return false;
         Flags f = flags(c.args);
         return f.has('r', "recursive") && contains(f.operands, "777") &&
                std::any_of(f.operands.begin(), f.operands.end(),
                            [](const std::string& o) { return kRoot.contains(o); });
       },
       nullptr},
      {"chown -r", [](const Simple& c) { return c.program == "chown" && flags(c.args).has('r', "recursive"); },
       nullptr},
      {"shutdown", program("shutdown"), nullptr},
      {"reboot", program("reboot"), nullptr},
      {"halt", program("halt"), nullptr},
      {"poweroff", program("poweroff"), nullptr},
      {"init 0", [](const Simple& c) { return c.program == "init" && contains(c.args, "0"); }, nullptr},
      {"init 6", [](const Simple& c) { return c.program == "init" && contains(c.args, "6"); }, nullptr},
      {"kill -9 1",
       [](const Simple& c) { return c.program == "kill" && contains(c.args, "-9") && contains(c.args, "1"); }, nullptr},
      {"useradd", program("useradd"), nullptr},
      {"userdel", program("userdel"), nullptr},
      {"usermod", program("usermod"), nullptr},
      {"passwd", program("passwd"), nullptr},
      {"visudo", program("visudo"), nullptr},
      {"iptables -f",
       [](const Simple& c) {
         return c.program == "iptables" && (contains(c.args, "-f") || contains(c.args, "--flush"));
       },
       nullptr},
      {"iptables -x",
       [](const Simple& c) {
         return c.program == "iptables" && (contains(c.args, "-x") || contains(c.args, "--delete-chain"));
       },
       nullptr},
      {"nft flush", [](const Simple& c) { return c.program == "nft" && contains(c.args, "flush"); }, nullptr},
      {"crontab -r", [](const Simple& c) { return c.program == "crontab" && flags(c.args).letters.contains('r'); },
       nullptr},
      {"systemctl disable", [](const Simple& c) { return c.program == "systemctl" && contains(c.args, "disable"); },
       nullptr},
      {"> /etc/", nullptr, [](const Parsed& p) { return any_prefix(p.redirect_targets, "/etc/"); }},
      {"tee /etc/", [](const Simple& c) { return c.program == "tee" && any_prefix(c.args, "/etc/"); }, nullptr},
      {"mount", program_with_args("mount"), nullptr},
      {"umount", program_with_args("umount"), nullptr},
      {"fdisk", program_with_args("fdisk"), nullptr},
      {"parted", program_with_args("parted"), nullptr},
      {"wipefs", program("wipefs"), nullptr},
      {"diskutil erase", [](const Simple& c) { return c.program == "diskutil" && any_prefix(c.args, "erase"); },
       nullptr},
      {"format c:", [](const Simple& c) { return c.program == "format" && any_prefix(c.args, "c:"); }, nullptr},
      {"del /f /s /q c:\\",
       [](const Simple& c) {
         return c.program == "del" && contains(c.args, "/f") && contains(c.args, "/s") && contains(c.args, "/q") &&
                any_prefix(c.args, "c:\\");
       },
       nullptr},
      {"rd /s /q c:\\",
       [](const Simple& c) {
         return c.program == "rd" && contains(c.args, "/s") && contains(c.args, "/q") && any_prefix(c.args, "c:\\");
       },
       nullptr},
      {"remove-item -recurse -force c:\\",
       [](const Simple& c) {
         return c.program == "remove-item" && contains(c.args, "-recurse") && contains(c.args, "-force") &&
                any_prefix(c.args, "c:\\");
       },
       nullptr},
  };
  return list;
}

// Words that may start a command worth a look when they stand among another command's
// arguments (find -exec, xargs, echo, a typo'd wrapper).
bool may_start_command(const std::string& w) {
  static const std::set<std::string, std::less<>> programs = {
      "rm",      "mkfs",      "dd",      "chmod",       "chown",   "shutdown", "reboot", "halt",     "poweroff",
      "init",    "kill",      "useradd", "userdel",     "usermod", "passwd",   "visudo", "iptables", "nft",
      "crontab", "systemctl", "tee",     "mount",       "umount",  "fdisk",    "parted", "wipefs",   "diskutil",
      "format",  "del",       "rd",      "remove-item", "eval",    "su",       "runuser"};
  return programs.contains(w) || w.starts_with("mkfs.") || wrapper(w) || is_shell(w);
}

// Arguments read after a command found among another command's arguments.
constexpr std::size_t kArgumentWindow = 32;
// Shell strings inside shell strings, followed this deep.
constexpr int kMaxDepth = 8;
// Bytes of shell strings read in all, nested ones included: `eval eval eval …` must not
// cost more than a few readings of the longest command.
constexpr std::size_t kReadingBudget = 4 * kMaxCommandBytes;

struct Found {
  std::vector<Parsed> texts;
  std::vector<Simple> commands;
  std::size_t budget = kReadingBudget;
};

void analyse(const std::string& raw, int depth, Found& found);

// The command that starts at words[start]: wrappers are stepped over with their own
// options, and a shell string it runs (sh -c, eval, su -c, env -S) is read as commands.
void command_at(const std::vector<std::string>& raw, const std::vector<std::string>& low, std::size_t start,
                bool program_position, int depth, Found& found) {
  std::size_t end = program_position ? raw.size() : std::min(raw.size(), start + kArgumentWindow);
  std::size_t i = start;
  bool is_program = program_position;  // a path in program position names its program
  std::vector<std::string> scripts;
  while (i < end) {
    if (is_program && is_assignment(low[i])) {
      ++i;
      continue;
    }
    std::string name = is_program ? base_name(low[i]) : low[i];
    // Options are read in their own letter case: -E and -e differ.
    if (const Grammar* g = wrapper(name)) {
      i = skip_options(name, *g, raw, i + 1, end, scripts);
      is_program = true;
      continue;
    }
    if (is_shell(name)) {
      if (auto script = shell_script(raw, i + 1, end)) scripts.push_back(std::move(*script));
    } else if (name == "eval") {
      std::string joined;
      for (std::size_t k = i + 1; k < end; ++k) joined += (k > i + 1 ? " " : "") + raw[k];
      scripts.push_back(std::move(joined));
    } else if (name == "su" || name == "runuser") {
      for (auto& script : su_scripts(raw, i + 1, end)) scripts.push_back(std::move(script));
    }
    Simple c;
    c.program = std::move(name);
    c.args.assign(low.begin() + static_cast<std::ptrdiff_t>(i) + 1, low.begin() + static_cast<std::ptrdiff_t>(end));
    found.commands.push_back(std::move(c));
    break;
  }
  if (depth < kMaxDepth)
    for (const auto& script : scripts) analyse(script, depth + 1, found);
}

// `raw` has its white space normalised but keeps its letter case; forms are matched in
// lower case.
void analyse(const std::string& raw, int depth, Found& found) {
  if (raw.size() + 1 > found.budget) return;
  found.budget -= raw.size() + 1;
  Parsed parsed = split(raw);
  for (const auto& words : parsed.commands) {
    std::vector<std::string> low;
    low.reserve(words.size());
    for (const auto& w : words) low.push_back(lower(w));
    for (std::size_t j = 0; j < words.size(); ++j)
      if (j == 0 || may_start_command(low[j])) command_at(words, low, j, j == 0, depth, found);
  }
  for (auto& target : parsed.redirect_targets) target = lower(target);
  parsed.compact = lower(parsed.compact);
  std::vector<std::string> nested = std::move(parsed.nested);
  found.texts.push_back(std::move(parsed));
  if (depth < kMaxDepth)
    for (const auto& inner : nested) analyse(inner, depth + 1, found);
}

}  // namespace

std::optional<std::string> forbidden_operation(std::string_view command) {
  // Line breaks separate commands; every other kind of white space separates words.
  std::u32string points = text::decode(command);
  for (auto& c : points)
    if (c != U'\n' && text::is_white_space(c)) c = U' ';
  Found found;
  analyse(text::encode(points), 0, found);
  for (const auto& rule : rules()) {
    if (rule.whole)
      for (const auto& parsed : found.texts)
        if (rule.whole(parsed)) return std::string(rule.name);
    if (rule.command)
      for (const auto& c : found.commands)
        if (rule.command(c)) return std::string(rule.name);
  }
  return std::nullopt;
}

}  // namespace tovira_app_server::command_tool
