// edit_docx: one passage of a paragraph's plain text replaced. The main document is
// scanned by a tokenizer that knows each element's byte range, so only the text elements
// the match touches are rewritten and every other byte of the part, and every other
// entry of the package, stays as it was.
#include <map>
#include <vector>

#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/attachments/package.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"
#include "agent_server/office/word.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::office::word {

namespace doc = tovira_app_server::attachments::document;
using tovira::platform::Result;

namespace {

// Replaces one passage of a Word document by splicing new markup into the XML bytes. replace()
// reads word/document.xml, and Scanner walks it once, token by token, keeping a stack of open
// elements for namespaces and a stack of open paragraphs for plain text. When a paragraph closes,
// search() looks for the passage in its text, and replacements() turns the match into byte ranges
// with new markup. The scan still runs to the end, because a second match or broken XML further on
// must refuse the edit. Only then are the ranges spliced and the package patched.
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// The namespace of documents saved in the Strict variant of the format. Both are accepted, and an
// edited element keeps the one it had.
constexpr std::string_view kStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";

// For complete sentences; a fragment that names an XML fault goes through xml_error instead.
std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> xml_error(std::string_view what) {
  return std::unexpected(tovira::platform::text::fill(texts::kWordXmlInvalid, what));
}

// One text element, measured in two ways: xml_start and xml_end are byte offsets in the part, tags
// included, while text_start and text_end are offsets in the decoded text of its paragraph. They
// differ as soon as a reference such as `&amp;` is decoded, so they must not be mixed.
struct Node {
  std::string ns;
  std::size_t xml_start, xml_end, text_start, text_end;
};

// `text` also holds the tabs and line breaks added by mark_boundary, which belong to no node. Gaps
// between the nodes' text ranges are therefore normal.
struct Paragraph {
  std::string text;
  std::vector<Node> nodes;
};

// The bytes from start up to, but not including, end are replaced by `markup`.
struct Replacement {
  std::size_t start, end;
  std::string markup;
};

// Line ends normalised, references resolved, appended to `out`.
Result<void> append_content(std::string& out, std::string_view raw, bool references) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      out += '\n';
      // A CR LF pair yields a single line feed: "a\r\nb" becomes "a\nb".
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      continue;
    }
    // Callers pass false for CDATA, where an ampersand is an ordinary character.
    if (c != '&' || !references) {
      out += c;
      continue;
    }
    auto semi = raw.find(';', i);
    if (semi == std::string_view::npos) return xml_error(texts::kXmlUnendedReference);
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    // Leaves i on the semicolon, so the loop's own increment moves past the reference.
    i = semi;
    switch (decode_reference(name, out)) {
      case Reference::Decoded: break;
      case Reference::BadCharacter: return xml_error(texts::kXmlBadCharacterReference);
      case Reference::UnknownEntity: return fail(texts::kUnknownEntity);
    }
  }
  return {};
}

// Stands in for elements that show as a break or tab, so that words on either side do not run
// together in the searched text. The added character has no node, which is how replacements()
// notices a match that runs over it.
void mark_boundary(std::string& text, std::string_view local) {
  if (local == "br" || local == "cr" || local == "object" || local == "drawing")
    text += '\n';
  else if (local == "tab")
    text += '\t';
}

// Rewrites each text element that the match [start, end) touches. With nodes "Hel" and "lo world"
// and "Hello" replaced by "Bye", the first becomes "Bye" and the second " world". Text before and
// after the match within a node is kept.
Result<std::vector<Replacement>> replacements(const Paragraph& p, std::size_t start, std::size_t end,
                                              std::string_view new_text) {
  std::vector<Replacement> out;
  std::size_t covered = 0;
  bool first = true;
  for (const auto& n : p.nodes) {
    std::size_t a = std::max(start, n.text_start), b = std::min(end, n.text_end);
    if (a >= b) continue;
    std::string content = p.text.substr(n.text_start, a - n.text_start);
    // The whole new text goes into the first touched element, so it takes on the formatting of the
    // run in which the match begins.
    if (first) content += new_text;
    first = false;
    content += p.text.substr(b, n.text_end - b);
    std::string markup;
    // The new element declares its own prefix for the namespace of the old one, so it is valid
    // whatever prefix the document uses.
    std::string attrs = " xmlns:tov=\"";
    escape_xml(attrs, n.ns);
    attrs += '"';
    run_content(markup, "tov:", attrs, content);
    out.push_back({n.xml_start, n.xml_end, std::move(markup)});
    covered += b - a;
  }
  // The overlaps must add up to the whole match. For a match "a", tab, "b", where the tab is an
  // element, only 2 of 3 bytes are covered and the edit is refused rather than losing the tab.
  if (covered != end - start) return fail(texts::kOldTextAcrossObjects);
  return out;
}

struct Element {
  std::string qname;
  std::map<std::string, std::string> scope;  // declarations made on this element
};

// Single use: run() moves the result out. The XML, the old text and the stop function are held by
// view or reference and must outlive the scanner.
class Scanner {
 public:
  Scanner(std::string_view xml, std::string_view old_text, std::string_view new_text, const std::function<bool()>& stop)
      : xml_(xml), old_(old_text), new_(new_text), stop_(stop) {}

  Result<std::vector<Replacement>> run() {
    std::size_t i = 0;
    std::size_t steps = 0;
    while (i < xml_.size()) {
      // The probe is first asked at token 4096, so a shorter document is scanned without asking.
      if (stop_ && ++steps % kStopEvery == 0 && stop_()) return fail(texts::kInterrupted);
      if (xml_[i] != '<') {
        std::size_t end = xml_.find('<', i);
        if (end == std::string_view::npos) end = xml_.size();
        if (auto ok = text(xml_.substr(i, end - i), true); !ok) return std::unexpected(ok.error());
        i = end;
        continue;
      }
      std::string_view rest = xml_.substr(i);
      // Comments and CDATA must be tested before the plain "<!" below, which would match both and
      // report a document type.
      if (rest.starts_with("<!--")) {
        auto end = xml_.find("-->", i + 4);
        if (end == std::string_view::npos) return xml_error(texts::kXmlUnendedComment);
        i = end + 3;
      } else if (rest.starts_with("<![CDATA[")) {
        auto end = xml_.find("]]>", i + 9);
        if (end == std::string_view::npos) return xml_error(texts::kXmlUnendedCdata);
        if (auto ok = text(xml_.substr(i + 9, end - i - 9), false); !ok) return std::unexpected(ok.error());
        i = end + 3;
      } else if (rest.starts_with("<!")) {
        return fail(texts::kWordDoctype);
      } else if (rest.starts_with("<?")) {
        auto end = xml_.find("?>", i + 2);
        if (end == std::string_view::npos) return xml_error(texts::kXmlUnendedInstruction);
        i = end + 2;
      } else {
        auto r = tag(i);
        if (!r) return std::unexpected(r.error());
        i = *r;
      }
    }
    // Checked before the missing-match case, so a truncated part is reported as incomplete rather
    // than as lacking the passage.
    if (!paragraphs_.empty() || in_body_ || !open_.empty()) return fail(texts::kWordIncomplete);
    if (!accepted_) return fail(texts::kOldTextMissing);
    return std::move(*accepted_);
  }

 private:
  // Looks from the innermost open element outwards, so the nearest declaration wins. An unprefixed
  // name is looked up under the empty prefix, which holds the default namespace.
  std::optional<std::string> uri(std::string_view qname) const {
    auto colon = qname.find(':');
    std::string prefix(colon == std::string_view::npos ? "" : qname.substr(0, colon));
    for (auto it = open_.rbegin(); it != open_.rend(); ++it)
      if (auto f = it->scope.find(prefix); f != it->scope.end()) return f->second;
    return std::nullopt;
  }

  static std::string_view local(std::string_view qname) {
    auto colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
  }

  // Compares namespaces rather than prefixes, so the `p` and `t` elements of drawings are not
  // taken for Word paragraphs and text.
  bool word(std::string_view qname) const {
    auto u = uri(qname);
    return u && (*u == kMain || *u == kStrict);
  }

  // Characters outside an open text element, such as indentation between tags, are dropped and
  // their references are not examined.
  Result<void> text(std::string_view raw, bool references) {
    if (!node_ || paragraphs_.empty()) return {};
    return append_content(paragraphs_.back().text, raw, references);
  }

  static bool name_char(char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '/' && c != '>' && c != '=';
  }

  // Takes the offset of a "<" and returns the offset just after the matching ">".
  Result<std::size_t> tag(std::size_t at) {
    bool closing = xml_[at + 1] == '/';
    std::size_t i = at + (closing ? 2 : 1);
    std::size_t name_start = i;
    while (i < xml_.size() && name_char(xml_[i])) ++i;
    std::string qname(xml_.substr(name_start, i - name_start));
    if (qname.empty()) return xml_error(texts::kXmlEmptyTagName);
    if (closing) {
      while (i < xml_.size() && xml_[i] != '>') ++i;
      if (i >= xml_.size()) return xml_error(texts::kXmlUnendedTag);
      if (open_.empty() || open_.back().qname != qname)
        return xml_error(tovira::platform::text::fill(texts::kXmlEndTagMismatchNamed, qname));
      std::size_t after = i + 1;
      // Must run before the pop, because the element's own declarations may define the prefix of
      // its name.
      if (word(qname)) {
        if (auto ok = end_element(local(qname), after); !ok) return std::unexpected(ok.error());
      }
      open_.pop_back();
      return after;
    }
    if (open_.size() >= kMaxXmlDepth) return fail(texts::kXmlTooDeep);
    Element e{qname, {}};
    bool empty = false;
    for (;;) {
      while (i < xml_.size() && (xml_[i] == ' ' || xml_[i] == '\t' || xml_[i] == '\n' || xml_[i] == '\r')) ++i;
      if (i >= xml_.size()) return xml_error(texts::kXmlUnendedTag);
      if (xml_[i] == '>') {
        ++i;
        break;
      }
      if (xml_[i] == '/' && i + 1 < xml_.size() && xml_[i + 1] == '>') {
        empty = true;
        i += 2;
        break;
      }
      std::size_t an = i;
      while (i < xml_.size() && name_char(xml_[i])) ++i;
      std::string_view attr = xml_.substr(an, i - an);
      while (i < xml_.size() && (xml_[i] == ' ' || xml_[i] == '\t' || xml_[i] == '\n' || xml_[i] == '\r')) ++i;
      if (attr.empty() || i >= xml_.size() || xml_[i] != '=') return xml_error(texts::kXmlBadAttribute);
      ++i;
      while (i < xml_.size() && (xml_[i] == ' ' || xml_[i] == '\t' || xml_[i] == '\n' || xml_[i] == '\r')) ++i;
      if (i >= xml_.size() || (xml_[i] != '"' && xml_[i] != '\'')) return xml_error(texts::kXmlBadAttribute);
      char quote = xml_[i];
      // Only the same kind of quote ends the value, so it may contain the other kind or a ">".
      auto close = xml_.find(quote, i + 1);
      if (close == std::string_view::npos) return xml_error(texts::kXmlUnendedAttribute);
      std::string value;
      if (auto ok = append_content(value, xml_.substr(i + 1, close - i - 1), true); !ok)
        return std::unexpected(ok.error());
      i = close + 1;
      // Of the attributes only namespace declarations are kept; other values are decoded merely to
      // check their references.
      if (attr == "xmlns")
        e.scope[""] = value;
      else if (attr.starts_with("xmlns:"))
        e.scope[std::string(attr.substr(6))] = value;
    }
    // Pushed before the namespace is looked up, so that declarations on this element count for its
    // own name. Empty elements are pushed too and removed again at the end.
    open_.push_back(std::move(e));
    if (word(qname)) {
      std::string_view name = local(qname);
      if (empty) {
        // An empty element gets no end tag, so an empty `p` or `t` must not open a paragraph or
        // node that nothing would close. At most it marks a boundary.
        if (!paragraphs_.empty()) mark_boundary(paragraphs_.back().text, name);
      } else if (name == "body") {
        in_body_ = true;
      } else if (name == "p") {
        if (in_body_) {
          // Paragraphs can nest, for instance in a text box. The outer one gets a line feed where
          // the inner one sits, and the inner text is collected separately.
          if (!paragraphs_.empty()) paragraphs_.back().text += '\n';
          paragraphs_.emplace_back();
        }
      } else if (name == "t") {
        // The two end offsets stay 0 until end_element fills them in.
        if (!paragraphs_.empty()) node_ = Node{*uri(qname), at, 0, paragraphs_.back().text.size(), 0};
      } else if (!paragraphs_.empty()) {
        mark_boundary(paragraphs_.back().text, name);
      }
    }
    if (empty) open_.pop_back();
    return i;
  }

  Result<void> end_element(std::string_view name, std::size_t after) {
    if (name == "body") {
      in_body_ = false;
    } else if (name == "t") {
      if (node_ && !paragraphs_.empty()) {
        node_->xml_end = after;
        node_->text_end = paragraphs_.back().text.size();
        paragraphs_.back().nodes.push_back(*node_);
      }
      node_.reset();
    } else if (name == "p" && !paragraphs_.empty()) {
      Paragraph p = std::move(paragraphs_.back());
      // Removed before the search, so an enclosing paragraph is again the current one for what
      // follows.
      paragraphs_.pop_back();
      return search(p);
    }
    return {};
  }

  Result<void> search(const Paragraph& p) {
    auto at = p.text.find(old_);
    if (at == std::string::npos) return {};
    // An empty passage is found at offset 0 of any paragraph, so this error appears at the first
    // one that closes.
    if (old_.empty()) return fail(agent_tools::texts::kEmptyOldText);
    if (accepted_) return fail(texts::kOldTextRepeated);
    // Moves one whole UTF-8 character on rather than past the match, so overlaps count as repeats:
    // "aa" occurs twice in "aaa".
    std::size_t next = at + 1;
    while (next < p.text.size() && (static_cast<unsigned char>(p.text[next]) & 0xC0) == 0x80) ++next;
    if (p.text.find(old_, next) != std::string::npos) return fail(texts::kOldTextRepeated);
    auto list = replacements(p, at, at + old_.size(), new_);
    if (!list) return std::unexpected(list.error());
    accepted_ = std::move(*list);
    return {};
  }

  // How many tokens pass between two looks at the stop probe.
  static constexpr std::size_t kStopEvery = 4096;

  std::string_view xml_, old_;
  std::string new_;
  const std::function<bool()>& stop_;
  std::vector<Element> open_;
  std::vector<Paragraph> paragraphs_;
  std::optional<Node> node_;
  bool in_body_ = false;
  // Empty until a match has been found; a value here makes a further match a repeat.
  std::optional<std::vector<Replacement>> accepted_;
};

}  // namespace

Result<std::string> replace(std::string_view package, std::string_view old_text, std::string_view new_text,
                            const std::function<bool()>& stop) {
  auto zip = doc::checked_zip(package);
  if (!zip) return std::unexpected(zip.error());
  auto xml = zip->read(std::string_view("word/document.xml"));
  if (!xml) return std::unexpected(xml.error());
  if (!tovira::platform::text::valid_utf8(*xml)) return fail(texts::kWordNotUtf8);
  // Line ends of the new text are brought to the form the scanner gives the document's text.
  std::string normalised;
  for (std::size_t i = 0; i < new_text.size(); ++i) {
    if (new_text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < new_text.size() && new_text[i + 1] == '\n') ++i;
    } else {
      normalised += new_text[i];
    }
  }
  Scanner scanner(*xml, old_text, normalised, stop);
  auto list = scanner.run();
  if (!list) return std::unexpected(list.error());
  std::string out;
  std::size_t at = 0;
  // The ranges come in document order without overlap, so the bytes between them are copied
  // unchanged in one pass.
  for (const auto& r : *list) {
    out.append(*xml, at, r.start - at);
    out += r.markup;
    at = r.end;
  }
  out.append(*xml, at);
  // A ZIP archive may hold several entries of one name, and the patch addresses its entry by name
  // alone.
  std::size_t named = 0;
  for (uint64_t i = 0; i < zip->size(); ++i)
    if (auto n = zip->name(i); n && *n == "word/document.xml") ++named;
  if (named > 1) return fail(texts::kWordDuplicateBody);
  return patch_package(package, {{"word/document.xml", std::move(out)}});
}

}  // namespace tovira_app_server::office::word
