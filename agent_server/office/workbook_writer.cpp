// The workbook writer: finds the workbook part through the package relationships, resolves
// each requested sheet to its worksheet part or adds one, lets the sheet writer rewrite it,
// adds the bold header style when asked, drops the calculation chain and marks the
// workbook for recalculation on open. Changed parts are spliced; untouched entries keep
// their stored bytes. A new workbook starts from small built-in parts as if read from an
// empty package.
#include <set>

#include "agent_server/attachments/office.hpp"
#include "agent_server/attachments/package.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"
#include "agent_server/office/workbook.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::office::workbook {

namespace doc = tovira_app_server::attachments::document;
namespace ptext = tovira::platform::text;

namespace {

constexpr std::string_view kPackageRels = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kContentTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kSheetTransitional = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kSheetStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::string_view kRelsTransitional = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr std::string_view kStem = "application/vnd.openxmlformats-officedocument.spreadsheetml";

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

std::string escaped(std::string_view text) {
  std::string out;
  escape_xml(out, text);
  return out;
}

Msg<std::string> part(const doc::Zip& zip, const std::string& name) {
  auto bytes = zip.read(std::string_view(name));
  if (!bytes) return std::unexpected(bytes.error());
  if (!ptext::valid_utf8(*bytes)) return std::unexpected(format(texts::kPartNotUtf8, name));
  return bytes;
}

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

Msg<std::string> target(std::string_view base, const Node& rel) {
  const Attribute* t = attribute(rel, "Target");
  if (!t) return fail(texts::kRelationWithoutTarget);
  auto resolved = doc::resolve_office_target(base, t->value);
  if (!resolved) return fail(texts::kBadRelationTarget);
  std::string name = *resolved;
  name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
  if (name.empty() || name.find_first_of("#%?") != std::string::npos) return fail(texts::kBadRelationTarget);
  return name;
}

std::string reserve_path(std::set<std::string>& used, std::string_view dir, std::string_view stem, uint32_t& counter) {
  for (;;) {
    std::string file = format("{}{}.xml", stem, counter);
    std::string name = dir.empty() ? file : std::string(dir) + "/" + file;
    ++counter;
    if (used.insert(name).second) return name;
  }
}

std::string link_part(std::string& rels, std::string& overrides, std::string_view rels_ns, std::string_view kind,
                      std::size_t dir_length, const std::string& name) {
  std::string id = "rId" + tovira::platform::crypto::uuid_v4_simple();
  std::string relative = dir_length == 0 ? name : name.substr(dir_length + 1);
  rels += format(R"(<Relationship xmlns="{}" Id="{}" Type="{}/{}" Target="{}"/>)", kPackageRels, id, rels_ns, kind,
                 escaped(relative));
  overrides += format(R"(<Override xmlns="{}" PartName="/{}" ContentType="{}.{}+xml"/>)", kContentTypes, escaped(name),
                      kStem, kind);
  return id;
}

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
    if (n.kind == Node::Kind::Text && ptext::trim(tree.source(n)).empty()) continue;
    if (n.kind != Node::Kind::Element || !n.has_ns || n.ns != ns || !n.children.empty()) return false;
    auto attrs = plain_attributes(n);
    if (attrs.size() > 1 || (attrs.size() == 1 && !attrs.contains("val"))) return false;
    seen.emplace_back(n.local, attrs.empty() ? std::string_view() : attrs.begin()->second);
  }
  using P = std::pair<std::string_view, std::string_view>;
  return seen == std::vector<P>{{"b", ""}, {"sz", "11"}, {"name", "Calibri"}};
}

struct Bold {
  std::string text;
  uint64_t index;
};

Msg<Bold> bold_style(std::string_view text, std::string_view ns) {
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
  bool linked = child(tree, root, "cellStyleXfs") != nullptr;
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
      if (have.size() != want.size() || !xf_list[x]->children.empty()) continue;
      bool same = true;
      for (const auto& [k, v] : want) {
        auto it = have.find(k);
        same = same && it != have.end() && it->second == v;
      }
      if (same) return Bold{std::string(text), x};
    }
  }
  std::size_t f = font_list.size(), x = xf_list.size();
  std::string font = format(R"(<font xmlns="{}"><b/><sz val="11"/><name val="Calibri"/></font>)", ns);
  std::string xf = format(R"(<xf xmlns="{}" numFmtId="0" fontId="{}" fillId="0" borderId="0"{} applyFont="1"/>)", ns, f,
                          linked ? R"( xfId="0")" : "");
  Edits edits;
  for (auto [element, count, extra] : {std::tuple{fonts, f + 1, &font}, std::tuple{xfs, x + 1, &xf}}) {
    auto range = content_range(text, element->start, element->end);
    std::string content = range ? std::string(text.substr(range->first, range->second - range->first)) : "";
    std::string counted = set_attribute(text, *element, "count", std::to_string(count));
    edits.push_back({element->start, element->end, replace_inner(counted, content + *extra)});
  }
  auto patched = patch(text, std::move(edits));
  if (!patched) return std::unexpected(patched.error());
  return Bold{std::move(*patched), x};
}

}  // namespace

Msg<std::string> Workbook::render(const std::optional<std::string>& existing) const {
  std::optional<doc::Zip> zip;
  std::string package_rels;
  if (existing) {
    auto opened = doc::checked_zip(*existing);
    if (!opened) return std::unexpected(opened.error());
    zip.emplace(std::move(*opened));
    auto text = part(*zip, "_rels/.rels");
    if (!text) return std::unexpected(text.error());
    package_rels = std::move(*text);
  } else {
    package_rels = std::string(kXmlDeclaration) +
                   format(R"(<Relationships xmlns="{}"><Relationship Id="rId1" Type="{}/officeDocument" )"
                          R"(Target="xl/workbook.xml"/></Relationships>)",
                          kPackageRels, kRelsTransitional);
  }
  auto package_tree = workbook::parse(package_rels);
  if (!package_tree) return std::unexpected(package_tree.error());
  const Node* main = nullptr;
  for (uint32_t i : package_tree->root_node().children)
    if (relation_kind(package_tree->at(i), "officeDocument")) {
      main = &package_tree->at(i);
      break;
    }
  if (!main) return fail(texts::kNoWorkbookPart);
  auto book_name = target("", *main);
  if (!book_name) return std::unexpected(book_name.error());
  auto slash = book_name->rfind('/');
  std::string dir = slash == std::string::npos ? "" : book_name->substr(0, slash);
  std::string file = slash == std::string::npos ? *book_name : book_name->substr(slash + 1);
  std::string rels_name = dir.empty() ? "_rels/" + file + ".rels" : dir + "/_rels/" + file + ".rels";

  std::string book, rels, types;
  if (zip) {
    for (auto [name, out] : {std::pair{static_cast<const std::string*>(&*book_name), &book},
                             std::pair{static_cast<const std::string*>(&rels_name), &rels},
                             std::pair{static_cast<const std::string*>(nullptr), &types}}) {
      auto text = part(*zip, name ? *name : std::string("[Content_Types].xml"));
      if (!text) return std::unexpected(text.error());
      *out = std::move(*text);
    }
  } else {
    std::string main_type = ptext::ascii_lower(path).ends_with(".xlsm")
                                ? std::string("application/vnd.ms-excel.sheet.macroEnabled.main+xml")
                                : std::string(kStem) + ".sheet.main+xml";
    book = std::string(kXmlDeclaration) +
           format(R"(<workbook xmlns="{}" xmlns:r="{}"><sheets/></workbook>)", kSheetTransitional, kRelsTransitional);
    rels = std::string(kXmlDeclaration) + format(R"(<Relationships xmlns="{}"/>)", kPackageRels);
    types = std::string(kXmlDeclaration) +
            format(R"(<Types xmlns="{}"><Default Extension="rels" )"
                   R"(ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                   R"(<Default Extension="xml" ContentType="application/xml"/>)"
                   R"(<Override PartName="/{}" ContentType="{}"/></Types>)",
                   kContentTypes, escaped(*book_name), main_type);
  }
  auto book_tree = workbook::parse(book);
  if (!book_tree) return std::unexpected(book_tree.error());
  const Node& book_root = book_tree->root_node();
  std::string_view ns, rels_ns;
  if (book_root.has_ns && book_root.ns == kSheetTransitional) {
    ns = kSheetTransitional;
    rels_ns = kRelsTransitional;
  } else if (book_root.has_ns && book_root.ns == kSheetStrict) {
    ns = kSheetStrict;
    rels_ns = kRelsStrict;
  } else {
    return fail(texts::kBadWorkbookNamespace);
  }
  auto rels_tree = workbook::parse(rels);
  if (!rels_tree) return std::unexpected(rels_tree.error());
  auto types_tree = workbook::parse(types);
  if (!types_tree) return std::unexpected(types_tree.error());
  const Node& rels_root = rels_tree->root_node();
  const Node& types_root = types_tree->root_node();

  const Node* sheet_list = child(*book_tree, book_root, "sheets");
  if (!sheet_list) return fail(texts::kNoSheetList);
  std::map<std::string, const Node*> existing_sheets;
  uint32_t highest = 0;
  for (const Node* s : elements(*book_tree, *sheet_list, ns, "sheet")) {
    const Attribute* name = attribute(*s, "name");
    if (!name) return fail(texts::kSheetWithoutName);
    const Attribute* id = attribute(*s, "sheetId");
    if (!id) return fail(texts::kSheetWithoutId);
    auto n = number(id->value);
    if (!n) return std::unexpected(n.error());
    highest = std::max(highest, *n);
    if (!existing_sheets.emplace(ptext::to_lower(name->value), s).second) return fail(texts::kDuplicateExistingSheet);
  }
  std::set<std::string> used;
  if (zip)
    for (uint64_t i = 0; i < zip->size(); ++i) {
      auto name = zip->name(i);
      if (!name) return std::unexpected(name.error());
      if (!used.insert(*name).second) return fail(texts::kDuplicateEntry);
    }
  uint32_t counter = 1;
  std::string sheet_buffer, rel_buffer, override_buffer;
  Edits book_edits, rels_edits, types_edits;
  std::map<std::string, std::string> parts;
  std::set<std::string> removed;

  std::optional<uint64_t> header;
  if (header_bold) {
    const Node* styles = nullptr;
    for (uint32_t i : rels_root.children)
      if (relation_kind(rels_tree->at(i), "styles")) {
        styles = &rels_tree->at(i);
        break;
      }
    std::string name, text;
    if (styles) {
      auto found = target(dir, *styles);
      if (!found) return std::unexpected(found.error());
      name = *found;
      auto read = zip ? part(*zip, name) : Msg<std::string>(std::unexpected(std::string(texts::kNoStylesPart)));
      if (!read) return std::unexpected(read.error());
      text = std::move(*read);
    } else {
      // openpyxl, among other readers, looks for the style sheet only under its usual name.
      std::string usual = dir.empty() ? "styles.xml" : dir + "/styles.xml";
      name = used.insert(usual).second ? usual : reserve_path(used, dir, "styles", counter);
      link_part(rel_buffer, override_buffer, rels_ns, "styles", dir.size(), name);
      text = builtin_styles(ns);
    }
    auto bold = bold_style(text, ns);
    if (!bold) return std::unexpected(bold.error());
    header = bold->index;
    parts[name] = std::move(bold->text);
  }

  for (const Sheet& s : sheets) {
    std::string name, text;
    if (auto found = existing_sheets.find(ptext::to_lower(s.name)); found != existing_sheets.end()) {
      const Attribute* rid = nullptr;
      for (const auto& a : found->second->attributes)
        if (!a.declaration && a.ns == rels_ns && a.local == "id") {
          rid = &a;
          break;
        }
      if (!rid) return fail(texts::kSheetWithoutRelation);
      const Node* rel = nullptr;
      for (uint32_t i : rels_root.children) {
        const Node& r = rels_tree->at(i);
        const Attribute* id = relation_kind(r, "worksheet") ? attribute(r, "Id") : nullptr;
        if (id && id->value == rid->value) {
          rel = &r;
          break;
        }
      }
      if (!rel) return fail(texts::kNoSheetRelation);
      auto resolved = target(dir, *rel);
      if (!resolved) return std::unexpected(resolved.error());
      name = std::move(*resolved);
      auto read = part(*zip, name);
      if (!read) return std::unexpected(read.error());
      text = std::move(*read);
    } else {
      if (highest == UINT32_MAX) return fail(texts::kSheetIdOutOfRange);
      ++highest;
      name = reserve_path(used, dir, "worksheets/sheet", counter);
      std::string id = link_part(rel_buffer, override_buffer, rels_ns, "worksheet", dir.size(), name);
      sheet_buffer += format(R"(<sheet xmlns="{}" xmlns:r="{}" name="{}" sheetId="{}" r:id="{}"/>)", ns, rels_ns,
                             escaped(s.name), highest, id);
      text = std::string(kXmlDeclaration) + format(R"(<worksheet xmlns="{}"><sheetData/></worksheet>)", ns);
    }
    auto written = sheet::render(text, ns, s, header, auto_width.value_or(true));
    if (!written) return std::unexpected(written.error());
    if (!parts.emplace(name, std::move(*written)).second) return fail(texts::kSharedPart);
  }

  if (!sheet_buffer.empty())
    book_edits.push_back({sheet_list->start, sheet_list->end, append_children(book, *sheet_list, sheet_buffer)});
  // The calculation chain would name cells the write may have changed: it goes, and the
  // workbook recalculates on open instead.
  for (uint32_t i : rels_root.children) {
    const Node& r = rels_tree->at(i);
    if (!relation_kind(r, "calcChain")) continue;
    auto name = target(dir, r);
    if (!name) return std::unexpected(name.error());
    std::string part_name = "/" + *name;
    for (uint32_t k : types_root.children) {
      const Node& o = types_tree->at(k);
      const Attribute* named = o.kind == Node::Kind::Element ? attribute(o, "PartName") : nullptr;
      if (named && named->value == part_name) {
        types_edits.push_back({o.start, o.end, ""});
        break;
      }
    }
    removed.insert(*name);
    rels_edits.push_back({r.start, r.end, ""});
  }
  if (const Node* calc = child(*book_tree, book_root, "calcPr"))
    book_edits.push_back({calc->start, calc->end, set_attribute(book, *calc, "fullCalcOnLoad", "1")});
  else
    insert_child(book, *book_tree, book_root, book_edits, format(R"(<calcPr xmlns="{}" fullCalcOnLoad="1"/>)", ns));
  if (!rel_buffer.empty()) append_at_end(rels, rels_root, rels_edits, rel_buffer);
  if (!override_buffer.empty()) append_at_end(types, types_root, types_edits, override_buffer);

  for (auto [name, text, edits] : {std::tuple{static_cast<const std::string*>(&*book_name), &book, &book_edits},
                                   std::tuple{static_cast<const std::string*>(&rels_name), &rels, &rels_edits},
                                   std::tuple{static_cast<const std::string*>(nullptr), &types, &types_edits}}) {
    bool changed = !edits->empty();
    auto patched = patch(*text, std::move(*edits));
    if (!patched) return std::unexpected(patched.error());
    // A part the write leaves as it was keeps its stored bytes.
    if (zip && !changed) continue;
    parts[name ? *name : std::string("[Content_Types].xml")] = std::move(*patched);
  }
  if (!zip) {
    parts["_rels/.rels"] = package_rels;
    return new_package(Parts(parts.begin(), parts.end()));
  }
  return patch_package(*existing, Parts(parts.begin(), parts.end()),
                       std::vector<std::string>(removed.begin(), removed.end()));
}

}  // namespace tovira_app_server::office::workbook
