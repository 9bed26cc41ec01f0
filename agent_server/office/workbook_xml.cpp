// The workbook parts' XML: a read-only tree that knows the byte range of every element and
// attribute, and the text edits that splice new markup into a part without serialising
// anything back from the tree.
#include <algorithm>

#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"
#include "agent_server/office/workbook.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::office::workbook {

using tovira::platform::Result;

namespace {

// The prefix "xml" is bound to this namespace by the XML standard and needs no declaration.
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> malformed(std::string_view what, std::size_t at) {
  return std::unexpected(format(texts::kXmlMalformedAt, what, at));
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Names are delimited rather than checked: whatever is not white space or one of these marks
// belongs to the name, including the bytes of non-ASCII UTF-8 letters.
bool name_char(char c) { return !space(c) && c != '/' && c != '>' && c != '=' && c != '<' && c != '"' && c != '\''; }

// Resolves the references of `raw` into `out` (when given); `attribute` also turns literal
// white space into blanks, as attribute-value normalisation does.
Result<void> decode(std::string_view raw, std::string* out, bool attribute, std::size_t at) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Reached only for attribute values, because the parser ends a run of text at the next '<'.
    if (c == '<') return malformed(texts::kXmlLessThanInValue, at + i);
    if (c != '&') {
      // Only literal white space becomes a blank. A line break written as the reference `&#10;` is
      // resolved further down and stays a line break.
      if (out) *out += attribute && (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
      continue;
    }
    auto semi = raw.find(';', i);
    if (semi == std::string_view::npos) return malformed(texts::kXmlUnendedReference, at + i);
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    std::string one;
    switch (decode_reference(name, one)) {
      case Reference::Decoded: break;
      case Reference::BadCharacter: return malformed(texts::kXmlBadCharacterReference, at + i);
      case Reference::UnknownEntity: return fail(texts::kUnknownEntity);
    }
    if (out) *out += one;
    // The loop's increment then steps past the semicolon.
    i = semi;
  }
  return {};
}

// An attribute before its prefix is resolved. The range runs from the first letter of the name to
// just past the closing quote, so an edit can replace the whole name and value.
struct RawAttribute {
  std::string_view qname;
  std::string value;
  std::size_t start, end;
};

class Parser {
 public:
  // The tree keeps a view, so the caller's text must stay alive and unchanged for as long as the
  // tree is used.
  explicit Parser(std::string_view text) { tree_.text = text; }

  // Reads the text in one pass, without recursion: the open elements sit on an explicit stack, and
  // each step consumes one run of text or one piece of markup.
  Result<Tree> run() {
    std::string_view t = tree_.text;
    // A byte order mark is stepped over but not cut off, so offsets still count from the start of
    // the stored text.
    std::size_t i = t.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    bool seen_root = false;
    // Every node starts at or right after a '<', every attribute holds an '=': reserving
    // those bounds keeps the arrays from doubling (and briefly holding both copies) while a
    // large part is read. Pages reserved past the real count are never touched.
    std::size_t tags = static_cast<std::size_t>(std::count(t.begin(), t.end(), '<'));
    // Each '<' accounts for at most one node of its own and one run of text behind it.
    // `<a>x<b/>y</a>` has three, which gives a bound of 7 for 4 actual nodes.
    std::size_t nodes = std::min(2 * tags + 1, kMaxNodes);
    tree_.nodes.reserve(nodes);
    ranges_.reserve(nodes);
    tree_.child_pool.reserve(nodes);
    tree_.attribute_pool.reserve(static_cast<std::size_t>(std::count(t.begin(), t.end(), '=')));
    while (i < t.size()) {
      if (t[i] != '<') {
        std::size_t end = t.find('<', i);
        if (end == std::string_view::npos) end = t.size();
        // Outside the root only white space may stand, and it gets no node.
        if (open_.empty()) {
          for (std::size_t k = i; k < end; ++k)
            if (!space(t[k])) return malformed(texts::kXmlTextOutsideRoot, k);
        } else {
          // Text is decoded merely to check its references. The node records the raw byte range,
          // so nothing decoded is stored for it.
          if (auto ok = decode(t.substr(i, end - i), nullptr, false, i); !ok) return std::unexpected(ok.error());
          if (auto ok = add(Node::Kind::Text, i, end); !ok) return std::unexpected(ok.error());
        }
        i = end;
        continue;
      }
      std::string_view rest = t.substr(i);
      // The longer openings must be tested first, since comments and CDATA also begin with "<!"
      // and would otherwise be refused as unknown declarations.
      if (rest.starts_with("<!--")) {
        auto end = t.find("-->", i + 4);
        if (end == std::string_view::npos) return malformed(texts::kXmlUnendedComment, i);
        // Comments and instructions inside the root become nodes, so callers see them among the
        // children. Outside it they are skipped.
        if (!open_.empty())
          if (auto ok = add(Node::Kind::Other, i, end + 3); !ok) return std::unexpected(ok.error());
        i = end + 3;
      } else if (rest.starts_with("<![CDATA[")) {
        auto end = t.find("]]>", i + 9);
        if (end == std::string_view::npos || open_.empty()) return malformed(texts::kXmlBadCdata, i);
        if (auto ok = add(Node::Kind::Text, i, end + 3); !ok) return std::unexpected(ok.error());
        i = end + 3;
      } else if (rest.starts_with("<!")) {
        // Refusing a document type means a part cannot define entities of its own.
        if (rest.starts_with("<!DOCTYPE")) return fail(texts::kDoctype);
        return malformed(texts::kXmlUnknownDeclaration, i);
      } else if (rest.starts_with("<?")) {
        auto end = t.find("?>", i + 2);
        if (end == std::string_view::npos) return malformed(texts::kXmlUnendedInstruction, i);
        if (!open_.empty())
          if (auto ok = add(Node::Kind::Other, i, end + 2); !ok) return std::unexpected(ok.error());
        i = end + 2;
      } else if (rest.starts_with("</")) {
        auto r = end_tag(i);
        if (!r) return std::unexpected(r.error());
        i = *r;
      } else {
        // With no element open, a root that was already seen has been closed, so this tag would
        // begin a second one.
        if (open_.empty() && seen_root) return malformed(texts::kXmlManyRoots, i);
        seen_root = true;
        auto r = start_tag(i);
        if (!r) return std::unexpected(r.error());
        i = *r;
      }
    }
    if (!seen_root) return malformed(texts::kXmlNoRoot, t.size());
    if (!open_.empty()) return malformed(texts::kXmlUnendedElement, t.size());
    // The pools no longer grow: the nodes' views can point into them now.
    for (std::size_t k = 0; k < tree_.nodes.size(); ++k) {
      const Range& r = ranges_[k];
      tree_.nodes[k].attributes = std::span<const Attribute>(tree_.attribute_pool).subspan(r.attr_first, r.attr_count);
      tree_.nodes[k].children = std::span<const uint32_t>(tree_.child_pool).subspan(r.child_first, r.child_count);
    }
    // Moving a vector hands over its buffer, so the views just set remain valid in the returned
    // tree.
    return std::move(tree_);
  }

 private:
  // What an end tag needs to close its element: the name to match, the number of namespace
  // declarations to drop and the place where its children begin.
  struct Open {
    uint32_t node;
    std::string_view qname;
    std::size_t declarations;
    std::size_t pending;  // where this element's children start in `pending_`
  };
  // Positions instead of views, because the pools can still move while they grow.
  struct Range {
    uint32_t attr_first = 0, attr_count = 0, child_first = 0, child_count = 0;
  };

  // Appends a node together with its range entry; both arrays share one index. The node is listed
  // under the innermost open element, so an element must be added before it is itself opened. The
  // root has no parent and is not listed.
  Result<uint32_t> add(Node::Kind kind, std::size_t start, std::size_t end) {
    if (tree_.nodes.size() >= kMaxNodes) return malformed(texts::kXmlTooManyNodes, start);
    auto index = static_cast<uint32_t>(tree_.nodes.size());
    Node& n = tree_.nodes.emplace_back();
    n.kind = kind;
    n.start = start;
    n.end = end;
    ranges_.emplace_back();
    if (!open_.empty()) pending_.push_back(index);
    return index;
  }

  // Searches from the innermost declaration outwards, so a redeclared prefix hides the outer one.
  // A missing default namespace gives an empty result, which means no namespace, while an unknown
  // prefix gives none at all and is an error for the caller.
  std::optional<std::string_view> resolve(std::string_view prefix) const {
    if (prefix == "xml") return kXmlNamespace;
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it)
      if (it->first == prefix) return it->second;
    if (prefix.empty()) return std::string_view();
    return std::nullopt;
  }

  // Declared namespaces are decoded values and not slices of the text, so the tree owns them.
  // Nodes, attributes and the scope hold views of the stored string, which must therefore stay in
  // place.
  std::string_view intern(std::string value) { return *tree_.names.insert(std::move(value)).first; }

  // "r:id" gives "r" and "id"; a name without a colon gives an empty prefix.
  static std::pair<std::string_view, std::string_view> split(std::string_view qname) {
    auto colon = qname.find(':');
    if (colon == std::string_view::npos) return {{}, qname};
    return {qname.substr(0, colon), qname.substr(colon + 1)};
  }

  // Reads a start tag in two passes: first all attributes as raw names, then the namespaces. A
  // declaration applies to its whole tag, even to the element name and the attributes written
  // before it. Returns the offset just past the '>'.
  Result<std::size_t> start_tag(std::size_t at) {
    std::string_view t = tree_.text;
    std::size_t i = at + 1;
    while (i < t.size() && name_char(t[i])) ++i;
    std::string_view qname = t.substr(at + 1, i - at - 1);
    if (qname.empty()) return malformed(texts::kXmlEmptyTagName, at);
    std::vector<RawAttribute> raw;
    bool empty = false;
    for (;;) {
      // Remembered to see whether white space was skipped. `a="1"b="2"` leaves the position
      // unchanged and is refused, while '>' and '/>' are tested first because they need no blank
      // in front.
      std::size_t before = i;
      while (i < t.size() && space(t[i])) ++i;
      if (i >= t.size()) return malformed(texts::kXmlUnendedTag, at);
      if (t[i] == '>') {
        ++i;
        break;
      }
      if (t[i] == '/') {
        if (i + 1 >= t.size() || t[i + 1] != '>') return malformed(texts::kXmlBadTagForm, i);
        empty = true;
        i += 2;
        break;
      }
      if (before == i) return malformed(texts::kXmlNoSpaceBetweenAttributes, i);
      std::size_t an = i;
      while (i < t.size() && name_char(t[i])) ++i;
      std::string_view name = t.substr(an, i - an);
      while (i < t.size() && space(t[i])) ++i;
      if (name.empty() || i >= t.size() || t[i] != '=') return malformed(texts::kXmlBadAttribute, an);
      ++i;
      while (i < t.size() && space(t[i])) ++i;
      if (i >= t.size() || (t[i] != '"' && t[i] != '\'')) return malformed(texts::kXmlBadAttribute, an);
      // The value ends at the same kind of quote that opened it, so the other kind may appear
      // inside.
      auto close = t.find(t[i], i + 1);
      if (close == std::string_view::npos) return malformed(texts::kXmlUnendedAttribute, an);
      RawAttribute a{name, {}, an, close + 1};
      if (auto ok = decode(t.substr(i + 1, close - i - 1), &a.value, true, i + 1); !ok)
        return std::unexpected(ok.error());
      for (const auto& b : raw)
        if (b.qname == name) return malformed(texts::kXmlDuplicateAttribute, an);
      raw.push_back(std::move(a));
      i = close + 1;
    }
    std::size_t declared = 0;
    // The declarations must be in scope before any prefix is resolved below.
    for (const auto& a : raw) {
      if (a.qname == "xmlns") {
        scope_.emplace_back(std::string_view(), intern(a.value));
        ++declared;
      } else if (a.qname.starts_with("xmlns:")) {
        // An empty value may cancel the default namespace but not a prefix, as in XML Namespaces
        // 1.0.
        if (a.value.empty()) return malformed(texts::kXmlPrefixUndeclared, a.start);
        scope_.emplace_back(a.qname.substr(6), intern(a.value));
        ++declared;
      }
    }
    // The recorded end is that of the start tag. It is final for a self-closing element; for
    // others end_tag moves it.
    auto index = add(Node::Kind::Element, at, i);
    if (!index) return std::unexpected(index.error());
    Node& n = tree_.nodes[*index];
    auto [prefix, local] = split(qname);
    auto uri = resolve(prefix);
    if (!uri || local.empty()) return malformed(texts::kXmlUndeclaredPrefix, at);
    n.ns = *uri;
    n.has_ns = !uri->empty();
    n.local = local;
    ranges_[*index].attr_first = static_cast<uint32_t>(tree_.attribute_pool.size());
    ranges_[*index].attr_count = static_cast<uint32_t>(raw.size());
    for (auto& a : raw) {
      auto [ap, al] = split(a.qname);
      std::string_view ans;
      // An attribute without a prefix has no namespace; unlike an element, it does not take the
      // default one.
      if (!ap.empty() && ap != "xmlns") {
        auto u = resolve(ap);
        if (!u || u->empty()) return malformed(texts::kXmlUndeclaredPrefix, a.start);
        ans = *u;
      }
      bool declaration = a.qname == "xmlns" || ap == "xmlns";
      tree_.attribute_pool.push_back(
          Attribute{al.empty() ? a.qname : al, ans, std::move(a.value), a.start, a.end, declaration});
    }
    if (open_.empty()) tree_.root = *index;
    // The limit counts open elements. A self-closing one never joins the stack and is allowed at
    // the deepest level.
    if (!empty && open_.size() >= kMaxXmlDepth) return fail(texts::kXmlTooDeep);
    if (empty) {
      // A self-closing element has no end tag to drop its declarations, so they go at once, or
      // they would leak to its siblings.
      scope_.resize(scope_.size() - declared);
    } else {
      // The element's own index is already in its parent's share of `pending_`, so the current
      // size marks where its children start.
      open_.push_back(Open{*index, qname, declared, pending_.size()});
    }
    return i;
  }

  // Closes the innermost element and returns the offset past the '>'. The names are compared as
  // written, prefix included, so a different prefix for the same namespace is a mismatch.
  Result<std::size_t> end_tag(std::size_t at) {
    std::string_view t = tree_.text;
    std::size_t i = at + 2;
    while (i < t.size() && name_char(t[i])) ++i;
    std::string_view qname = t.substr(at + 2, i - at - 2);
    while (i < t.size() && space(t[i])) ++i;
    if (i >= t.size() || t[i] != '>') return malformed(texts::kXmlUnendedEndTag, at);
    if (open_.empty() || open_.back().qname != qname) return malformed(texts::kXmlEndTagMismatch, at);
    const Open& closing = open_.back();
    tree_.nodes[closing.node].end = i + 1;
    // The direct children are the tail of `pending_`: deeper ones left it when they closed.
    Range& r = ranges_[closing.node];
    // For `<a><b><c/></b><d/></a>` with nodes 0 to 3, closing b moves 2 into the pool and leaves 1
    // pending. Closing a then moves 1 and 3. The pool ends as 2, 1, 3, and a's children are the
    // two entries from position 1.
    r.child_first = static_cast<uint32_t>(tree_.child_pool.size());
    r.child_count = static_cast<uint32_t>(pending_.size() - closing.pending);
    tree_.child_pool.insert(tree_.child_pool.end(), pending_.begin() + static_cast<std::ptrdiff_t>(closing.pending),
                            pending_.end());
    pending_.resize(closing.pending);
    scope_.resize(scope_.size() - closing.declarations);
    // Comes last, because `closing` refers to the entry removed here.
    open_.pop_back();
    return i + 1;
  }

  Tree tree_;
  std::vector<Range> ranges_;      // per node until the views are set
  std::vector<uint32_t> pending_;  // children of the open elements, innermost last
  std::vector<Open> open_;
  // Prefix and namespace of the declarations in force, innermost last.
  std::vector<std::pair<std::string_view, std::string_view>> scope_;
};

// The offset just past the start tag's '>' within `element`, and whether it closes itself.
std::pair<std::size_t, bool> start_tag_end(std::string_view element) {
  // A '>' is legal inside a quoted value, so quotes are tracked: in `<a b="x>y">` the tag ends at
  // offset 11, not at the inner mark.
  char quote = 0;
  for (std::size_t i = 0; i < element.size(); ++i) {
    char c = element[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return {i + 1, i > 0 && element[i - 1] == '/'};
    }
  }
  return {element.size(), false};
}

std::string escaped(std::string_view text) {
  std::string out;
  escape_xml(out, text);
  return out;
}

}  // namespace

// The result refers to `text` and does not copy it, so a temporary string must not be passed.
Result<Tree> parse(std::string_view text) { return Parser(text).run(); }

// Finds the first direct child with this local name in the parent's own namespace. A parent
// without a namespace has no match.
const Node* child(const Tree& tree, const Node& parent, std::string_view local) {
  if (!parent.has_ns) return nullptr;
  for (uint32_t i : parent.children) {
    const Node& n = tree.at(i);
    if (n.kind == Node::Kind::Element && n.has_ns && n.ns == parent.ns && n.local == local) return &n;
  }
  return nullptr;
}

// Matches the local name and ignores the namespace. A caller that must tell prefixed attributes
// apart has to compare `ns` itself.
const Attribute* attribute(const Node& element, std::string_view local) {
  for (const auto& a : element.attributes)
    if (!a.declaration && a.local == local) return &a;
  return nullptr;
}

// Gives the offsets, within the whole text, of what lies between the start and end tags.
// `<a>xy</a>` at offset 10 gives 13 and 15. A self-closing element gives nothing, whereas
// `<a></a>` gives an empty range.
std::optional<std::pair<std::size_t, std::size_t>> content_range(std::string_view text, std::size_t start,
                                                                 std::size_t end) {
  std::string_view element = text.substr(start, end - start);
  auto [open_end, empty] = start_tag_end(element);
  if (empty) return std::nullopt;
  // The element's range ends with its own end tag, so the last "</" belongs to it and not to a
  // child.
  auto close = element.rfind("</");
  if (close == std::string_view::npos || close < open_end) close = open_end;
  return std::pair{start + open_end, start + close};
}

// Returns the element with new content and its start tag unchanged. A self-closing element is
// opened up, since it has no place to hold content.
std::string replace_inner(std::string_view element, std::string_view content) {
  auto [open_end, empty] = start_tag_end(element);
  std::string out;
  if (empty) {
    // For `<sheets/>` the tag ends at 9 and the slash is at 7. The part before the slash is kept,
    // and the name, from 1 up to 7, is repeated in the new end tag.
    std::size_t slash = open_end - 2;
    std::size_t name_end = 1;
    while (name_end < slash && !(space(element[name_end]) || element[name_end] == '\f')) ++name_end;
    out.append(element.substr(0, slash));
    out += '>';
    out += content;
    out += "</";
    out.append(element.substr(1, name_end - 1));
    out += '>';
    return out;
  }
  auto close = element.rfind("</");
  if (close == std::string_view::npos || close < open_end) close = open_end;
  out.append(element.substr(0, open_end));
  out += content;
  out.append(element.substr(close));
  return out;
}

// Returns only the element's own text with the attribute set, not the whole part. The stored
// offsets count from the start of the part, so the element's start is subtracted.
std::string set_attribute(std::string_view text, const Node& element, std::string_view name, std::string_view value) {
  std::string_view whole = text.substr(element.start, element.end - element.start);
  std::string written = std::string(name) + "=\"" + escaped(value) + "\"";
  std::string out(whole);
  if (const Attribute* a = attribute(element, name)) {
    out.replace(a->start - element.start, a->end - a->start, written);
    return out;
  }
  auto [open_end, empty] = start_tag_end(whole);
  // A new attribute goes in front of the closing '>' or '/>': `<calcPr/>` becomes `<calcPr
  // fullCalcOnLoad="1"/>`.
  out.insert(empty ? open_end - 2 : open_end - 1, " " + written);
  return out;
}

// Returns the complete element with `extra` behind its old content, to be used as the text of one
// edit over the element's whole range.
std::string append_children(std::string_view text, const Node& element, std::string_view extra) {
  auto range = content_range(text, element.start, element.end);
  std::string content = range ? std::string(text.substr(range->first, range->second - range->first)) : std::string();
  content += extra;
  return replace_inner(text.substr(element.start, element.end - element.start), content);
}

// An edit made from this result covers the whole element, so it cannot be combined with edits
// inside it; patch would report an overlap.
std::string replace_children(std::string_view text, const Node& element, std::string_view content) {
  return replace_inner(text.substr(element.start, element.end - element.start), content);
}

// Queues an insertion of zero length just before the end tag, which leaves room for separate edits
// on the children.
void append_at_end(std::string_view text, const Node& element, Edits& edits, std::string_view child_text) {
  if (auto range = content_range(text, element.start, element.end)) {
    edits.push_back({range->second, range->second, std::string(child_text)});
    return;
  }
  // Without an end tag the whole element has to be replaced. It has no children, so no child edit
  // can overlap.
  edits.push_back(
      {element.start, element.end, replace_inner(text.substr(element.start, element.end - element.start), child_text)});
}

void insert_child(std::string_view text, const Tree& tree, const Node& parent, Edits& edits,
                  std::string_view child_text) {
  // The elements the schema places after calcPr in a workbook.
  static constexpr std::string_view kAfter[] = {"oleSize",        "customWorkbookViews", "pivotCaches",
                                                "smartTagPr",     "smartTagTypes",       "webPublishing",
                                                "fileRecoveryPr", "webPublishObjects",   "extLst"};
  for (uint32_t i : parent.children) {
    const Node& n = tree.at(i);
    if (n.kind != Node::Kind::Element) continue;
    // The new element goes before the first of these siblings, so a workbook that ends in `extLst`
    // keeps it last. Siblings are compared by local name alone.
    if (std::find(std::begin(kAfter), std::end(kAfter), n.local) != std::end(kAfter)) {
      edits.push_back({n.start, n.start, std::string(child_text)});
      return;
    }
  }
  append_at_end(text, parent, edits, child_text);
}

// Applies edits whose offsets all refer to the original text, copying the stretches between them
// unchanged. The order in which they were queued matters only for those with the same range.
Result<std::string> patch(std::string_view text, Edits edits) {
  // At one start an insertion sorts before a replacement: ranges 5 to 5 and 5 to 8 both apply,
  // while the reverse order would count as an overlap. The stable sort keeps several insertions at
  // one place in the order they were queued.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const auto& e : edits) {
    if (e.start < cursor) return fail(texts::kOverlappingEdits);
    out.append(text.substr(cursor, e.start - cursor));
    out += e.text;
    cursor = e.end;
  }
  out.append(text.substr(cursor));
  return out;
}

// Parses a decimal number that fits 32 bits. One leading plus is accepted; blanks, a minus or an
// empty text are not.
Result<uint32_t> number(std::string_view text) {
  auto bad = [&] { return std::unexpected(format(texts::kBadNumber, text)); };
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return bad();
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
    // 4294967295 passes and 4294967296 is refused.
    if (n > 0xFFFF'FFFFull) return bad();
  }
  return static_cast<uint32_t>(n);
}

// Parses a single cell address into a row and column that both count from 1. Dollar signs are
// dropped first: "$B$12" is read as "B12" and gives row 12, column 2.
Result<Address> address(std::string_view text) {
  std::string plain;
  for (char c : text)
    if (c != '$') plain += c;
  auto bad = [&] { return std::unexpected(format(texts::kBadCellAddress, plain)); };
  std::size_t letters = 0;
  while (letters < plain.size() &&
         ((plain[letters] >= 'A' && plain[letters] <= 'Z') || (plain[letters] >= 'a' && plain[letters] <= 'z')))
    ++letters;
  if (letters < 1 || letters > 3 || letters == plain.size()) return bad();
  std::string_view digits = std::string_view(plain).substr(letters);
  // Checked here because number would accept a plus sign and let "A+1" through.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return bad();
  auto row = number(digits);
  if (!row) return bad();
  uint32_t col = 0;
  for (std::size_t i = 0; i < letters; ++i) {
    char c = plain[i];
    // Letters are digits from 1 to 26 in base 26, in either case. "AB" is 1 * 26 + 2 = 28, and
    // "XFD" reaches the last column, 16384.
    col = col * 26 + static_cast<uint32_t>((c >= 'a' ? c - 'a' : c - 'A') + 1);
  }
  if (*row < 1 || *row > 1'048'576 || col < 1 || col > 16'384) return bad();
  return Address{*row, col};
}

// Takes the same numbering from 1 that address returns. A column of 0 would wrap round in the
// subtraction, so callers must not pass it.
std::string cell_address(uint32_t row, uint32_t col) { return column_name(col - 1) + std::to_string(row); }

}  // namespace tovira_app_server::office::workbook
