// A turn's skill catalog: the list in the system instructions, the skills the message
// names, and the two reading tools.
#include <cstdio>

#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/frontmatter.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/skills/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::skills {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

// kBudget and the two kSelected limits are compared with byte sizes, while kDescriptionChars
// counts characters.
constexpr std::size_t kBudget = 6000;
constexpr std::size_t kDescriptionChars = 160;
constexpr std::size_t kSelectedTotal = 32768;
constexpr std::size_t kSelectedEach = 8192;

std::string literal(std::string_view s) {
  std::string out = "\"";
  for (char32_t c : text::decode(s)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += text::encode(c);
        }
    }
  }
  return out + "\"";
}

// Letters, numbers, "-" and "_" join a "$name" mention to its neighbours.
bool joins(char32_t c) { return c == '-' || c == '_' || text::is_alphanumeric(c); }

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, then decodes that one
// character. The start of the text gives 0.
char32_t char_before(std::string_view s, std::size_t at) {
  if (at == 0) return 0;
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto d = text::decode(s.substr(start, at - start));
  return d.empty() ? 0 : d.front();
}

// The lead byte tells the sequence length. substr shortens a sequence that the end of the text
// cuts off, so nothing is read past it.
char32_t char_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  std::size_t len = 1;
  unsigned char b = static_cast<unsigned char>(s[at]);
  if (b >= 0xF0)
    len = 4;
  else if (b >= 0xE0)
    len = 3;
  else if (b >= 0xC0)
    len = 2;
  auto d = text::decode(s.substr(at, len));
  return d.empty() ? 0 : d.front();
}

// A hit counts only when neither neighbour could belong to a longer name. In "$pdf-x $pdf" the hit
// at 0 is refused because of the hyphen, and the search goes on to the one at 7.
bool mentioned(std::string_view message, const std::string& name) {
  std::string needle = "$" + name;
  std::size_t from = 0;
  while (true) {
    auto at = message.find(needle, from);
    if (at == std::string_view::npos) return false;
    std::size_t end = at + needle.size();
    bool before_ok = at == 0 || !joins(char_before(message, at));
    bool after_ok = end >= message.size() || !joins(char_at(message, end));
    if (before_ok && after_ok) return true;
    from = at + 1;
  }
}

const Skill* find(const std::vector<Skill>& skills, std::string_view name) {
  for (const Skill& s : skills)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

std::string Catalog::instructions(int64_t context_window) const {
  if (skills_.empty()) return "";
  // A window of 90000 gives 90000 / 18 = 5000 bytes, and from 108000 up the fixed 6000 applies.
  // The test for zero or less also keeps a negative window from turning into a huge unsigned
  // number.
  std::size_t budget = context_window <= 0 ? kBudget : std::min<std::size_t>(kBudget, context_window / 18);
  std::string out = texts::kCatalogHeader;
  for (const Skill& s : skills_) {
    // Runs of whitespace shrink to one space, so a description of several lines stays on its own
    // list line.
    std::string words;
    for (auto w : text::split_whitespace(s.description)) {
      if (!words.empty()) words += ' ';
      words += w;
    }
    std::string line = text::fill("- {}: {}\n", {s.name, text::take_chars(words, kDescriptionChars)});
    // The header counts towards the budget, but the closing notice is added on top of it. The
    // first line that does not fit ends the list, even if a later one would be short enough.
    if (out.size() + line.size() > budget) {
      out += texts::kCatalogMore;
      break;
    }
    out += line;
  }
  return out;
}

std::string Catalog::selected(std::string_view message) const {
  std::string out;
  for (const Skill& s : skills_) {
    if (!mentioned(message, s.name)) continue;
    auto loaded = load(s.name);
    // A skill that can't be loaded is left out without a word, and the other mentioned skills
    // still follow.
    if (!loaded) continue;
    std::size_t used = out.size();
    std::size_t remaining = used > kSelectedTotal ? 0 : kSelectedTotal - used;
    // Also keeps the subtraction below from wrapping: the smallest remainder let through, 128,
    // gives a limit of 52. With nothing used yet, the limit is kSelectedEach.
    if (remaining < 128) break;
    std::size_t limit = std::min(remaining - 76, kSelectedEach);
    out += "\n\n";
    std::string_view cut = text::take_bytes(*loaded, limit);
    out += cut;
    if (cut.size() < loaded->size()) out += texts::kExcerptTruncated;
  }
  return out;
}

// Reads the skill anew on each call. Without a readable SKILL.md, a plugin skill whose manifest
// names a main still loads, with its description as the document; otherwise the error from
// SKILL.md is the one returned, unless the manifest itself can't be read.
Result<std::string> Catalog::load(std::string_view name) const {
  const Skill* s = find(skills_, name);
  if (!s) return std::unexpected(std::string(texts::kNoSuchSkill));
  std::string document;
  auto md = text_file(s->canonical, "SKILL.md", *protected_);
  if (md) {
    document = std::move(*md);
  } else {
    if (!s->from_plugin()) return std::unexpected(md.error());
    auto manifest = executable::Manifest::read(s->canonical, *protected_);
    if (!manifest) return std::unexpected(manifest.error());
    if (manifest->main.empty()) return std::unexpected(md.error());
    document = s->description;
  }
  std::string normal;
  normal.reserve(document.size());
  // Only a CR directly before an LF is dropped; a lone CR stays. This comes before the split, so
  // the front matter is parsed with plain LF line ends.
  for (std::size_t i = 0; i < document.size(); ++i)
    if (!(document[i] == '\r' && i + 1 < document.size() && document[i + 1] == '\n')) normal += document[i];
  auto split = frontmatter::split(normal);
  std::string shown = text::lossy_utf8(s->dir.native());
  std::string named = literal(s->name);
  return text::fill(texts::kInstructions, {std::string_view(named), std::string_view(shown), split.body});
}

Result<std::string> Catalog::file(std::string_view name, std::string_view relative) const {
  const Skill* s = find(skills_, name);
  if (!s) return std::unexpected(std::string(texts::kNoSuchSkill));
  return text_file(s->canonical, relative, *protected_);
}

// Compares with the canonical path alone, so a directory given through a link finds nothing.
std::optional<std::string> Catalog::name_at(const Path& dir) const {
  for (const Skill& s : skills_)
    if (s.canonical == dir) return s.name;
  return std::nullopt;
}

// Any tool name other than load_skill is handled as a file read, which needs a string "path" as
// well as the name.
Result<std::string> execute_tool(const Catalog& catalog, std::string_view tool, const Json& arguments) {
  const Json* name = json::get(arguments, "name");
  if (!name || !name->is_string()) return std::unexpected(std::string(texts::kMissingSkillName));
  const std::string& n = name->get_ref<const std::string&>();
  if (tool == "load_skill") return catalog.load(n);
  const Json* path = json::get(arguments, "path");
  if (!path || !path->is_string()) return std::unexpected(std::string(texts::kMissingFilePath));
  return catalog.file(n, path->get_ref<const std::string&>());
}

}  // namespace tovira_app_server::skills
