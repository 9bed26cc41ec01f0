// The workbook writer: finds the workbook part through the package relationships, resolves
// each requested sheet to its worksheet part or adds one, lets the sheet writer rewrite it,
// adds the bold header style when asked, drops the calculation chain and marks the
// workbook for recalculation on open. Changed parts are spliced; untouched entries keep
// their stored bytes. A new workbook starts from small built-in parts as if read from an
// empty package.
#include <set>
#include <tuple>

#include "agent_server/attachments/office.hpp"
#include "agent_server/attachments/package.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"
#include "agent_server/office/workbook.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::office::workbook {

namespace doc = tovira_app_server::attachments::document;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

// Relationship and content-type parts use one namespace each whatever the workbook's flavour. The
// sheet and relationship-type namespaces come in a Transitional and a Strict form, and read_book
// picks one pair for all markup that is added.
constexpr std::string_view kPackageRels = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kContentTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kSheetTransitional = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kSheetStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::string_view kRelsTransitional = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";
// Shared beginning of the spreadsheet content types. link_part appends a dot, the relationship
// kind and "+xml", so the kind "worksheet" ends in "spreadsheetml.worksheet+xml".
constexpr std::string_view kStem = "application/vnd.openxmlformats-officedocument.spreadsheetml";

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

std::string escaped(std::string_view text) {
  std::string out;
  escape_xml(out, text);
  return out;
}

// Reads one entry as text. The parser and the splicing work on raw bytes and assume UTF-8, so a
// part in another encoding is refused here rather than misread later.
Result<std::string> part(const doc::Zip& zip, const std::string& name) {
  auto bytes = zip.read(std::string_view(name));
  if (!bytes) return std::unexpected(bytes.error());
  if (!ptext::valid_utf8(*bytes)) return std::unexpected(format(texts::kPartNotUtf8, name));
  return bytes;
}

// Tells whether a node is an internal relationship of the given kind. The Type is split at its
// last slash, so ".../relationships/styles" gives a base and "styles". Both base forms are
// accepted, whichever one the workbook itself uses. A link marked External names nothing inside
// the package and does not count.
bool relation_kind(const Node& e, std::string_view kind) {
  if (e.kind != Node::Kind::Element || !e.has_ns || e.ns != kPackageRels || e.local != "Relationship") return false;
  const Attribute* type = attribute(e, "Type");
  if (!type) return false;
  auto slash = type->value.rfind('/');
  if (slash == std::string::npos) return false;
  std::string_view base = std::string_view(type->value).substr(0, slash);
  if ((base != kRelsTransitional && base != kRelsStrict) || std::string_view(type->value).substr(slash + 1) != kind)
    return false;
  const Attribute* mode = attribute(e, "TargetMode");
  return !mode || mode->value != "External";
}

// Turns a relationship's Target into an entry name, resolved against `base`, the directory of the
// part that owns the relationships.
Result<std::string> target(std::string_view base, const Node& rel) {
  const Attribute* t = attribute(rel, "Target");
  if (!t) return fail(texts::kRelationWithoutTarget);
  auto resolved = doc::resolve_office_target(base, t->value);
  if (!resolved) return fail(texts::kBadRelationTarget);
  std::string name = *resolved;
  // Entry names carry no leading slash, so "/xl/workbook.xml" becomes "xl/workbook.xml". A name
  // made of slashes alone is erased completely and then refused as empty.
  name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
  // Names are compared with entry names byte for byte, so a target holding a fragment, a query or
  // a percent escape is refused instead of being decoded.
  if (name.empty() || name.find_first_of("#%?") != std::string::npos) return fail(texts::kBadRelationTarget);
  return name;
}

// Finds a free part name and claims it in the same step, so later calls cannot hand it out again.
// The counter moves on after each try: with sheet1.xml taken and the counter at 1, the result is
// sheet2.xml and the counter ends at 3.
std::string reserve_path(std::set<std::string>& used, std::string_view dir, std::string_view stem, uint32_t& counter) {
  for (;;) {
    std::string file = format("{}{}.xml", stem, counter);
    std::string name = dir.empty() ? file : std::string(dir) + "/" + file;
    ++counter;
    if (used.insert(name).second) return name;
  }
}

// Gathers the two entries a new part needs, its relationship and its content type, and returns the
// relationship id. `name` must lie under the workbook's directory, whose length is `dir_length`.
std::string link_part(std::string& rels, std::string& overrides, std::string_view rels_ns, std::string_view kind,
                      std::size_t dir_length, const std::string& name) {
  // A random id spares a search through the ids already in the part. The letters in front are
  // needed because an XML id may not begin with a digit.
  std::string id = "rId" + tovira::platform::crypto::uuid_v4_simple();
  // Targets are relative to the workbook's directory: with "xl" the length is 2, and
  // "xl/worksheets/sheet2.xml" becomes "worksheets/sheet2.xml".
  std::string relative = dir_length == 0 ? name : name.substr(dir_length + 1);
  // The fragment declares its own default namespace, so it means the same in a part that binds
  // this namespace to a prefix.
  rels += format(R"(<Relationship xmlns="{}" Id="{}" Type="{}/{}" Target="{}"/>)", kPackageRels, id, rels_ns, kind,
                 escaped(relative));
  overrides += format(R"(<Override xmlns="{}" PartName="/{}" ContentType="{}.{}+xml"/>)", kContentTypes, escaped(name),
                      kStem, kind);
  return id;
}

// Builds the smallest style sheet bold_style can extend: it needs `fonts` and `cellXfs`, and finds
// one entry in each. The lists stand in the order the schema demands, and the two fills are the
// ones the format reserves.
std::string builtin_styles(std::string_view ns) {
  std::string out(kXmlDeclaration);
  out += format(R"(<styleSheet xmlns="{}">)", ns);
  for (
      std::string_view line : {
          R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)",
          R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)",
          R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)",
          R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)",
          R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)",
          R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)",
          "</styleSheet>",
      }) {
    out += "\n    ";
    out += line;
  }
  return out;
}

// Collects matching direct children in document order, so a position in the result is the index by
// which other markup refers to the entry. The pointers are good for as long as the tree lives.
std::vector<const Node*> elements(const Tree& tree, const Node& parent, std::string_view ns, std::string_view local) {
  std::vector<const Node*> out;
  for (uint32_t i : parent.children) {
    const Node& n = tree.at(i);
    if (n.kind == Node::Kind::Element && n.has_ns && n.ns == ns && n.local == local) out.push_back(&n);
  }
  return out;
}

// The element's attributes other than namespace declarations, by local name.
std::map<std::string_view, std::string_view> plain_attributes(const Node& e) {
  // The views point into the tree. If two attributes share a local name under different prefixes,
  // the first one is kept.
  std::map<std::string_view, std::string_view> out;
  for (const auto& a : e.attributes)
    if (!a.declaration) out.emplace(a.local, a.value);
  return out;
}

// A font exactly like the one a header write adds: bold, 11 points, Calibri.
bool bold_font(const Tree& tree, const Node& font, std::string_view ns) {
  if (!plain_attributes(font).empty()) return false;
  std::vector<std::pair<std::string_view, std::string_view>> seen;
  for (uint32_t i : font.children) {
    const Node& n = tree.at(i);
    // White space between the children is layout and is skipped. Other text, and a comment or
    // instruction, makes the font count as different.
    if (n.kind == Node::Kind::Text && ptext::trim(tree.source(n)).empty()) continue;
    if (n.kind != Node::Kind::Element || !n.has_ns || n.ns != ns || !n.children.empty()) return false;
    auto attrs = plain_attributes(n);
    // An element without attributes is recorded with an empty value. So `<b/>` matches while `<b
    // val="1"/>` does not, and the cost of such a miss is one more font in the list.
    if (attrs.size() > 1 || (attrs.size() == 1 && !attrs.contains("val"))) return false;
    seen.emplace_back(n.local, attrs.empty() ? std::string_view() : attrs.begin()->second);
  }
  using P = std::pair<std::string_view, std::string_view>;
  // The comparison covers order as well as content, so a font listing the same three children in
  // another order is not taken as equal.
  return seen == std::vector<P>{{"b", ""}, {"sz", "11"}, {"name", "Calibri"}};
}

// The style sheet's text after the search or the addition, and the zero-based position in
// `cellXfs` that header cells refer to.
struct Bold {
  std::string text;
  uint64_t index;
};

// Finds a cell format that uses a plain bold font, or appends such a font and a format pointing at
// it. Existing entries keep their positions, because cells refer to formats, and formats to fonts,
// by index.
Result<Bold> bold_style(std::string_view text, std::string_view ns) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Tree& tree = *parsed;
  const Node& root = tree.root_node();
  const Node* fonts = child(tree, root, "fonts");
  if (!fonts) return fail(texts::kNoFonts);
  const Node* xfs = child(tree, root, "cellXfs");
  if (!xfs) return fail(texts::kNoCellFormats);
  auto font_list = elements(tree, *fonts, ns, "font");
  auto xf_list = elements(tree, *xfs, ns, "xf");
  // `xfId` is an index into `cellStyleXfs`, so it is written and expected only when that list
  // exists.
  bool linked = child(tree, root, "cellStyleXfs") != nullptr;
  // These attributes must stay in step with the `xf` written further down. If the two drift apart,
  // a style added earlier is no longer recognised and each write appends another.
  auto expected_xf = [&](std::size_t font) {
    std::map<std::string, std::string> want{
        {"numFmtId", "0"}, {"fontId", std::to_string(font)}, {"fillId", "0"}, {"borderId", "0"}, {"applyFont", "1"}};
    if (linked) want["xfId"] = "0";
    return want;
  };
  // A bold style an earlier write added is used again rather than added once more.
  for (std::size_t f = 0; f < font_list.size(); ++f) {
    if (!bold_font(tree, *font_list[f], ns)) continue;
    auto want = expected_xf(f);
    for (std::size_t x = 0; x < xf_list.size(); ++x) {
      auto have = plain_attributes(*xf_list[x]);
      // Equal sizes here plus each wanted pair found below make the match exact. A format with
      // child elements, such as an alignment, is passed over.
      if (have.size() != want.size() || !xf_list[x]->children.empty()) continue;
      bool same = true;
      for (const auto& [k, v] : want) {
        auto it = have.find(k);
        same = same && it != have.end() && it->second == v;
      }
      if (same) return Bold{std::string(text), x};
    }
  }
  // The new entries go at the end, so their zero-based indexes equal the old counts. On the
  // built-in sheet with one font and one format, both become 1 and both `count` attributes become
  // 2.
  std::size_t f = font_list.size(), x = xf_list.size();
  std::string font = format(R"(<font xmlns="{}"><b/><sz val="11"/><name val="Calibri"/></font>)", ns);
  std::string xf = format(R"(<xf xmlns="{}" numFmtId="0" fontId="{}" fillId="0" borderId="0"{} applyFont="1"/>)", ns, f,
                          linked ? R"( xfId="0")" : "");
  Edits edits;
  for (auto [element, count, extra] : {std::tuple{fonts, f + 1, &font}, std::tuple{xfs, x + 1, &xf}}) {
    // The content is cut from the original text by original offsets, since setting `count` below
    // can change the length of the start tag. A self-closing list has no range and counts as
    // empty.
    auto range = content_range(text, element->start, element->end);
    std::string content = range ? std::string(text.substr(range->first, range->second - range->first)) : "";
    std::string counted = set_attribute(text, *element, "count", std::to_string(count));
    // Each list is replaced as a whole element, with the new entry behind its old content.
    edits.push_back({element->start, element->end, replace_inner(counted, content + *extra)});
  }
  auto patched = patch(text, std::move(edits));
  if (!patched) return std::unexpected(patched.error());
  return Bold{std::move(*patched), x};
}

// The first relationship of `kind` among the children of a relationships part.
const Node* first_relation(const Tree& tree, std::string_view kind) {
  for (uint32_t i : tree.root_node().children)
    if (relation_kind(tree.at(i), kind)) return &tree.at(i);
  return nullptr;
}

// One write of a workbook: the package read (or the built-in parts of a new one), the
// workbook part, its relationships and content types parsed, and the changed parts and
// edits gathered on them. The trees point into the texts held here, so a write is never
// moved once it has read them.
class BookWrite {
 public:
  // Only references are kept, so the request and the package bytes must outlive this object.
  BookWrite(const Workbook& request, const std::optional<std::string>& existing)
      : request_(request), existing_(existing) {}
  BookWrite(const BookWrite&) = delete;
  BookWrite& operator=(const BookWrite&) = delete;

  // Runs the steps in the one order that works: names and trees first, then the header style,
  // because the sheets need its index, then the sheets, and the edits last. It is meant for a
  // single call, since finish moves the gathered edits away.
  Result<std::string> run() {
    TRY(locate_book());
    TRY(read_book());
    TRY(index_sheets());
    if (request_.header_bold) TRY(add_header_style());
    for (const Sheet& s : request_.sheets) TRY(write_sheet(s));
    TRY(drop_calc_chain());
    return finish();
  }

 private:
  // The package relationships and the workbook part they name.
  Result<void> locate_book() {
    if (existing_) {
      zip_.emplace(TRY(doc::checked_zip(*existing_)));
      package_rels_ = TRY(part(*zip_, "_rels/.rels"));
    } else {
      // The built-in relationships go through the same lookup as stored ones, which is how a new
      // workbook gets the name "xl/workbook.xml".
      package_rels_ = std::string(kXmlDeclaration) +
                      format(R"(<Relationships xmlns="{}"><Relationship Id="rId1" Type="{}/officeDocument" )"
                             R"(Target="xl/workbook.xml"/></Relationships>)",
                             kPackageRels, kRelsTransitional);
    }
    auto package_tree = TRY(workbook::parse(package_rels_));
    const Node* main = first_relation(package_tree, "officeDocument");
    if (!main) return fail(texts::kNoWorkbookPart);
    book_name_ = TRY(target("", *main));
    // Relationships of a part sit in a "_rels" directory beside it: "xl/workbook.xml" gives the
    // directory "xl" and "xl/_rels/workbook.xml.rels", while a workbook at the package root gives
    // "_rels/workbook.xml.rels".
    auto slash = book_name_.rfind('/');
    dir_ = slash == std::string::npos ? "" : book_name_.substr(0, slash);
    std::string file = slash == std::string::npos ? book_name_ : book_name_.substr(slash + 1);
    rels_name_ = dir_.empty() ? "_rels/" + file + ".rels" : dir_ + "/_rels/" + file + ".rels";
    return {};
  }

  // The workbook part, its relationships and the content types, read or built, and parsed.
  Result<void> read_book() {
    if (zip_) {
      book_ = TRY(part(*zip_, book_name_));
      rels_ = TRY(part(*zip_, rels_name_));
      types_ = TRY(part(*zip_, kTypesName));
    } else {
      // A macro-enabled workbook has a main content type of its own, and it should agree with the
      // file extension. The extension is compared without regard to case, so ".XLSM" counts too.
      std::string main_type = ptext::ascii_lower(request_.path).ends_with(".xlsm")
                                  ? std::string("application/vnd.ms-excel.sheet.macroEnabled.main+xml")
                                  : std::string(kStem) + ".sheet.main+xml";
      book_ = std::string(kXmlDeclaration) + format(R"(<workbook xmlns="{}" xmlns:r="{}"><sheets/></workbook>)",
                                                    kSheetTransitional, kRelsTransitional);
      rels_ = std::string(kXmlDeclaration) + format(R"(<Relationships xmlns="{}"/>)", kPackageRels);
      types_ = std::string(kXmlDeclaration) +
               format(R"(<Types xmlns="{}"><Default Extension="rels" )"
                      R"(ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                      R"(<Default Extension="xml" ContentType="application/xml"/>)"
                      R"(<Override PartName="/{}" ContentType="{}"/></Types>)",
                      kContentTypes, escaped(book_name_), main_type);
    }
    // From here on the three texts must stay unchanged, because the trees hold views and byte
    // offsets into them. Changes are queued as edits and applied in finish.
    book_tree_ = TRY(workbook::parse(book_));
    const Node& root = book_tree_.root_node();
    // The root's namespace decides the flavour for the whole write. New sheets, styles and
    // relationship types follow it, so a Strict workbook gets no Transitional markup.
    if (root.has_ns && root.ns == kSheetTransitional) {
      ns_ = kSheetTransitional;
      rels_ns_ = kRelsTransitional;
    } else if (root.has_ns && root.ns == kSheetStrict) {
      ns_ = kSheetStrict;
      rels_ns_ = kRelsStrict;
    } else {
      return fail(texts::kBadWorkbookNamespace);
    }
    rels_tree_ = TRY(workbook::parse(rels_));
    types_tree_ = TRY(workbook::parse(types_));
    return {};
  }

  // The sheets the workbook lists, by case-folded name, and the package's entry names.
  Result<void> index_sheets() {
    sheet_list_ = child(book_tree_, book_tree_.root_node(), "sheets");
    if (!sheet_list_) return fail(texts::kNoSheetList);
    for (const Node* s : elements(book_tree_, *sheet_list_, ns_, "sheet")) {
      const Attribute* name = attribute(*s, "name");
      if (!name) return fail(texts::kSheetWithoutName);
      const Attribute* id = attribute(*s, "sheetId");
      if (!id) return fail(texts::kSheetWithoutId);
      // Tracks the largest `sheetId` in use, so that a new sheet can take the next one without
      // checking for a clash. With ids 1 and 7 the first new sheet gets 8.
      highest_ = std::max(highest_, TRY(number(id->value)));
      // Sheet names are unique regardless of case. Two entries such as "Data" and "data" would
      // make a request for either ambiguous, so the workbook is refused.
      if (!existing_sheets_.emplace(ptext::to_lower(name->value), s).second)
        return fail(texts::kDuplicateExistingSheet);
    }
    // Seeds the claimed names with the stored entries, so reserve_path cannot give a new part the
    // name of an existing one. A new workbook starts with no claimed names.
    if (zip_)
      for (uint64_t i = 0; i < zip_->size(); ++i)
        if (!used_.insert(TRY(zip_->name(i))).second) return fail(texts::kDuplicateEntry);
    return {};
  }

  Result<void> add_header_style() {
    // An existing style sheet is extended in place and already has its relationship and content
    // type. Only a newly built one needs link_part.
    const Node* styles = first_relation(rels_tree_, "styles");
    std::string name, text;
    if (styles) {
      name = TRY(target(dir_, *styles));
      if (!zip_) return fail(texts::kNoStylesPart);
      text = TRY(part(*zip_, name));
    } else {
      // openpyxl, among other readers, looks for the style sheet only under its usual name.
      std::string usual = dir_.empty() ? "styles.xml" : dir_ + "/styles.xml";
      // If an unrelated entry holds the usual name, a numbered one is used. No sheet has drawn on
      // the counter yet, so the first try is "styles1.xml".
      name = used_.insert(usual).second ? usual : reserve_path(used_, dir_, "styles", counter_);
      link_part(rel_buffer_, override_buffer_, rels_ns_, "styles", dir_.size(), name);
      text = builtin_styles(ns_);
    }
    auto bold = TRY(bold_style(text, ns_));
    // Each sheet rendered afterwards receives this index, which is why the style step comes before
    // them.
    header_ = bold.index;
    parts_[name] = std::move(bold.text);
    return {};
  }

  // The worksheet part an existing sheet entry names through its relationship.
  Result<std::string> sheet_part(const Node& sheet) const {
    // The attribute is matched by namespace as well as local name, whatever prefix the workbook
    // uses. The general lookup by local name would ignore the namespace.
    const Attribute* rid = nullptr;
    for (const auto& a : sheet.attributes)
      if (!a.declaration && a.ns == rels_ns_ && a.local == "id") {
        rid = &a;
        break;
      }
    if (!rid) return fail(texts::kSheetWithoutRelation);
    for (uint32_t i : rels_tree_.root_node().children) {
      const Node& r = rels_tree_.at(i);
      // Only worksheet relationships are considered, so an entry whose id leads to another kind,
      // such as a chart sheet, ends in the error below.
      const Attribute* id = relation_kind(r, "worksheet") ? attribute(r, "Id") : nullptr;
      if (id && id->value == rid->value) return target(dir_, r);
    }
    return fail(texts::kNoSheetRelation);
  }

  Result<void> write_sheet(const Sheet& s) {
    std::string name, text;
    // The map holds only sheets read from the package, and it is empty for a new workbook. A match
    // therefore implies that `zip_` is set.
    if (auto found = existing_sheets_.find(ptext::to_lower(s.name)); found != existing_sheets_.end()) {
      name = TRY(sheet_part(*found->second));
      text = TRY(part(*zip_, name));
    } else {
      // Checked before the increment, which would otherwise wrap the id round to 0.
      if (highest_ == UINT32_MAX) return fail(texts::kSheetIdOutOfRange);
      ++highest_;
      name = reserve_path(used_, dir_, "worksheets/sheet", counter_);
      std::string id = link_part(rel_buffer_, override_buffer_, rels_ns_, "worksheet", dir_.size(), name);
      // The entries wait in a buffer and are added to the sheet list together in finish, in the
      // order of the request.
      sheet_buffer_ += format(R"(<sheet xmlns="{}" xmlns:r="{}" name="{}" sheetId="{}" r:id="{}"/>)", ns_, rels_ns_,
                              escaped(s.name), highest_, id);
      text = std::string(kXmlDeclaration) + format(R"(<worksheet xmlns="{}"><sheetData/></worksheet>)", ns_);
    }
    // Stored and new sheets take the same path; a new one merely starts with an empty `sheetData`.
    // Column widths are fitted unless the request turns that off.
    auto written = TRY(sheet::render(text, ns_, s, header_, request_.auto_width.value_or(true)));
    // A part may be written once. A second request for the same sheet would be rendered from the
    // stored text and drop the first result, so it is an error. The same check catches two sheet
    // entries that share a part.
    if (!parts_.emplace(name, std::move(written)).second) return fail(texts::kSharedPart);
    return {};
  }

  // The calculation chain would name cells the write may have changed: it goes, and the
  // workbook recalculates on open instead.
  Result<void> drop_calc_chain() {
    const Node& types_root = types_tree_.root_node();
    for (uint32_t i : rels_tree_.root_node().children) {
      const Node& r = rels_tree_.at(i);
      if (!relation_kind(r, "calcChain")) continue;
      auto name = TRY(target(dir_, r));
      // Content types name parts with a leading slash, unlike entry names. A chain with no
      // Override of its own has nothing to remove there.
      std::string part_name = "/" + name;
      for (uint32_t k : types_root.children) {
        const Node& o = types_tree_.at(k);
        const Attribute* named = o.kind == Node::Kind::Element ? attribute(o, "PartName") : nullptr;
        if (named && named->value == part_name) {
          // An edit with empty text deletes the byte range of the element.
          types_edits_.push_back({o.start, o.end, ""});
          break;
        }
      }
      removed_.insert(name);
      rels_edits_.push_back({r.start, r.end, ""});
    }
    return {};
  }

  // Turns what was gathered into edits, patches the three shared parts and assembles the package.
  // The workbook part changes in every write, since the recalculation flag is set in each case.
  Result<std::string> finish() {
    const Node& book_root = book_tree_.root_node();
    if (!sheet_buffer_.empty())
      book_edits_.push_back(
          {sheet_list_->start, sheet_list_->end, append_children(book_, *sheet_list_, sheet_buffer_)});
    // An existing `calcPr` keeps its other attributes. A missing one is inserted where the schema
    // allows it.
    if (const Node* calc = child(book_tree_, book_root, "calcPr"))
      book_edits_.push_back({calc->start, calc->end, set_attribute(book_, *calc, "fullCalcOnLoad", "1")});
    else
      insert_child(book_, book_tree_, book_root, book_edits_,
                   format(R"(<calcPr xmlns="{}" fullCalcOnLoad="1"/>)", ns_));
    // Additions go in front of the root's end tag and so do not collide with the removals queued
    // for its children. Without additions or removals the part has no edits.
    if (!rel_buffer_.empty()) append_at_end(rels_, rels_tree_.root_node(), rels_edits_, rel_buffer_);
    if (!override_buffer_.empty()) append_at_end(types_, types_tree_.root_node(), types_edits_, override_buffer_);

    using Edited = std::tuple<const std::string*, std::string*, Edits*>;
    for (auto [name, text, edits] :
         {Edited{&book_name_, &book_, &book_edits_}, Edited{&rels_name_, &rels_, &rels_edits_},
          Edited{&kTypesName, &types_, &types_edits_}}) {
      // Noted before the edits are moved into patch, after which the list can no longer be asked.
      bool changed = !edits->empty();
      auto patched = TRY(patch(*text, std::move(*edits)));
      // A part the write leaves as it was keeps its stored bytes.
      if (zip_ && !changed) continue;
      parts_[*name] = std::move(patched);
    }
    if (!zip_) {
      // The package relationships are written only here; in an existing package they are read but
      // not changed.
      parts_["_rels/.rels"] = package_rels_;
      return new_package(Parts(parts_.begin(), parts_.end()));
    }
    // Passes on just the changed and the removed parts, together with the original bytes.
    return patch_package(*existing_, Parts(parts_.begin(), parts_.end()),
                         std::vector<std::string>(removed_.begin(), removed_.end()));
  }

  static inline const std::string kTypesName = "[Content_Types].xml";

  const Workbook& request_;
  const std::optional<std::string>& existing_;
  // Empty for a new workbook; the methods test it to tell the two cases apart.
  std::optional<doc::Zip> zip_;
  std::string package_rels_, book_name_, dir_, rels_name_;
  std::string book_, rels_, types_;
  Tree book_tree_, rels_tree_, types_tree_;
  std::string_view ns_, rels_ns_;
  const Node* sheet_list_ = nullptr;
  // The nodes belong to `book_tree_`, and the keys are lower-cased names.
  std::map<std::string, const Node*> existing_sheets_;
  uint32_t highest_ = 0;
  std::set<std::string> used_;
  // Shared by sheets and styles, so the numbers in new part names can have gaps.
  uint32_t counter_ = 1;
  std::string sheet_buffer_, rel_buffer_, override_buffer_;
  Edits book_edits_, rels_edits_, types_edits_;
  std::map<std::string, std::string> parts_;
  std::set<std::string> removed_;
  // Stays empty unless a bold header was asked for.
  std::optional<uint64_t> header_;
};

}  // namespace

Result<std::string> Workbook::render(const std::optional<std::string>& existing) const {
  // Returns the bytes of the complete package or an error text. Without existing bytes it builds a
  // new workbook.
  BookWrite write(*this, existing);
  return write.run();
}

}  // namespace tovira_app_server::office::workbook
