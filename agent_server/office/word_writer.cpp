// write_docx: Markdown-like text to a WordprocessingML package. Lists, code blocks, page
// breaks, headings, quotations and tables are recognised line by line; bold, italic,
// code and backslash escapes inside a paragraph.

#include "agent_server/office/package.hpp"
#include "agent_server/office/word.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::office::word {

namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

// Turns Markdown-like text into the parts of a new Word package. write() first has body() split
// the text into lines and pick a block form for each, with paragraph() turning inline markers into
// runs. body() also counts the numbered lists it begins, and numbering() needs that count to
// define the list ids the paragraphs already refer to, so the order of the two calls matters. The
// style names used in the body must likewise match those defined in styles().
constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kPr = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kOr = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kStem = "application/vnd.openxmlformats-officedocument.wordprocessingml";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A letter, digit or white space cannot be escaped; text beyond ASCII counts as letters.
bool escapable(unsigned char c) { return c < 0x80 && !std::isalnum(c) && !is_space(static_cast<char>(c)); }

// Covers the markers as well as the text between them; paragraph() strips the markers off.
struct Match {
  std::size_t start, end;
};

// The leftmost inline marker at or after `from`, alternatives in their fixed order.
std::optional<Match> inline_match(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    // Tested first, so a backslash before an asterisk or backtick keeps it from opening a span.
    if (c == '\\' && i + 1 < s.size() && escapable(static_cast<unsigned char>(s[i + 1]))) return Match{i, i + 2};
    if (c == '`') {
      auto close = s.find('`', i + 1);
      // The closing backtick must leave at least one byte between, so an empty pair stays plain
      // text.
      if (close != std::string_view::npos && close > i + 1) return Match{i, close + 1};
    }
    if (c == '*') {
      if (i + 1 < s.size() && s[i + 1] == '*') {
        // Searching from i + 3 demands at least one byte of bold text: "**a**" closes at 3, while
        // "****" finds nothing.
        auto close = s.find("**", i + 3);
        if (close != std::string_view::npos) return Match{i, close + 2};
      }
      // Also reached when a double asterisk has no partner. In "**a*" nothing matches at 0, but
      // the asterisk at 1 closes at 3, giving a plain "*" and an italic "a".
      auto close = s.find('*', i + 1);
      if (close != std::string_view::npos && close > i + 1) return Match{i, close + 1};
    }
  }
  return std::nullopt;
}

void plain_run(std::string& out, std::string_view text) {
  if (text.empty()) return;
  out += "<w:r>";
  run_content(out, "w:", "", text);
  out += "</w:r>";
}

// `props` is inserted as raw markup, so it must be well-formed run properties and not user text.
void styled_run(std::string& out, std::string_view props, std::string_view text) {
  out += "<w:r><w:rPr>";
  out += props;
  out += "</w:rPr>";
  run_content(out, "w:", "", text);
  out += "</w:r>";
}

// ilvl counts nesting levels from 0. Id 1 is the bullet list that numbering() defines, and higher
// ids are numbered lists.
struct Numbering {
  int ilvl = 0, num_id = 1;
};

// A style takes precedence: with both given, the numbering is ignored. `text` is split at its
// inline markers, so "a **b** c" gives a plain "a ", a bold "b" and a plain " c". The inside of a
// span is not parsed again, so markers do not nest.
void paragraph(std::string& out, std::string_view style, std::optional<Numbering> numbering, std::string_view text) {
  out += "<w:p>";
  if (!style.empty())
    out += format(R"(<w:pPr><w:pStyle w:val="{}"/></w:pPr>)", style);
  else if (numbering)
    out += format(R"(<w:pPr><w:numPr><w:ilvl w:val="{}"/><w:numId w:val="{}"/></w:numPr></w:pPr>)", numbering->ilvl,
                  numbering->num_id);
  std::size_t at = 0;
  while (auto m = inline_match(text, at)) {
    plain_run(out, text.substr(at, m->start - at));
    std::string_view piece = text.substr(m->start, m->end - m->start);
    if (piece[0] == '\\')
      plain_run(out, piece.substr(1));
    else if (piece.starts_with("**"))
      styled_run(out, "<w:b/><w:bCs/>", piece.substr(2, piece.size() - 4));
    else if (piece[0] == '`')
      styled_run(out, R"(<w:rFonts w:ascii="Consolas" w:hAnsi="Consolas"/><w:shd w:val="clear" w:fill="F2F2F2"/>)",
                 piece.substr(1, piece.size() - 2));
    else
      styled_run(out, "<w:i/><w:iCs/>", piece.substr(1, piece.size() - 2));
    at = m->end;
  }
  plain_run(out, text.substr(at));
  out += "</w:p>";
}

struct ListItem {
  std::string_view indent;
  bool numbered;
  std::string_view text;
};

// Recognises a bullet or number followed by white space and returns views into `line`. The number
// itself is not returned, because Word counts the items.
std::optional<ListItem> list_item(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::size_t marker = i;
  if (i < line.size() && (line[i] == '-' || line[i] == '*' || line[i] == '+')) {
    std::size_t j = i + 1;
    while (j < line.size() && is_space(line[j])) ++j;
    // Without white space after the marker the line is no item, which keeps "-5", "---" and
    // "**bold**" out of the lists.
    if (j == i + 1) return std::nullopt;
    return ListItem{line.substr(0, marker), false, line.substr(j)};
  }
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == marker) return std::nullopt;
  if (i < line.size() && (line[i] == '.' || line[i] == ')')) {
    std::size_t j = i + 1;
    while (j < line.size() && is_space(line[j])) ++j;
    // Likewise "3.14 m" stays ordinary text.
    if (j == i + 1) return std::nullopt;
    return ListItem{line.substr(0, marker), true, line.substr(j)};
  }
  if (line.substr(i).starts_with("、")) {
    // The ideographic comma takes three bytes in UTF-8, and no space is required after it.
    std::size_t j = i + 3;
    while (j < line.size() && is_space(line[j])) ++j;
    return ListItem{line.substr(0, marker), true, line.substr(j)};
  }
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::string_view>> heading(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  // Rejects "#tag", a row of hashes alone and seven or more hashes. An indented heading is
  // rejected too, as the hashes are counted from the first byte.
  if (n == 0 || n > 6 || n >= line.size() || !is_space(line[n])) return std::nullopt;
  std::size_t j = n;
  while (j < line.size() && is_space(line[j])) ++j;
  return std::pair{n, line.substr(j)};
}

std::string_view trim_start(std::string_view s) { return ptext::trim_start(s); }

// True when each cell is one or more dashes with optional colons at its ends, such as ":---:". An
// empty cell makes it false. The colons do not set an alignment.
bool separator_row(const std::vector<std::string>& cells) {
  for (const auto& c : cells) {
    std::string_view v = ptext::trim(c);
    while (!v.empty() && v.front() == ':') v.remove_prefix(1);
    while (!v.empty() && v.back() == ':') v.remove_suffix(1);
    if (v.empty() || v.find_first_not_of('-') != std::string_view::npos) return false;
  }
  return true;
}

// Puts the XML declaration in front and white space between the pieces, so a piece must not end
// inside a text element. The views may point at temporaries that live only until the calling
// expression ends.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out(kXmlDeclaration);
  bool first = true;
  for (auto l : lines) {
    if (!first) out += "\n    ";
    out += l;
    first = false;
  }
  return out;
}

// The style ids defined here are the ones body() writes into the document: Quote, CodeBlock,
// TableHeader, TableGrid and Heading1 to Heading6.
std::string styles() {
  std::string out = join_lines({
      format(R"(<w:styles xmlns:w="{}">)", kW),
      R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="等线"/><w:sz w:val="22"/></w:rPr></w:rPrDefault>)",
      R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="300" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)",
      R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)",
      R"(<w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote"/><w:basedOn w:val="Normal"/><w:pPr><w:ind w:left="420" w:right="420"/></w:pPr><w:rPr><w:i/><w:color w:val="595959"/></w:rPr></w:style>)",
      R"(<w:style w:type="paragraph" w:styleId="CodeBlock"><w:name w:val="Code Block"/><w:basedOn w:val="Normal"/><w:pPr><w:spacing w:after="0"/><w:shd w:val="clear" w:fill="F2F2F2"/></w:pPr><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas"/><w:sz w:val="20"/></w:rPr></w:style>)",
      R"(<w:style w:type="paragraph" w:styleId="TableHeader"><w:name w:val="Table Header"/><w:basedOn w:val="Normal"/><w:rPr><w:b/></w:rPr></w:style>)",
      R"(<w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/><w:tblPr><w:tblBorders><w:top w:val="single" w:sz="4"/><w:left w:val="single" w:sz="4"/><w:bottom w:val="single" w:sz="4"/><w:right w:val="single" w:sz="4"/><w:insideH w:val="single" w:sz="4"/><w:insideV w:val="single" w:sz="4"/></w:tblBorders></w:tblPr></w:style>)",
  });
  // Word gives font sizes in half-points, so heading 1 is 22 pt and heading 6 is 11 pt, the size
  // of normal text.
  constexpr int kSizes[] = {44, 36, 32, 28, 24, 22};
  for (int n = 1; n <= 6; ++n)
    out += format(
        R"(<w:style w:type="paragraph" w:styleId="Heading{0}"><w:name w:val="heading {0}"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="220" w:after="120"/><w:outlineLvl w:val="{1}"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val="{2}"/><w:szCs w:val="{2}"/></w:rPr></w:style>)",
        n, n - 1, kSizes[n - 1]);
  out += "</w:styles>";
  return out;
}

// Abstract list 0 holds bullets and 1 holds numbers. `count` must be the value body() reported; a
// smaller one would leave paragraphs pointing at undefined lists.
std::string numbering(int count) {
  std::string out(kXmlDeclaration);
  out += format(R"(<w:numbering xmlns:w="{}">)", kW);
  constexpr const char* kBullets[] = {"•", "◦", "▪"};
  constexpr const char* kFormats[] = {"decimal", "lowerLetter", "lowerRoman"};
  for (int a = 0; a < 2; ++a) {
    out += format(R"(<w:abstractNum w:abstractNumId="{}"><w:multiLevelType w:val="hybridMultilevel"/>)", a);
    // Nine levels, 0 to 8, match the cap body() puts on nesting. Symbols and number formats repeat
    // after three.
    for (int l = 0; l < 9; ++l) {
      std::string num_format = a == 0 ? "bullet" : kFormats[l % 3];
      // "%1." at level 0 is a pattern in which Word replaces %1 by the current number of the first
      // level.
      std::string text = a == 0 ? kBullets[l % 3] : format("%{}.", l + 1);
      out += format(
          R"(<w:lvl w:ilvl="{}"><w:start w:val="1"/><w:numFmt w:val="{}"/><w:lvlText w:val="{}"/><w:lvlJc w:val="left"/><w:pPr><w:ind w:left="{}" w:hanging="300"/></w:pPr></w:lvl>)",
          l, num_format, text, 420 * (l + 1));
    }
    out += "</w:abstractNum>";
  }
  out += R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>)";
  // Each numbered list gets its own id with a restart at 1; sharing one id would continue the
  // count from the list before. A count of 2 defines ids 2 and 3.
  for (int k = 2; k <= count + 1; ++k)
    out += format(
        R"(<w:num w:numId="{}"><w:abstractNumId w:val="1"/><w:lvlOverride w:ilvl="0"><w:startOverride w:val="1"/></w:lvlOverride></w:num>)",
        k);
  out += "</w:numbering>";
  return out;
}

}  // namespace

// Expects a line without outer white space: "| a | b |" gives "a" and "b", while a space after the
// last bar would add an empty cell. The result has at least one cell.
std::vector<std::string> cells(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = line.starts_with('|') ? 1 : 0;
  std::string buffer;
  for (; i < line.size(); ++i) {
    char c = line[i];
    // An escaped bar becomes part of the cell, and a double backslash is reduced to one.
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '|' || line[i + 1] == '\\')) {
      buffer += line[++i];
    } else if (c == '\\' && i + 1 < line.size()) {
      // Other escapes keep their backslash, because paragraph() resolves them later.
      buffer += c;
      buffer += line[++i];
    } else if (c == '|') {
      out.emplace_back(ptext::trim(buffer));
      buffer.clear();
    } else {
      buffer += c;
    }
  }
  // Keeps a last cell that no bar closes.
  if (!buffer.empty() || out.empty()) out.emplace_back(ptext::trim(buffer));
  return out;
}

std::string body(std::string_view content, int& count) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The carriage return is removed only as part of a CR LF pair.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (end == std::string_view::npos) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = end + 1;
  }
  std::string out;
  bool in_numbered = false;
  count = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view raw = lines[i];
    std::string_view trimmed = ptext::trim(raw);
    // Skipped before in_numbered is touched, so blank lines between items do not restart the
    // numbering.
    if (trimmed.empty()) continue;
    // Takes the untrimmed line, since the indentation decides the nesting level.
    if (auto item = list_item(raw)) {
      // A bullet item leaves in_numbered set, so numbering carries on after bullets nested under a
      // numbered item.
      if (item->numbered && !in_numbered) {
        ++count;
        in_numbered = true;
      }
      std::size_t width = 0;
      for (char c : item->indent) width += c == '\t' ? 2 : 1;
      // Two columns make one level and a tab counts as two: four spaces give level 2. The first
      // numbered list has count 1 and so uses id 2.
      Numbering n{static_cast<int>(std::min<std::size_t>(width / 2, 8)), item->numbered ? count + 1 : 1};
      paragraph(out, "", n, item->text);
      continue;
    }
    in_numbered = false;
    if (trimmed.size() >= 3 && trimmed.starts_with("```")) {
      // Lines are written without inline markup, and blank ones are kept as empty paragraphs. The
      // loop stops on the closing fence, which the outer increment then passes; an unclosed fence
      // runs to the end of the text.
      for (++i; i < lines.size() && !trim_start(lines[i]).starts_with("```"); ++i) {
        out += R"(<w:p><w:pPr><w:pStyle w:val="CodeBlock"/></w:pPr>)";
        plain_run(out, lines[i]);
        out += "</w:p>";
      }
      continue;
    }
    if (trimmed == "---" || trimmed == "***" || trimmed == "___") {
      out += R"(<w:p><w:r><w:br w:type="page"/></w:r></w:p>)";
      continue;
    }
    if (auto h = heading(raw)) {
      paragraph(out, format("Heading{}", h->first), std::nullopt, ptext::trim(h->second));
      continue;
    }
    if (trimmed.starts_with('>')) {
      paragraph(out, "Quote", std::nullopt, trim_start(trimmed.substr(1)));
      continue;
    }
    if (trimmed.starts_with('|')) {
      std::vector<std::vector<std::string>> rows;
      for (; i < lines.size() && trim_start(lines[i]).starts_with('|'); ++i)
        rows.push_back(cells(ptext::trim(lines[i])));
      // Steps back to the last table line, because the outer loop advances once more.
      --i;
      bool has_header = rows.size() >= 2 && separator_row(rows[1]);
      std::size_t n = 1;
      for (const auto& r : rows) n = std::max(n, r.size());
      // 8306 is the page width less both side margins set in write(): 11906 - 2 * 1800. Three
      // columns get 2768 each, and the minimum of 1 covers tables with more columns than that.
      std::size_t width = std::max<std::size_t>(1, 8306 / n);
      out += R"(<w:tbl><w:tblPr><w:tblStyle w:val="TableGrid"/><w:tblW w:w="0" w:type="auto"/></w:tblPr><w:tblGrid>)";
      for (std::size_t c = 0; c < n; ++c) out += format(R"(<w:gridCol w:w="{}"/>)", width);
      out += "</w:tblGrid>";
      for (std::size_t r = 0; r < rows.size(); ++r) {
        if (has_header && r == 1) continue;
        bool head = has_header && r == 0;
        out += "<w:tr>";
        if (head) out += "<w:trPr><w:tblHeader/></w:trPr>";
        for (const auto& c : rows[r]) {
          out += "<w:tc>";
          if (head) out += R"(<w:tcPr><w:shd w:val="clear" w:fill="E7EDF6"/></w:tcPr>)";
          // Called for an empty cell too, because a Word table cell must contain a paragraph.
          paragraph(out, head ? "TableHeader" : "", std::nullopt, c);
          out += "</w:tc>";
        }
        out += "</w:tr>";
      }
      out += "</w:tbl>";
      continue;
    }
    paragraph(out, "", std::nullopt, raw);
  }
  // Gives empty or blank content one empty paragraph, so the document has a place to type.
  if (out.empty()) out = "<w:p/>";
  return out;
}

Result<std::string> write(std::string_view content, std::string_view title) {
  int count = 0;
  std::string document_body = body(content, count);
  Parts parts;
  // A new part needs an entry here for its content type as well as a relationship that leads to
  // it.
  parts.emplace_back(
      "[Content_Types].xml",
      join_lines({
          R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)",
          R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)",
          R"(<Default Extension="xml" ContentType="application/xml"/>)",
          format(R"(<Override PartName="/word/document.xml" ContentType="{}.document.main+xml"/>)", kStem),
          format(R"(<Override PartName="/word/styles.xml" ContentType="{}.styles+xml"/>)", kStem),
          format(R"(<Override PartName="/word/numbering.xml" ContentType="{}.numbering+xml"/>)", kStem),
          R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)",
          "</Types>",
      }));
  parts.emplace_back(
      "_rels/.rels",
      join_lines({
          format(R"(<Relationships xmlns="{}">)", kPr),
          format(R"(<Relationship Id="rId1" Type="{}/officeDocument" Target="word/document.xml"/>)", kOr),
          format(R"(<Relationship Id="rId2" Type="{}/metadata/core-properties" Target="docProps/core.xml"/>)", kPr),
          "</Relationships>",
      }));
  parts.emplace_back(
      "word/document.xml",
      join_lines({
          format(R"(<w:document xmlns:w="{}"><w:body>)", kW) + document_body,
          R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1800" w:bottom="1440" w:left="1800" w:header="851" w:footer="992" w:gutter="0"/></w:sectPr>)",
          "</w:body></w:document>",
      }));
  // The document reaches its styles and numbering through these relationships; targets are
  // relative to the word folder.
  parts.emplace_back("word/_rels/document.xml.rels",
                     join_lines({
                         format(R"(<Relationships xmlns="{}">)", kPr),
                         format(R"(<Relationship Id="rId1" Type="{}/styles" Target="styles.xml"/>)", kOr),
                         format(R"(<Relationship Id="rId2" Type="{}/numbering" Target="numbering.xml"/>)", kOr),
                         "</Relationships>",
                     }));
  parts.emplace_back("word/styles.xml", styles());
  parts.emplace_back("word/numbering.xml", numbering(count));
  parts.emplace_back("docProps/core.xml", core_properties(title));
  return new_package(parts);
}

}  // namespace tovira_app_server::office::word
