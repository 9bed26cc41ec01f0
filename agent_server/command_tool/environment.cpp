// The child's environment, the secret-name test and the masking of secrets in output.
#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "agent_server/command_sandbox/sandbox.hpp"
#include "agent_server/command_tool/input.hpp"
#include "agent_server/command_tool/texts.hpp"
#include "platform/text/text.hpp"

// Decides what a command may inherit and masks what it prints. secret_name judges a variable by
// its name alone. configure uses that verdict to drop variables from the child's environment,
// while Redactor::create uses it to collect the values of such variables from this process's
// environment. Redactor::text then replaces those values wherever they occur in output.
extern char** environ;

namespace tovira_app_server::command_tool {

namespace text = tovira::platform::text;
using tovira::platform::Result;

bool secret_name(std::string_view name) {
  static const char* const words[] = {"token",         "password", "passwd",     "secret",      "apikey",
                                      "api-key",       "api_key",  "key",        "credential",  "credentials",
                                      "authorization", "cookie",   "privatekey", "private-key", "private_key"};
  std::string lower;
  lower.reserve(name.size());
  // Only ASCII is folded; bytes of multi-byte characters pass unchanged, since tolower depends on
  // the locale.
  for (unsigned char c : name) lower += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
  auto edge = [](char c) { return c == '-' || c == '_'; };
  for (const char* w : words) {
    std::string_view word(w);
    // A hit counts only between edges, so the search goes on after a failed one: in "monkey_key"
    // the hit at 3 follows 'n' and is passed over, the one at 7 follows '_' and is accepted.
    for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      bool before = at == 0 || edge(lower[at - 1]);
      std::size_t end = at + word.size();
      bool after = end == lower.size() || edge(lower[end]);
      if (before && after) return true;
    }
  }
  return false;
}

Redactor Redactor::of(std::vector<std::string> secrets) {
  // An empty value must not get through: text() reads s[0] of each secret.
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  Redactor r;
  r.secrets_ = std::move(secrets);
  return r;
}

Result<Redactor> Redactor::create(std::optional<std::string> extra) {
  std::vector<std::string> values;
  if (extra) values.push_back(*extra);
  for (char** e = environ; e && *e; ++e) {
    // Splitting at the first '=' keeps any later '=' in the value.
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (secret_name(text::lossy_utf8(entry.substr(0, eq)))) values.push_back(text::lossy_utf8(entry.substr(eq + 1)));
  }
  return of(std::move(values));
}

std::string Redactor::text(std::string input, bool complete) const {
  if (secrets_.empty()) return input;
  std::string tail_mark;
  if (!complete) {
    // The text may stop inside a secret: cut the longest ending that starts a secret.
    std::size_t best = 0;
    for (const auto& s : secrets_) {
      std::size_t most = std::min(s.size(), input.size());
      // Only endings longer than the best so far are tried, longest first. With the secret
      // "abc123", unfinished input "log abc" gives k = 3 and is cut to "log " plus the mark.
      for (std::size_t k = most; k > best; --k)
        if (input.compare(input.size() - k, k, s, 0, k) == 0) {
          best = k;
          break;
        }
    }
    if (best > 0) {
      // Moving the cut back to a character boundary keeps the remaining text from ending in half a
      // character.
      std::size_t cut = text::floor_char_boundary(input, input.size() - best);
      input.resize(cut);
      tail_mark = texts::kRedacted;
    }
  }
  // Leftmost-longest: at each position the longest secret that starts there.
  std::unordered_map<unsigned char, std::vector<const std::string*>> by_first;
  for (const auto& s : secrets_) by_first[static_cast<unsigned char>(s[0])].push_back(&s);
  std::string out;
  out.reserve(input.size());
  std::size_t i = 0;
  while (i < input.size()) {
    auto it = by_first.find(static_cast<unsigned char>(input[i]));
    std::size_t longest = 0;
    // With secrets "abc" and "abcdef", stopping at the shorter would leave "def" readable.
    if (it != by_first.end())
      for (const std::string* s : it->second)
        if (s->size() > longest && input.compare(i, s->size(), *s) == 0) longest = s->size();
    if (longest) {
      out += texts::kRedacted;
      i += longest;
    } else {
      out += input[i++];
    }
  }
  out += tail_mark;
  return out;
}

void configure(process::SpawnOptions& command, const Path& cwd) {
  command.env = process::Environment::inherit();
  // Keys the application holds never reach a command, in any letter case, and neither do
  // variables whose names say they hold a credential; their values are still masked in
  // output should a command find them elsewhere.
  command.env.remove_if([](std::string_view name) { return process::never_passed(name) || secret_name(name); });
  // Set after the filter so that inherited values cannot win: git fails instead of waiting for
  // credentials at a terminal, and ssh starts no askpass program.
  command.env.set("GIT_TERMINAL_PROMPT", "0");
  command.env.set("SSH_ASKPASS_REQUIRE", "never");
  command.cwd = cwd;
}

process::SpawnOptions shell(std::string script, const command_sandbox::Sandbox* sandbox) {
  // A null sandbox means the script runs directly under /bin/sh.
  if (sandbox) return sandbox->command(std::move(script));
  process::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

}  // namespace tovira_app_server::command_tool
