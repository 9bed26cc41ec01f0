// The turn's side of memory: the prompt block, the `remember` arguments and the append.
#include <string>
#include <vector>

#include "agent_server/memory/memory.hpp"
#include "agent_server/memory/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::memory {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string prompt_part(const Result<std::optional<std::string>>& got) {
  if (!got || !got->has_value()) return {};
  std::string_view body = text::take_bytes(**got, kPromptLimit);
  return std::string(text::trim(body));
}

// A character that would let a fact reach past its own line in the memory file, or show other
// than it reads: control characters, and the controls that reorder the text around them.
bool hides_or_breaks(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A fact is one line of the memory file: line breaks and other white space between its words
// fold to one space, so a fact written over several lines keeps its words and cannot add an
// entry or a heading of its own; any other control character refuses it.
Result<std::string> one_line(std::string_view fact) {
  std::string out;
  out.reserve(fact.size());
  std::u32string chars = text::decode(fact);
  for (std::size_t i = 0; i < chars.size();) {
    char32_t c = chars[i];
    if (text::is_white_space(c)) {
      std::size_t end = i;
      bool plain = true;
      for (; end < chars.size() && text::is_white_space(chars[end]); ++end) plain = plain && chars[end] == U' ';
      out += plain ? std::string(end - i, ' ') : std::string(" ");
      i = end;
      continue;
    }
    if (hides_or_breaks(c)) return fail(texts::kNotOneLine);
    out += text::encode(c);
    ++i;
  }
  return out;
}

// The lines of a text without their line feeds (and a carriage return before one).
std::vector<std::string_view> lines_of(std::string_view existing) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < existing.size()) {
    std::size_t end = existing.find('\n', start);
    if (end == std::string_view::npos) end = existing.size();
    std::string_view line = existing.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// An entry begins at a line "- (date) fact" or "- fact"; the lines after it, up to the next
// entry or heading, continue its fact (a fact of several lines is stored that way).
bool starts_entry(std::string_view line) { return line.starts_with("- "); }
bool is_heading(std::string_view line) { return line.starts_with("#"); }
bool ends_entry(std::string_view line) { return starts_entry(line) || is_heading(line); }

// The fact text on an entry's first line.
std::string_view first_line_fact(std::string_view line) {
  line.remove_prefix(2);
  if (line.starts_with("(")) {
    std::size_t close = line.find(") ");
    if (close != std::string_view::npos) line.remove_prefix(close + 2);
  }
  return text::trim(line);
}

// Whether the entry that begins at lines[at] holds exactly `fact`: its lines in order, and
// nothing but blank lines after them up to the end of the entry.
bool entry_is(const std::vector<std::string_view>& lines, std::size_t at, const std::vector<std::string_view>& fact) {
  if (at + fact.size() > lines.size()) return false;
  for (std::size_t i = 0; i < fact.size(); ++i) {
    std::string_view line = lines[at + i];
    std::string_view want = fact[i];
    if (i == 0) {
      line = first_line_fact(line);
      want = text::trim(want);
    } else if (i + 1 == fact.size()) {
      line = text::trim_end(line);
    }
    if (line != want) return false;
  }
  for (std::size_t i = at + fact.size(); i < lines.size() && !ends_entry(lines[i]); ++i)
    if (!text::trim(lines[i]).empty()) return false;
  return true;
}

// Whether the file already holds the fact: as a whole entry (compared entry by entry, so a
// shorter fact that merely occurs inside another entry, "Go" in "Google", or one line of a
// longer entry is new), or as a plain line outside every entry.
bool known_fact(std::string_view existing, std::string_view fact) {
  std::vector<std::string_view> lines = lines_of(existing);
  std::vector<std::string_view> wanted = lines_of(fact);
  if (wanted.empty()) return false;
  bool in_entry = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (starts_entry(line)) {
      in_entry = true;
      if (entry_is(lines, i, wanted)) return true;
      continue;
    }
    if (is_heading(line)) in_entry = false;
    if (!in_entry && text::trim(line) == fact) return true;
  }
  return false;
}

}  // namespace

std::string Access::instructions() const {
  std::vector<std::string> parts;
  if (global_)
    if (std::string g = prompt_part(read(Scope::Global)); !g.empty()) parts.push_back(std::move(g));
  if (workspace_)
    if (std::string w = prompt_part(read(Scope::Workspace)); !w.empty())
      parts.push_back(std::string(texts::kWorkspaceHeading) + w);
  if (parts.empty()) return {};
  std::string out = texts::kBlockHeading;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  out += "\n";
  return out;
}

Result<std::pair<Scope, std::string>> Access::prepare(std::string_view arguments) const {
  auto value = json::parse_strict(arguments);
  if (!value) return fail(texts::kBadToolArguments);
  auto fields = json::Fields::of(*value, "struct Remember", {"text", "scope"});
  if (!fields) return fail(texts::kBadToolArguments);
  auto fact_text = fields->string("text");
  auto scope_text = fields->opt_string("scope");
  if (!fact_text || !scope_text) return fail(texts::kBadToolArguments);
  std::string fact(text::trim(*fact_text));
  if (fact.empty()) return fail(texts::kEmptyFact);
  if (auto v = validate(fact, kFactLimit); !v) return std::unexpected(v.error());
  fact = TRY(one_line(fact));
  // value_or gives a new string: it is kept here, since `wanted` looks into it.
  std::string given_scope = scope_text->value_or("");
  std::string_view wanted = text::trim(given_scope);
  Scope scope;
  if (wanted.empty()) {
    if (workspace_)
      scope = Scope::Workspace;
    else if (global_)
      scope = Scope::Global;
    else
      return fail(texts::kNoGlobalFile);
  } else {
    auto parsed = parse_scope(wanted);
    if (!parsed) return std::unexpected(parsed.error());
    scope = *parsed;
    if (scope == Scope::Workspace && !workspace_) return fail(texts::kChooseAccessibleWorkspace);
    if (scope == Scope::Global && !global_) return fail(texts::kNoGlobalFile);
  }
  return std::pair{scope, std::move(fact)};
}

Result<std::string> Access::remember(Scope scope, std::string_view fact, std::string_view date,
                                     const StopCheck& stopped) const {
  std::lock_guard lock(write_lock());
  if (stopped && stopped()) return fail(texts::kInterrupted);
  auto first = read(scope);
  if (!first) return std::unexpected(first.error());
  std::string existing = first->value_or("");
  if (known_fact(existing, fact)) return std::string(texts::kAlreadyKnown);
  std::string next = existing;
  if (!next.empty() && next.back() != '\n') next += '\n';
  next += "- (" + std::string(date) + ") " + std::string(fact) + "\n";
  if (auto v = validate(next, kWriteLimit); !v) return std::unexpected(v.error());
  if (stopped && stopped()) return fail(texts::kInterrupted);
  auto second = read(scope);
  if (!second) return std::unexpected(second.error());
  if (*second != *first) return fail(texts::kChanged);
  if (auto w = replace(scope, *first, next, stopped); !w) return std::unexpected(w.error());
  return std::string(scope == Scope::Workspace ? texts::kSavedWorkspace : texts::kSavedGlobal);
}

Json remember_definition() {
  Json props = Json::object();
  props["text"] = Json::object({{"type", "string"}});
  props["scope"] = Json::object({{"type", "string"}, {"enum", Json::array({"workspace", "global"})}});
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"text"});
  Json def = Json::object();
  def["name"] = "remember";
  def["description"] =
      "Save one fact that should persist across chats. Use workspace for project conventions and global for "
      "preferences independent of a project.";
  def["parameters"] = std::move(params);
  return def;
}

}  // namespace tovira_app_server::memory
