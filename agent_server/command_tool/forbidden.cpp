// The forbidden-operation check of run_command. It reads the command the way a shell
// would split it (words, simple commands, redirections) and matches each forbidden form
// on those words, so a forbidden word inside a longer word or a path is not refused by
// accident (`asphalt`, `rm -rf /tmp/build`) while reordered or split flags of a forbidden
// form (`rm -fr /`, `rm -r -f ~`) are caught. It is a guard against accidents, not the
// safety control: approvals and the sandbox are.
#include <algorithm>
#include <functional>
#include <set>

#include "agent_server/command_tool/input.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::command_tool {

namespace text = tovira::platform::text;

namespace {

struct Parsed {
  std::vector<std::vector<std::string>> commands;  // words of each simple command
  std::vector<std::string> redirect_targets;       // files written with > or >>
  std::string compact;                             // the text without any white space
};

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
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        word += c;
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
        quote = c;
        in_word = true;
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
        if (i + 1 < s.size() && s[i + 1] == '>') ++i;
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

// Program and arguments of a simple command, past assignments and wrapper commands.
struct Simple {
  std::string program;
  std::vector<std::string> args;
};

std::optional<Simple> simple(const std::vector<std::string>& words) {
  static const std::set<std::string> wrappers = {"sudo", "doas", "env",    "nohup",  "exec",  "command", "builtin",
                                                 "time", "nice", "ionice", "stdbuf", "xargs", "busybox", "timeout"};
  static const std::set<std::string> with_value = {"-u", "-g", "-n", "-c", "-p", "-s", "-k", "-i", "-o", "-e"};
  std::size_t i = 0;
  while (i < words.size()) {
    const auto& w = words[i];
    if (is_assignment(w)) {
      ++i;
      continue;
    }
    std::string base = w.substr(w.find_last_of('/') == std::string::npos ? 0 : w.find_last_of('/') + 1);
    if (!wrappers.contains(base)) break;
    ++i;
    while (i < words.size() && words[i].size() > 1 && words[i][0] == '-') {
      bool takes = with_value.contains(words[i]) && base != "env";
      ++i;
      if (takes && i < words.size()) ++i;
    }
    if (base == "timeout" && i < words.size()) ++i;  // the duration
  }
  if (i >= words.size()) return std::nullopt;
  Simple out;
  const auto& w = words[i];
  auto slash = w.find_last_of('/');
  out.program = slash == std::string::npos ? w : w.substr(slash + 1);
  out.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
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

}  // namespace

std::optional<std::string> forbidden_operation(std::string_view command) {
  // Line breaks separate commands; every other kind of white space separates words.
  std::u32string points = text::decode(text::to_lower(command));
  for (auto& c : points)
    if (c != U'\n' && text::is_white_space(c)) c = U' ';
  std::string normal = text::encode(points);
  Parsed parsed = split(normal);
  std::vector<Simple> commands;
  for (const auto& words : parsed.commands)
    if (auto s = simple(words)) commands.push_back(std::move(*s));
  for (const auto& rule : rules()) {
    if (rule.whole && rule.whole(parsed)) return std::string(rule.name);
    if (rule.command)
      for (const auto& c : commands)
        if (rule.command(c)) return std::string(rule.name);
  }
  return std::nullopt;
}

}  // namespace tovira_app_server::command_tool
