// write_pptx: the request read and checked, then a complete PresentationML package built
// from it. Nothing is read from an existing file; the new deck replaces it whole.
#include "agent_server/office/presentation.hpp"

#include "agent_server/office/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::office::presentation {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr std::size_t kMaxArguments = 1'048'576;
constexpr std::size_t kMaxSlides = 120;
constexpr std::size_t kTextLimit = 524'288;

constexpr std::string_view kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kP = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRels = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kPml = "application/vnd.openxmlformats-officedocument.presentationml";
constexpr std::string_view kThemeType = "application/vnd.openxmlformats-officedocument.theme+xml";

constexpr std::string_view kGroup =
    R"(<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>)"
    R"(<a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>)";
constexpr std::string_view kSlideImage =
    R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="幻灯片图像"/><p:cNvSpPr><a:spLocks noGrp="1" noRot="1" )"
    R"(noChangeAspect="1"/></p:cNvSpPr><p:nvPr><p:ph type="sldImg" idx="2"/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>)";

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

std::string pml(std::string_view suffix) { return std::string(kPml) + std::string(suffix); }

bool blank(std::string_view s) { return ptext::trim(s).empty(); }

// Reads a string field; a value of any other type (null included) refuses the record.
bool text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool bullets(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& b : v) {
    if (!b.is_string()) return false;
    out.push_back(b.get<std::string>());
  }
  return true;
}

bool layout(const Json& v, Layout& out) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "content" || s.empty())
    out = Layout::Content;
  else if (s == "title")
    out = Layout::Title;
  else
    return false;
  return true;
}

// A slide as an object of optional fields, or as an array of them in field order.
std::optional<Slide> slide_record(const Json& v) {
  Slide s;
  if (v.is_array()) {
    if (v.size() > 4) return std::nullopt;
    if (v.size() > 0 && !text(v[0], s.title)) return std::nullopt;
    if (v.size() > 1 && !bullets(v[1], s.bullets)) return std::nullopt;
    if (v.size() > 2 && !text(v[2], s.notes)) return std::nullopt;
    if (v.size() > 3 && !layout(v[3], s.layout)) return std::nullopt;
    return s;
  }
  if (!v.is_object()) return std::nullopt;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    bool ok = k == "title"     ? text(it.value(), s.title)
              : k == "bullets" ? bullets(it.value(), s.bullets)
              : k == "notes"   ? text(it.value(), s.notes)
              : k == "layout"  ? layout(it.value(), s.layout)
                               : false;
    if (!ok) return std::nullopt;
  }
  return s;
}

bool slides(const Json& v, std::vector<Slide>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    auto s = slide_record(item);
    if (!s) return false;
    out.push_back(std::move(*s));
  }
  return true;
}

std::optional<Presentation> record(std::string_view arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed) return std::nullopt;
  Presentation p;
  if (parsed->is_array()) {
    // The title has a default but the slides after it do not, so all three are needed.
    if (parsed->size() != 3) return std::nullopt;
    if (!text((*parsed)[0], p.path) || !text((*parsed)[1], p.title) || !slides((*parsed)[2], p.slides))
      return std::nullopt;
    return p;
  }
  if (!parsed->is_object()) return std::nullopt;
  bool has_path = false, has_slides = false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& k = it.key();
    bool ok = k == "path"     ? (has_path = text(it.value(), p.path))
              : k == "title"  ? text(it.value(), p.title)
              : k == "slides" ? (has_slides = slides(it.value(), p.slides))
                              : false;
    if (!ok) return std::nullopt;
  }
  if (!has_path || !has_slides) return std::nullopt;
  return p;
}

// The indentation width (a tab counts two), the marker removed, the text trimmed.
std::pair<std::size_t, std::string_view> bullet_line(std::string_view line) {
  std::size_t width = 0, i = 0;
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) width += line[i] == '\t' ? 2 : 1;
  std::string_view rest = line.substr(i);
  for (std::string_view marker : {"- ", "* ", "\u2022 ", "\u00B7 "}) {
    if (rest.starts_with(marker)) {
      rest.remove_prefix(marker.size());
      break;
    }
  }
  return {width, ptext::trim(rest)};
}

void shape(std::string& out, int id, std::string_view name, std::string_view placeholder, std::string_view paragraphs) {
  out +=
      format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr>)", id, name);
  out += "<p:nvPr>";
  out += placeholder;
  out += "</p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>";
  out += paragraphs;
  out += "</p:txBody></p:sp>";
}

std::string opening(std::string_view root) {
  return format(R"({}<p:{} xmlns:a="{}" xmlns:p="{}"><p:cSld><p:spTree>)", kXmlDeclaration, root, kA, kP);
}

std::string closing(std::string_view root) {
  return format("</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:{}>", root);
}

}  // namespace

void paragraph(std::string& out, std::string_view text, std::optional<int> level) {
  out += "<a:p>";
  if (level) out += format(R"(<a:pPr lvl="{}"/>)", *level);
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lines += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lines += text[i];
    }
  }
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    std::size_t end = lines.find('\n', start);
    std::string_view piece =
        std::string_view(lines).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!first) out += R"(<a:br><a:rPr lang="zh-CN" altLang="en-US"/></a:br>)";
    if (!piece.empty()) {
      out += R"(<a:r><a:rPr lang="zh-CN" altLang="en-US" dirty="0"/><a:t>)";
      escape_xml(out, piece);
      out += "</a:t></a:r>";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out += R"(<a:endParaRPr lang="zh-CN" altLang="en-US" dirty="0"/></a:p>)";
}

void relationship(std::string& out, std::size_t id, std::string_view type, std::string_view target) {
  out += format(R"(<Relationship Id="rId{}" Type="{}" Target="{}"/>)", id, type, target);
}

void Package::part(std::string name, std::string_view content_type, std::string bytes) {
  overrides_ += format(R"(<Override PartName="/{}" ContentType="{}"/>)", name, content_type);
  parts_.emplace_back(std::move(name), std::move(bytes));
}

void Package::raw_relationships(std::string name, std::string_view elements) {
  parts_.emplace_back(std::move(name), format(R"({}<Relationships xmlns="{}">{}</Relationships>)", kXmlDeclaration,
                                              kPackageRels, elements));
}

void Package::relationships(std::string name, const std::vector<std::pair<std::string_view, std::string>>& links) {
  std::string elements;
  for (std::size_t i = 0; i < links.size(); ++i)
    relationship(elements, i + 1, format("{}/{}", kR, links[i].first), links[i].second);
  raw_relationships(std::move(name), elements);
}

Result<std::string> Package::finish() && {
  parts_.emplace_back(
      "[Content_Types].xml",
      format(R"({}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
             R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
             R"(<Default Extension="xml" ContentType="application/xml"/>{}</Types>)",
             kXmlDeclaration, overrides_));
  return new_package(parts_);
}

Result<Presentation> Presentation::parse(std::string_view arguments) {
  if (arguments.size() > kMaxArguments) return fail(texts::kPptxTooLarge);
  auto p = record(arguments);
  if (!p) return fail(texts::kInvalidPptx);
  if (!extension_is(p->path, {"pptx"})) return fail(texts::kPptxExtension);
  if (p->slides.empty() || p->slides.size() > kMaxSlides) return fail(texts::kPptxSlideCount);
  if (auto ok = validate_xml_text(p->title, 4096); !ok) return std::unexpected(ok.error());
  for (const auto& s : p->slides) {
    if (auto ok = validate_xml_text(s.title, kTextLimit); !ok) return std::unexpected(ok.error());
    if (auto ok = validate_xml_text(s.notes, kTextLimit); !ok) return std::unexpected(ok.error());
    for (const auto& b : s.bullets)
      if (auto ok = validate_xml_text(b, kTextLimit); !ok) return std::unexpected(ok.error());
  }
  return std::move(*p);
}

Result<void> Slide::write(Package& package, std::size_t n) const {
  bool content = layout == Layout::Content;
  std::string xml = opening("sld");
  xml += kGroup;
  if (!blank(title)) {
    std::string p;
    paragraph(p, ptext::trim(title), std::nullopt);
    shape(xml, 2, "标题", content ? R"(<p:ph type="title"/>)" : R"(<p:ph type="ctrTitle"/>)", p);
  }
  if (!bullets.empty()) {
    std::string p;
    for (const auto& line : bullets) {
      auto [width, rest] = bullet_line(line);
      std::optional<int> level;
      if (content && width >= 2) level = static_cast<int>(std::min<std::size_t>(width / 2, 4));
      paragraph(p, rest, level);
    }
    shape(xml, 3, content ? "内容" : "副标题", content ? R"(<p:ph idx="1"/>)" : R"(<p:ph type="subTitle" idx="1"/>)",
          p);
  }
  xml += closing("sld");
  package.part(format("ppt/slides/slide{}.xml", n), pml(".slide+xml"), std::move(xml));
  bool has_notes = !blank(notes);
  if (has_notes) {
    std::string p;
    std::string_view rest = ptext::trim(notes);
    for (;;) {
      auto lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
      paragraph(p, line, std::nullopt);
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
    std::string notes_xml = opening("notes");
    notes_xml += kGroup;
    notes_xml += kSlideImage;
    shape(notes_xml, 3, "演讲者备注", R"(<p:ph type="body" idx="3"/>)", p);
    notes_xml += closing("notes");
    package.part(format("ppt/notesSlides/notesSlide{}.xml", n), pml(".notesSlide+xml"), std::move(notes_xml));
    package.relationships(
        format("ppt/notesSlides/_rels/notesSlide{}.xml.rels", n),
        {{"notesMaster", "../notesMasters/notesMaster1.xml"}, {"slide", format("../slides/slide{}.xml", n)}});
  }
  std::vector<std::pair<std::string_view, std::string>> links{
      {"slideLayout", content ? "../slideLayouts/slideLayout2.xml" : "../slideLayouts/slideLayout1.xml"}};
  if (has_notes) links.emplace_back("notesSlide", format("../notesSlides/notesSlide{}.xml", n));
  package.relationships(format("ppt/slides/_rels/slide{}.xml.rels", n), links);
  return {};
}

Result<std::string> Presentation::render() && {
  Package package;
  package.part("ppt/slideMasters/slideMaster1.xml", pml(".slideMaster+xml"), std::string(kSlideMaster));
  package.part("ppt/slideLayouts/slideLayout1.xml", pml(".slideLayout+xml"), std::string(kTitleLayout));
  package.part("ppt/slideLayouts/slideLayout2.xml", pml(".slideLayout+xml"), std::string(kContentLayout));
  package.part("ppt/theme/theme1.xml", kThemeType, std::string(kTheme));
  package.relationships("ppt/slideMasters/_rels/slideMaster1.xml.rels",
                        {{"slideLayout", "../slideLayouts/slideLayout1.xml"},
                         {"slideLayout", "../slideLayouts/slideLayout2.xml"},
                         {"theme", "../theme/theme1.xml"}});
  for (int n = 1; n <= 2; ++n)
    package.relationships(format("ppt/slideLayouts/_rels/slideLayout{}.xml.rels", n),
                          {{"slideMaster", "../slideMasters/slideMaster1.xml"}});
  package.part("ppt/presProps.xml", pml(".presProps+xml"),
               format(R"({}<p:presentationPr xmlns:p="{}"/>)", kXmlDeclaration, kP));
  package.part(
      "ppt/viewProps.xml", pml(".viewProps+xml"),
      format(R"({}<p:viewPr xmlns:p="{}"><p:gridSpacing cx="72008" cy="72008"/></p:viewPr>)", kXmlDeclaration, kP));
  package.part(
      "ppt/tableStyles.xml", pml(".tableStyles+xml"),
      format(R"({}<a:tblStyleLst xmlns:a="{}" def="{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}"/>)", kXmlDeclaration, kA));

  auto type = [](std::string_view t) { return format("{}/{}", kR, t); };
  std::string links, ids;
  relationship(links, 1, type("slideMaster"), "slideMasters/slideMaster1.xml");
  const std::size_t count = slides.size();
  std::size_t with_notes = 0;
  for (std::size_t n = 1; n <= count; ++n) {
    relationship(links, n + 1, type("slide"), format("slides/slide{}.xml", n));
    ids += format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 255 + n, n + 1);
    if (auto ok = slides[n - 1].write(package, n); !ok) return std::unexpected(ok.error());
    if (!blank(slides[n - 1].notes)) ++with_notes;
  }
  relationship(links, count + 2, type("theme"), "theme/theme1.xml");
  relationship(links, count + 3, type("presProps"), "presProps.xml");
  relationship(links, count + 4, type("viewProps"), "viewProps.xml");
  relationship(links, count + 5, type("tableStyles"), "tableStyles.xml");
  std::string notes_masters;
  if (with_notes > 0) {
    package.part("ppt/theme/theme2.xml", kThemeType, std::string(kTheme));
    package.part("ppt/notesMasters/notesMaster1.xml", pml(".notesMaster+xml"), std::string(kNotesMaster));
    package.relationships("ppt/notesMasters/_rels/notesMaster1.xml.rels", {{"theme", "../theme/theme2.xml"}});
    relationship(links, count + 6, type("notesMaster"), "notesMasters/notesMaster1.xml");
    notes_masters = format(R"(<p:notesMasterIdLst><p:notesMasterId r:id="rId{}"/></p:notesMasterIdLst>)", count + 6);
  }
  package.part("ppt/presentation.xml", pml(".presentation.main+xml"),
               format(R"({}<p:presentation xmlns:a="{}" xmlns:r="{}" xmlns:p="{}" saveSubsetFonts="1">)"
                      "\n"
                      R"(<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>)"
                      "\n"
                      R"({}<p:sldIdLst>{}</p:sldIdLst><p:sldSz cx="12192000" cy="6858000"/>)"
                      R"(<p:notesSz cx="6858000" cy="9144000"/>)"
                      "\n"
                      R"(<p:defaultTextStyle><a:defPPr><a:defRPr lang="zh-CN"/></a:defPPr></p:defaultTextStyle>)"
                      "</p:presentation>",
                      kXmlDeclaration, kA, kR, kP, notes_masters, ids));
  package.raw_relationships("ppt/_rels/presentation.xml.rels", links);
  package.part("docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml",
               core_properties(title));
  package.part("docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml",
               format(R"({}<Properties xmlns="{}/extended-properties"><Application>Tovira</Application>)"
                      R"(<PresentationFormat>On-screen Show (16:9)</PresentationFormat>)"
                      "<Slides>{}</Slides><Notes>{}</Notes></Properties>",
                      kXmlDeclaration, "http://schemas.openxmlformats.org/officeDocument/2006", count, with_notes));
  std::string root;
  relationship(root, 1, type("officeDocument"), "ppt/presentation.xml");
  relationship(root, 2, format("{}/metadata/core-properties", kPackageRels), "docProps/core.xml");
  relationship(root, 3, type("extended-properties"), "docProps/app.xml");
  package.raw_relationships("_rels/.rels", root);
  return std::move(package).finish();
}

}  // namespace tovira_app_server::office::presentation
