/*
 * Splits a skill text into the fields of its leading "---" section and the body after it. split
 * finds the two fences and hands the text between them to read_fields, which walks the lines cut
 * by lines_of and joins block values by indentation. Lines that fit no rule are skipped, and input
 * without both fences comes back whole as the body. Field values are copies, but the body is a
 * view, so the caller's input must outlive it.
 */
#include "agent_server/skills/frontmatter.hpp"

#include <vector>

#include "platform/text/text.hpp"

namespace tovira_app_server::skills::frontmatter {

namespace text = tovira::platform::text;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::vector<std::string_view> lines_of(std::string_view block) {
  std::vector<std::string_view> out;
  while (!block.empty()) {
    auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  return out;
}

// The digits and signs are only accepted, not applied: ">-" and "|2+" act like ">" and "|". Text
// after the sign, as in "| a", makes it a plain value.
bool block_indicator(std::string_view raw) {
  if (raw.empty() || (raw[0] != '|' && raw[0] != '>')) return false;
  for (char c : raw.substr(1))
    if (c != '+' && c != '-' && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::size_t indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
  return v;
}

std::map<std::string, std::string> read_fields(std::string_view block) {
  std::map<std::string, std::string> fields;
  auto lines = lines_of(block);
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i++];
    // Outside a block an indented line is skipped, so a nested "name:" cannot pass for a top-level
    // one.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key_text = text::trim(line.substr(0, colon));
    if (key_text.empty()) continue;
    std::string key = lower_ascii(key_text);
    std::string_view raw = text::trim(line.substr(colon + 1));
    std::string value;
    if (block_indicator(raw)) {
      // The block's lines are consumed here even for a key that is not kept.
      std::vector<std::string> pieces;
      std::size_t indent = 0;
      bool indent_set = false;
      while (i < lines.size()) {
        std::string_view next = lines[i];
        if (text::trim(next).empty()) {
          pieces.emplace_back();
          ++i;
          continue;
        }
        std::size_t n = indentation(next);
        // The first non-blank line fixes the indentation, and deeper lines keep their extra
        // spaces. The line that ends the block is not consumed, because the outer loop must still
        // read it as a possible key.
        if (n == 0 || (indent_set && n < indent)) break;
        if (!indent_set) {
          indent = n;
          indent_set = true;
        }
        pieces.emplace_back(text::trim_end(next.substr(indent)));
        ++i;
      }
      if (raw[0] == '|') {
        for (std::size_t p = 0; p < pieces.size(); ++p) {
          if (p) value += '\n';
          value += pieces[p];
        }
        value = std::string(text::trim_end(value));
      } else {
        // Folding: the pieces "a", "b", "", "c" become "a b\nc", since no space is added after a
        // line break.
        for (const auto& piece : pieces) {
          if (piece.empty()) {
            value += '\n';
            continue;
          }
          if (!value.empty() && value.back() != '\n') value += ' ';
          value += piece;
        }
        value = std::string(text::trim(value));
      }
    } else {
      value = std::string(strip_quotes(raw));
    }
    // A repeated key overwrites the earlier value.
    if (key == "name" || key == "description") fields[key] = std::move(value);
  }
  return fields;
}

}  // namespace

Split split(std::string_view input) {
  std::string_view rest = input;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  if (rest.size() < 4 || !rest.starts_with("---\n")) return {{}, input};
  std::string_view after = rest.substr(4);
  std::string_view block, body;
  if (auto end = after.find("\n---\n"); end != std::string_view::npos) {
    block = after.substr(0, end);
    body = after.substr(end + 5);
  } else if (after.size() >= 4 && after.ends_with("\n---")) {
    block = after.substr(0, after.size() - 4);
  } else {
    return {{}, input};
  }
  return {read_fields(block), text::trim(body)};
}

}  // namespace tovira_app_server::skills::frontmatter
