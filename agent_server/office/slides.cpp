// Slides read as structure: the shape tree walked in document order, placeholders told
// apart by type (a title heads the section, dates, footers and slide numbers say nothing),
// paragraphs bulleted and indented as they show, tables as Markdown tables. A slide part
// the tree reader refuses is still read, as plain text.
#include "agent_server/office/slides.hpp"

#include <algorithm>

#include "agent_server/attachments/office.hpp"
#include "agent_server/attachments/package.hpp"
#include "agent_server/attachments/xml.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"
#include "platform/text/text.hpp"

using tovira::platform::Result;

namespace tovira_app_server::office {

namespace doc = tovira_app_server::attachments::document;
namespace xml = tovira_app_server::attachments::xml;
namespace ptext = tovira::platform::text;

namespace presentation_markup {

std::optional<Node> parse_tree(std::string_view part, std::size_t max_nodes) {
  // No result means the caller should fall back to plain text, so bad UTF-8, reader errors, a
  // doctype, too many nodes and unbalanced tags all end the same way.
  if (!ptext::valid_utf8(part)) return std::nullopt;
  xml::Reader r(part);
  std::optional<Node> root;
  // The chain of open elements from the root down to the current one, as pointers into the tree.
  std::vector<Node*> open;
  std::size_t nodes = 0;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::nullopt;
    if (*ev == xml::Event::Done) break;
    if (*ev == xml::Event::Doctype) return std::nullopt;
    if (*ev == xml::Event::Start || *ev == xml::Event::Empty) {
      // Text events count towards the same limit further down, so many small pieces of text use it
      // up too.
      if (++nodes > max_nodes) return std::nullopt;
      Node n;
      n.name = std::string(r.local_name());
      if (n.name == "ph") n.type = r.attribute("type");
      if (n.name == "pPr") n.lvl = r.attribute("lvl");
      // The show attribute is read from the root element alone, where structured looks for it.
      if (open.empty() && !root) n.show = r.attribute("show");
      Node* placed;
      if (open.empty()) {
        if (root) return std::nullopt;
        root = std::move(n);
        placed = &*root;
      } else {
        // This may move the earlier siblings in memory, which does no harm: they are closed, and
        // open holds just the ancestors, whose own vectors are not growing.
        open.back()->children.push_back(std::move(n));
        placed = &open.back()->children.back();
      }
      // An empty element is never opened, because no end event will come to close it.
      if (*ev == xml::Event::Start) open.push_back(placed);
    } else if (*ev == xml::Event::End) {
      if (open.empty()) return std::nullopt;
      open.pop_back();
    } else if (*ev == xml::Event::Text) {
      if (++nodes > max_nodes) return std::nullopt;
      // Only text elements' text is ever read; the white space between elements is dropped.
      if (!open.empty() && open.back()->name == "t") open.back()->text += r.text();
    }
  }
  // Elements still open at the end mean a cut-off part, which is refused like any other broken
  // one.
  if (!root || !open.empty()) return std::nullopt;
  return root;
}

// Looks at direct children and returns the first match. The pointer is good as long as the node is
// neither changed nor destroyed.
const Node* child(const Node& node, std::string_view name) {
  for (const auto& c : node.children)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

// An unsigned decimal with an optional "+", capped at 8; anything else is level 0.
int level_of(const std::optional<std::string>& lvl) {
  if (!lvl) return 0;
  std::string_view s = *lvl;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Capping at each step keeps a long number from overflowing: "12" goes from 1 to min(12, 8) =
    // 8. The loop still runs on, so "9x" ends as level 0.
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), 8);
  }
  return static_cast<int>(n);
}

}  // namespace

// Joins the runs and fields of each paragraph and skips paragraphs that are blank after trimming.
// bullet stays unset when the paragraph has no marker of its own, which leaves the choice to
// shape_text.
std::vector<Paragraph> paragraphs(const Node& body) {
  std::vector<Paragraph> out;
  for (const auto& p : body.children) {
    if (p.name != "p") continue;
    std::string text;
    for (const auto& c : p.children) {
      if (c.name == "br") {
        text += '\n';
      } else if (c.name == "r" || c.name == "fld") {
        if (const Node* t = child(c, "t")) text += t->text;
      }
    }
    Paragraph para;
    para.text = std::string(ptext::trim(text));
    if (para.text.empty()) continue;
    if (const Node* props = child(p, "pPr")) {
      para.level = level_of(props->lvl);
      // The first bullet element found decides; other properties are passed over.
      for (const auto& c : props->children) {
        if (c.name == "buAutoNum" || c.name == "buChar" || c.name == "buBlip") {
          para.bullet = true;
          break;
        }
        if (c.name == "buNone") {
          para.bullet = false;
          break;
        }
      }
    }
    out.push_back(std::move(para));
  }
  return out;
}

Result<void> append_table(const Node& table, std::string& body) {
  std::vector<std::vector<std::string>> rows;
  std::size_t width = 0;
  for (const auto& tr : table.children) {
    if (tr.name != "tr") continue;
    auto& row = rows.emplace_back();
    for (const auto& tc : tr.children) {
      if (tc.name != "tc") continue;
      std::string text;
      // Paragraphs in a cell are joined by spaces, and table_cell turns the line breaks left
      // inside them into spaces too.
      if (const Node* tx = child(tc, "txBody"))
        for (const auto& p : paragraphs(*tx)) text += (text.empty() ? "" : " ") + p.text;
      row.push_back(table_cell(text));
    }
    width = std::max(width, row.size());
  }
  // Nothing to write, and the size check below divides by width.
  if (rows.empty() || width == 0) return {};
  // Short rows are padded, so the bound counts the cells written, not those stored.
  if (rows.size() >= 2'796'203 / width + (2'796'203 % width ? 1 : 0))
    return std::unexpected(texts::kSlideTableTooLarge);
  // The blank line parts the table from the text before it, as Markdown needs. It is added after
  // the size check, so a refused table leaves body untouched.
  body += "\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Pads a short row with empty cells, so that each row has as many columns as the separator
    // line.
    rows[i].resize(width);
    body += "| ";
    for (std::size_t c = 0; c < width; ++c) body += (c ? " | " : "") + rows[i][c];
    body += " |\n";
    if (i == 0) {
      body += "|";
      for (std::size_t c = 0; c < width; ++c) body += " --- |";
      body += "\n";
    }
  }
  body += "\n";
  return {};
}

}  // namespace presentation_markup

namespace {

namespace pm = presentation_markup;

constexpr std::size_t kPageBytes = 61'440;
// Beyond this the tree is given up and the slide is read as plain text, whereas passing
// kMaxSlideBody fails the whole read.
constexpr std::size_t kMaxNodes = 500'000;
constexpr std::size_t kMaxSlideBody = 8'388'608;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

// Unset and 0 differ here: read_presentation pages the first slide whenever an offset is given,
// even 0.
std::optional<uint64_t> offset_of(const Json& request) {
  const Json* v = tovira::platform::json::get(request, "offset");
  if (!v || !v->is_number_integer() || (!v->is_number_unsigned() && v->get<int64_t>() < 0)) return std::nullopt;
  return v->get<uint64_t>();
}

// An unsigned decimal with an optional leading "+", failing with the integer parser's words.
Result<uint64_t> slide_number(std::string_view s) {
  s = ptext::trim(s);
  if (s.empty()) return fail(texts::kNumberEmpty);
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fail(texts::kNumberInvalid);
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(texts::kNumberInvalid);
    auto d = static_cast<uint64_t>(c - '0');
    // Only noted, not returned, so that a wrong character later in the text is still reported as
    // invalid rather than too large. After this n may have wrapped, but it is no longer used.
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    n = n * 10 + d;
  }
  if (overflow) return fail(texts::kNumberTooLarge);
  return n;
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The text of a shape: a title placeholder fills the empty title, every other shape
// writes its paragraphs, bulleted where the paragraph or the placeholder says so.
void shape_text(const pm::Node& sp, std::string& title, std::string& body) {
  // The placeholder mark sits at nvSpPr, nvPr, ph; a shape without it is an ordinary text box.
  const pm::Node* ph = nullptr;
  if (const pm::Node* nv = pm::child(sp, "nvSpPr"))
    if (const pm::Node* pr = pm::child(*nv, "nvPr")) ph = pm::child(*pr, "ph");
  // A placeholder without a type gets an empty one, which is neither skipped nor a title, so its
  // paragraphs are bulleted by default.
  std::string type = ph ? ph->type.value_or("") : "";
  if (ph && is_one_of(type, {"dt", "ftr", "hdr", "sldNum", "sldImg"})) return;
  const pm::Node* tx = pm::child(sp, "txBody");
  if (!tx) return;
  auto paras = pm::paragraphs(*tx);
  if (paras.empty()) return;
  // Just the first title with text heads the section. A second one falls through and goes into the
  // body, without default bullets.
  if (title.empty() && ph && (type == "title" || type == "ctrTitle")) {
    for (const auto& p : paras) title += (title.empty() ? "" : " ") + p.text;
    return;
  }
  bool placeholder_bullets = ph && !is_one_of(type, {"title", "ctrTitle", "subTitle"});
  for (const auto& p : paras) {
    // The paragraph's own setting comes first, the placeholder's default second. Level 2 gives
    // four spaces before the dash; without a bullet the level is not shown.
    if (p.bullet.value_or(placeholder_bullets)) {
      for (int i = 0; i < p.level; ++i) body += "  ";
      body += "- ";
    }
    body += p.text;
    body += "\n";
  }
}

// The section of a slide read as a tree; none when the tree has no shape tree.
std::optional<Result<std::string>> structured(const pm::Node& root, uint64_t n) {
  const pm::Node* csld = pm::child(root, "cSld");
  const pm::Node* tree = csld ? pm::child(*csld, "spTree") : nullptr;
  if (!tree) return std::nullopt;
  std::string title, body;
  // Depth first in document order: a group's children are visited before its next sibling.
  std::vector<std::pair<const std::vector<pm::Node>*, std::size_t>> stack{{&tree->children, 0}};
  while (!stack.empty()) {
    auto& [list, at] = stack.back();
    if (at >= list->size()) {
      stack.pop_back();
      continue;
    }
    // The position moves on before anything is pushed, because emplace_back may move the stack's
    // entries and leave list and at dangling. e points into the tree and stays valid.
    const pm::Node& e = (*list)[at++];
    if (e.name == "sp") {
      shape_text(e, title, body);
    } else if (e.name == "grpSp") {
      stack.emplace_back(&e.children, 0);
    } else if (e.name == "AlternateContent") {
      // One branch is read, Fallback just when there is no Choice, since both describe the same
      // content and would show it twice.
      const pm::Node* branch = pm::child(e, "Choice");
      if (!branch) branch = pm::child(e, "Fallback");
      if (branch) stack.emplace_back(&branch->children, 0);
    } else if (e.name == "graphicFrame") {
      // Frames that hold something other than a table add nothing to the section.
      const pm::Node* g = pm::child(e, "graphic");
      const pm::Node* data = g ? pm::child(*g, "graphicData") : nullptr;
      const pm::Node* table = data ? pm::child(*data, "tbl") : nullptr;
      if (table)
        if (auto ok = pm::append_table(*table, body); !ok) return std::unexpected(ok.error());
    }
    // Checked after each element, so the growth between two checks is that of a single shape or
    // table.
    if (body.size() + title.size() > kMaxSlideBody) return fail(texts::kSlideBodyTooLong);
  }
  std::string section = format("## Slide {}", n);
  if (!title.empty()) {
    // The heading has to stay on one line, so line breaks inside the title become spaces.
    std::replace(title.begin(), title.end(), '\n', ' ');
    section += ": " + title;
  }
  if (root.show && (*root.show == "false" || *root.show == "0")) section += " (hidden)";
  section += "\n\n";
  section += ptext::trim_end(body);
  return section;
}

Result<std::string> section_of(const doc::Zip& zip, const std::string& part, uint64_t n) {
  auto bytes = zip.read(std::string_view(part));
  if (!bytes) return std::unexpected(bytes.error());
  std::optional<Result<std::string>> read;
  // read stays empty both when the tree is refused and when it has no shape tree; each case leads
  // to the plain text below.
  if (auto root = pm::parse_tree(*bytes, kMaxNodes)) read = structured(*root, n);
  std::string section;
  if (read) {
    if (!*read) return std::unexpected(read->error());
    section = std::move(**read);
  } else {
    auto plain = doc::extract_xml(*bytes, doc::XmlKind::Slide);
    if (!plain) return std::unexpected(plain.error());
    section = format("## Slide {}\n\n{}", n, ptext::trim(*plain));
  }
  // A slide with blank notes gets no notes heading, but a failure to read the notes fails the
  // section.
  auto notes = doc::speaker_notes(zip, part);
  if (!notes) return std::unexpected(notes.error());
  if (!ptext::trim(*notes).empty()) section += "\n\n### Speaker notes\n\n" + std::string(ptext::trim(*notes));
  // Part of the section's size, so the page limit in read_presentation counts the gap between
  // slides as well.
  section += "\n\n";
  return section;
}

}  // namespace

Result<Json> read_presentation(std::string_view bytes, const Json& request) {
  auto zip = doc::checked_zip(bytes);
  if (!zip) return std::unexpected(zip.error());
  auto order = doc::slide_order(*zip);
  if (!order) return std::unexpected(order.error());
  if (order->empty()) return fail(texts::kNoSlides);
  // Slide numbers start at 1 and both ends are included; without a selection the range is the
  // whole deck.
  uint64_t total = order->size(), first = 1, last = total;
  std::string sel;
  if (const Json* v = tovira::platform::json::get(request, "slides"); v && v->is_string())
    sel = std::string(ptext::trim(v->get<std::string>()));
  if (!sel.empty()) {
    auto dash = sel.find('-');
    // Without a dash both ends are read from the same text, so "3" means 3 to 3. "2-" fails with
    // the message for an empty number.
    auto a = slide_number(dash == std::string::npos ? sel : sel.substr(0, dash));
    if (!a) return std::unexpected(a.error());
    auto b = slide_number(dash == std::string::npos ? sel : sel.substr(dash + 1));
    if (!b) return std::unexpected(b.error());
    // Zero is refused here, before the index i - 1 below could wrap around.
    if (*a == 0 || *a > *b || *b > total) return std::unexpected(format(texts::kBadSlides, total));
    first = *a;
    last = *b;
  }
  auto requested = offset_of(request);
  std::string text;
  Json out = Json::object();
  for (uint64_t i = first; i <= last; ++i) {
    auto section = section_of(*zip, (*order)[i - 1], i);
    if (!section) return std::unexpected(section.error());
    // The offset counts characters within the first selected slide. That slide is returned alone
    // when an offset is given or when it is larger than a page.
    if (i == first && (requested || section->size() > kPageBytes)) {
      auto page = character_page(*section, requested.value_or(0));
      if (!page) return page;
      bool more = (*page)["truncated"].get<bool>();
      out["text"] = (*page)["text"];
      out["truncated"] = more || i < last;
      if (more) out["nextOffset"] = (*page)["nextOffset"];
      out["totalSlides"] = total;
      // With more of this slide to come, the next range starts at the same slide and nextOffset
      // goes with it, so the caller has to send both back. Otherwise it starts at the following
      // slide.
      if (more)
        out["nextSlides"] = format("{}-{}", i, last);
      else if (i < last)
        out["nextSlides"] = format("{}-{}", i + 1, last);
      return out;
    }
    // A slide that does not fit is left whole for the next call: if slide 4 of 1 to 10 overflows,
    // nextSlides is "4-10". text is not empty here, since the first slide either fitted or was
    // returned above.
    if (text.size() + section->size() > kPageBytes) {
      out["text"] = text;
      out["truncated"] = true;
      out["totalSlides"] = total;
      out["nextSlides"] = format("{}-{}", i, last);
      return out;
    }
    text += *section;
  }
  out["text"] = text;
  out["truncated"] = false;
  out["totalSlides"] = total;
  return out;
}

}  // namespace tovira_app_server::office
