// The fixed parts every written deck carries: the slide master, the title-slide and
// title-and-content layouts, the "Office" theme with Chinese East Asian fonts, and the
// notes master. They give placeholder geometry for the 16:9 slide, so the slides the
// writer makes need no positions or formatting of their own.
//
// The five parts share their shape trees, placeholders and text-style levels, so they are
// written once at start-up by one small writer from the tables below (two spaces per
// nesting level, one element per line) rather than kept as five hand-indented texts.
#include <array>
#include <optional>
#include <span>

#include "agent_server/office/presentation.hpp"

namespace tovira_app_server::office::presentation {

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kDrawing = R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";
constexpr std::string_view kNamespaces =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
// Shared by the slide master and the notes master. Text drawn in "tx1" resolves through dk1 to the
// theme's window text colour, and a "bg1" background resolves through lt1 to its window colour.
constexpr std::string_view kColourMap =
    R"(bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" )"
    R"(accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink")";
constexpr std::string_view kLanguage = R"(lang="zh-CN" altLang="en-US")";
constexpr std::string_view kNoGroup = R"(noGrp="1")";
// Insets are in EMU, 914400 to the inch: 91440 is 0.1 inch at the sides and 45720 is 0.05 inch
// above and below.
constexpr std::string_view kInsets = R"(vert="horz" lIns="91440" tIns="45720" rIns="91440" bIns="45720" rtlCol="0")";
constexpr std::string_view kLevelCommon =
    R"(algn="l" defTabSz="914400" rtl="0" eaLnBrk="1" latinLnBrk="0" hangingPunct="1")";

// Indented XML, one element per line; `close` ends the innermost open element.
class Part {
 public:
  explicit Part(std::string_view root, std::string_view attributes) : out_(kDeclaration) { open(root, attributes); }

  // The tag is written before its name is pushed, so it is indented at the parent's depth. The
  // name is copied, which lets callers pass a temporary from format(). Attributes go out verbatim,
  // so they must already be valid, escaped XML.
  Part& open(std::string_view name, std::string_view attributes = {}) {
    tag(name, attributes, ">\n");
    open_.emplace_back(name);
    return *this;
  }
  Part& leaf(std::string_view name, std::string_view attributes = {}) {
    tag(name, attributes, "/>\n");
    return *this;
  }
  // Content stays on the same line as its tags, because line breaks and indentation inside a:t
  // would count as text. It is not escaped, so it must not contain a bare "&" or "<".
  Part& text(std::string_view name, std::string_view content) {
    indent();
    out_ += format("<{}>{}</{}>\n", name, content, name);
    return *this;
  }
  // Needs at least one open element. The name is moved out before the pop destroys it, and the pop
  // comes before the indent so that the end tag lines up with its start tag.
  Part& close() {
    std::string name = std::move(open_.back());
    open_.pop_back();
    indent();
    out_ += format("</{}>\n", name);
    return *this;
  }
  // Closes whatever is still open, innermost first, so a builder may stop with its root and last
  // sections open. The text is moved out, so the Part is spent afterwards.
  std::string finish() && {
    while (!open_.empty()) close();
    return std::move(out_);
  }

 private:
  void indent() { out_.append(2 * open_.size(), ' '); }
  void tag(std::string_view name, std::string_view attributes, std::string_view end) {
    indent();
    out_ += '<';
    out_ += name;
    if (!attributes.empty()) {
      out_ += ' ';
      out_ += attributes;
    }
    out_ += end;
  }

  std::string out_;
  std::vector<std::string> open_;
};

// Position and size in EMU. The master and title layout frames are centred on a width of 12192000:
// 838200 + 10515600 + 838200, and 1524000 + 9144000 + 1524000.
struct Frame {
  int64_t x, y, cx, cy;
};

// The single level of a layout placeholder's own list style.
struct LocalLevel {
  std::string_view attributes;
  bool no_bullet = false;
  int size = 0;
};

// Leaving out the frame, anchor or list style writes an empty element, and the placeholder then
// inherits that property from its match in the master. Designated initialisers must follow the
// field order here.
struct Placeholder {
  int id;
  std::string_view name;
  std::string_view ph;                   // the p:ph attributes
  std::optional<Frame> frame;            // none: an empty p:spPr
  std::string_view anchor;               // empty: an empty a:bodyPr
  std::optional<LocalLevel> list_style;  // none: an empty a:lstStyle
  std::string_view prompt;
  bool end_paragraph = true;
};

// One level of a master's text styles; the spacing unit is empty for a level that sets
// neither line spacing nor the space before.
enum class Bullet : uint8_t { Inherited, None, Dot };
// Sizes are in hundredths of a point, so 2800 is 28 pt. The unit of `before` follows `spacing`:
// with a:spcPts 1000 is 10 pt, while a:spcPct counts thousandths of a percent. The margin is an
// owned string because the body levels format theirs.
struct Level {
  std::string margin;
  std::string_view spacing;
  int before = 0;
  Bullet bullet = Bullet::Inherited;
  int size = 0;
};

void background(Part& x) {
  // Index 1001 selects the first entry of the theme's background fill list, the plain solid fill
  // written by fills(); bg1 takes the place of its phClr.
  x.open("p:bg").open("p:bgRef", R"(idx="1001")").leaf("a:schemeClr", R"(val="bg1")").close().close();
}

// The shape tree's own group properties, every value zero.
void group(Part& x) {
  // The group takes id 1, so the shapes in each tree start at 2 to keep ids unique within the
  // part.
  x.open("p:nvGrpSpPr").leaf("p:cNvPr", R"(id="1" name="")").leaf("p:cNvGrpSpPr").leaf("p:nvPr").close();
  x.open("p:grpSpPr").open("a:xfrm");
  x.leaf("a:off", R"(x="0" y="0")").leaf("a:ext", R"(cx="0" cy="0")");
  x.leaf("a:chOff", R"(x="0" y="0")").leaf("a:chExt", R"(cx="0" cy="0")");
  x.close().close();
}

void shape_names(Part& x, int id, std::string_view name, std::string_view locks, std::string_view ph) {
  x.open("p:nvSpPr").leaf("p:cNvPr", format(R"(id="{}" name="{}")", id, name));
  x.open("p:cNvSpPr").leaf("a:spLocks", locks).close();
  x.open("p:nvPr").leaf("p:ph", ph).close();
  x.close();
}

// Leaves p:spPr open for the caller. The schema wants the transform, then the shape, then fill and
// outline, so anything extra must be added after this call.
void geometry(Part& x, const Frame& f) {
  x.open("a:xfrm");
  x.leaf("a:off", format(R"(x="{}" y="{}")", f.x, f.y)).leaf("a:ext", format(R"(cx="{}" cy="{}")", f.cx, f.cy));
  x.close();
  x.open("a:prstGeom", R"(prst="rect")").leaf("a:avLst").close();
}

// The schema fixes the order inside p:txBody: body properties, list style, then paragraphs. The
// last two must be written even when empty of content, as the else branches do for the list style.
void placeholder(Part& x, const Placeholder& p) {
  x.open("p:sp");
  shape_names(x, p.id, p.name, kNoGroup, p.ph);
  if (p.frame) {
    x.open("p:spPr");
    geometry(x, *p.frame);
    x.close();
  } else {
    x.leaf("p:spPr");
  }
  x.open("p:txBody");
  if (p.anchor.empty())
    x.leaf("a:bodyPr");
  else
    x.open("a:bodyPr", format(R"({} anchor="{}")", kInsets, p.anchor)).leaf("a:normAutofit").close();
  if (p.list_style) {
    x.open("a:lstStyle").open("a:lvl1pPr", p.list_style->attributes);
    // Bullet settings must come before a:defRPr in the schema's sequence.
    if (p.list_style->no_bullet) x.leaf("a:buNone");
    x.leaf("a:defRPr", format(R"(sz="{}")", p.list_style->size));
    x.close().close();
  } else {
    x.leaf("a:lstStyle");
  }
  x.open("a:p").open("a:r").leaf("a:rPr", kLanguage).text("a:t", p.prompt).close();
  if (p.end_paragraph) x.leaf("a:endParaRPr", kLanguage);
  // Ends the paragraph, the text body and the shape; the run was closed right after its text.
  x.close().close().close();
}

void shape_tree(Part& x, std::span<const Placeholder> placeholders) {
  x.open("p:spTree");
  group(x);
  for (const auto& p : placeholders) placeholder(x, p);
  x.close();
}

// `fonts` is "mj" (the theme's major fonts) or "mn" (its minor fonts).
void level(Part& x, int n, const Level& l, std::string_view fonts) {
  // The margin attributes go first when there are any: the first body level gives marL="228600"
  // indent="-228600" followed by the common ones.
  std::string attributes = l.margin.empty() ? std::string(kLevelCommon) : format("{} {}", l.margin, kLevelCommon);
  x.open(format("a:lvl{}pPr", n), attributes);
  // Child order is set by the schema: line spacing, space before, bullet, then run defaults. Line
  // spacing is 90%, and `spacing` is itself the element name that gives `before` its unit.
  if (!l.spacing.empty()) {
    x.open("a:lnSpc").leaf("a:spcPct", R"(val="90000")").close();
    x.open("a:spcBef").leaf(l.spacing, format(R"(val="{}")", l.before)).close();
  }
  // Inherited matches neither test and writes no bullet element at all, whereas None writes
  // a:buNone to switch bullets off.
  if (l.bullet == Bullet::None) x.leaf("a:buNone");
  if (l.bullet == Bullet::Dot) {
    x.leaf("a:buFont", R"(typeface="Arial" panose="020B0604020202020204" pitchFamily="34" charset="0")");
    x.leaf("a:buChar", R"(char="•")");
  }
  x.open("a:defRPr", format(R"(sz="{}" kern="1200")", l.size));
  x.open("a:solidFill").leaf("a:schemeClr", R"(val="tx1")").close();
  // A typeface starting with "+" refers to the theme: "+mj-lt" resolves to Calibri Light and
  // "+mn-ea" to 等线, so changing the theme's fonts changes the text of both masters.
  x.leaf("a:latin", format(R"(typeface="+{}-lt")", fonts));
  x.leaf("a:ea", format(R"(typeface="+{}-ea")", fonts)).leaf("a:cs", format(R"(typeface="+{}-cs")", fonts));
  x.close().close();
}

std::string slide_master() {
  static const std::array<Placeholder, 2> kShapes{{
      {.id = 2,
       .name = "标题占位符 1",
       .ph = R"(type="title")",
       .frame = Frame{838200, 365125, 10515600, 1325563},
       .anchor = "ctr",
       .prompt = "单击此处编辑母版标题样式"},
      {.id = 3,
       .name = "文本占位符 2",
       .ph = R"(type="body" idx="1")",
       .frame = Frame{838200, 1825625, 10515600, 4351338},
       .anchor = "t",
       .prompt = "编辑母版文本样式"},
  }};
  struct BodyLevel {
    int margin, before, size;
  };
  // Margins grow by 457200, half an inch per level. The indent of -228600 hangs the bullet to the
  // left of the text: level 1 has its bullet at 0 and text at 228600, level 2 has them at 457200
  // and 685800.
  static constexpr std::array<BodyLevel, 5> kBody{
      {{228600, 1000, 2800}, {685800, 500, 2400}, {1143000, 500, 2000}, {1600200, 500, 1800}, {2057400, 500, 1800}}};

  Part x("p:sldMaster", kNamespaces);
  x.open("p:cSld");
  background(x);
  shape_tree(x, kShapes);
  x.close();
  x.leaf("p:clrMap", kColourMap);
  x.open("p:sldLayoutIdLst");
  // Layout ids must be unique and at least 2147483648. rId1 and rId2 have to match the master's
  // relationships, so the two layouts must be the first two links given there.
  x.leaf("p:sldLayoutId", R"(id="2147483649" r:id="rId1")").leaf("p:sldLayoutId", R"(id="2147483650" r:id="rId2")");
  x.close();
  x.open("p:txStyles");
  x.open("p:titleStyle");
  level(x, 1, {"", "a:spcPct", 0, Bullet::None, 4400}, "mj");
  x.close().open("p:bodyStyle");
  for (std::size_t i = 0; i < kBody.size(); ++i)
    level(x, static_cast<int>(i + 1),
          {format(R"(marL="{}" indent="-228600")", kBody[i].margin), "a:spcPts", kBody[i].before, Bullet::Dot,
           kBody[i].size},
          "mn");
  x.close().open("p:otherStyle");
  x.open("a:defPPr").leaf("a:defRPr", R"(lang="zh-CN")").close();
  level(x, 1, {R"(marL="0")", {}, 0, Bullet::Inherited, 1800}, "mn");
  // Closes p:otherStyle, p:txStyles and the root.
  return std::move(x).finish();
}

std::string layout(std::string_view type, std::string_view name, std::span<const Placeholder> shapes) {
  Part x("p:sldLayout", format(R"({} type="{}" preserve="1")", kNamespaces, type));
  x.open("p:cSld", format(R"(name="{}")", name));
  shape_tree(x, shapes);
  x.close();
  // The layout keeps the master's colour map instead of carrying its own; finish() closes this
  // element and the root.
  x.open("p:clrMapOvr").leaf("a:masterClrMapping");
  return std::move(x).finish();
}

std::string title_layout() {
  // The list styles override the master: the title grows from 4400 to 6000 and is centred, and the
  // subtitle drops the bullet along with its hanging indent. The title is anchored to its bottom
  // edge at 1122363 + 2387600 = 3509963, just above the subtitle at 3602038.
  static const std::array<Placeholder, 2> kShapes{{
      {.id = 2,
       .name = "标题 1",
       .ph = R"(type="ctrTitle")",
       .frame = Frame{1524000, 1122363, 9144000, 2387600},
       .anchor = "b",
       .list_style = LocalLevel{R"(algn="ctr")", false, 6000},
       .prompt = "单击此处编辑母版标题样式"},
      {.id = 3,
       .name = "副标题 2",
       .ph = R"(type="subTitle" idx="1")",
       .frame = Frame{1524000, 3602038, 9144000, 1655762},
       .anchor = "t",
       .list_style = LocalLevel{R"(marL="0" indent="0" algn="ctr")", true, 2400},
       .prompt = "单击此处编辑母版副标题样式"},
  }};
  return layout("title", "标题幻灯片", kShapes);
}

std::string content_layout() {
  // Neither shape has a frame, anchor or list style, so position and formatting come from the
  // master's title and body. The second has only an idx, and with no type it accepts any kind of
  // content.
  static const std::array<Placeholder, 2> kShapes{{
      {.id = 2,
       .name = "标题 1",
       .ph = R"(type="title")",
       .prompt = "单击此处编辑母版标题样式",
       .end_paragraph = false},
      {.id = 3, .name = "内容占位符 2", .ph = R"(idx="1")", .prompt = "编辑母版文本样式", .end_paragraph = false},
  }};
  return layout("obj", "标题和内容", kShapes);
}

// The theme's colours after the two system ones.
struct Colour {
  std::string_view name, rgb;
};
// Written in table order straight after dk1 and lt1. The schema fixes the sequence of a colour
// scheme, so entries must not be reordered.
constexpr Colour kColours[] = {
    {"a:dk2", "44546A"},     {"a:lt2", "E7E6E6"},      {"a:accent1", "4472C4"}, {"a:accent2", "ED7D31"},
    {"a:accent3", "A5A5A5"}, {"a:accent4", "FFC000"},  {"a:accent5", "5B9BD5"}, {"a:accent6", "70AD47"},
    {"a:hlink", "0563C1"},   {"a:folHlink", "954F72"},
};

// The theme's three fills, from the plain placeholder colour to its shade; the fill and
// background fill lists are the same.
void fills(Part& x, std::string_view list) {
  x.open(list);
  x.open("a:solidFill").leaf("a:schemeClr", R"(val="phClr")").close();
  for (auto [change, value] : {std::pair{"a:tint", R"(val="50000")"}, std::pair{"a:shade", R"(val="80000")"}})
    x.open("a:solidFill").open("a:schemeClr", R"(val="phClr")").leaf(change, value).close().close();
  x.close();
}

void font(Part& x, std::string_view name, std::string_view latin, std::string_view east_asian) {
  x.open(name).leaf("a:latin", format(R"(typeface="{}")", latin)).leaf("a:ea", format(R"(typeface="{}")", east_asian));
  x.leaf("a:cs", R"(typeface="")").leaf("a:font", format(R"(script="Hans" typeface="{}")", east_asian));
  x.close();
}

std::string theme() {
  Part x("a:theme", format(R"({} name="Office 主题")", kDrawing));
  x.open("a:themeElements").open("a:clrScheme", R"(name="Office")");
  x.open("a:dk1").leaf("a:sysClr", R"(val="windowText" lastClr="000000")").close();
  x.open("a:lt1").leaf("a:sysClr", R"(val="window" lastClr="FFFFFF")").close();
  for (auto [name, rgb] : kColours) x.open(name).leaf("a:srgbClr", format(R"(val="{}")", rgb)).close();
  x.close().open("a:fontScheme", R"(name="Office")");
  font(x, "a:majorFont", "Calibri Light", "等线 Light");
  font(x, "a:minorFont", "Calibri", "等线");
  x.close().open("a:fmtScheme", R"(name="Office")");
  fills(x, "a:fillStyleLst");
  x.open("a:lnStyleLst");
  // Line widths in EMU, 12700 to the point: 0.5, 1 and 1.5 pt.
  for (int width : {6350, 12700, 19050}) {
    x.open("a:ln", format(R"(w="{}" cap="flat" cmpd="sng" algn="ctr")", width));
    x.open("a:solidFill").leaf("a:schemeClr", R"(val="phClr")").close();
    x.leaf("a:prstDash", R"(val="solid")").leaf("a:miter", R"(lim="800000")").close();
  }
  x.close().open("a:effectStyleLst");
  // The styles have no effects, but the list must still hold three entries.
  for (int i = 0; i < 3; ++i) x.open("a:effectStyle").leaf("a:effectLst").close();
  x.close();
  fills(x, "a:bgFillStyleLst");
  // Ends a:fmtScheme and a:themeElements, because the next two elements are children of the root.
  x.close().close();
  x.leaf("a:objectDefaults").leaf("a:extraClrSchemeLst");
  return std::move(x).finish();
}

std::string notes_master() {
  static const Placeholder kNotes{.id = 3,
                                  .name = "备注占位符 2",
                                  .ph = R"(type="body" sz="quarter" idx="3")",
                                  .frame = Frame{685800, 4400550, 5486400, 3600450},
                                  .anchor = "t",
                                  .prompt = "编辑母版文本样式"};
  Part x("p:notesMaster", kNamespaces);
  x.open("p:cSld");
  background(x);
  // The tree is opened by hand because the picture shape has no text body, which placeholder()
  // would write.
  x.open("p:spTree");
  group(x);
  // The slide picture: an outlined frame with no text of its own.
  x.open("p:sp");
  shape_names(x, 2, "幻灯片图像占位符 1", R"(noGrp="1" noRot="1" noChangeAspect="1")", R"(type="sldImg" idx="2")");
  x.open("p:spPr");
  // The frame is 16:9 like the slide it shows: 5486400 × 9 / 16 = 3086100. It ends at 4229100,
  // above the notes text at 4400550.
  geometry(x, {685800, 1143000, 5486400, 3086100});
  x.leaf("a:noFill").open("a:ln", R"(w="12700")").open("a:solidFill").leaf("a:prstClr", R"(val="black")");
  // Closes the fill, the outline, the shape properties and the shape.
  x.close().close().close().close();
  placeholder(x, kNotes);
  x.close().close();
  x.leaf("p:clrMap", kColourMap);
  x.open("p:notesStyle");
  level(x, 1, {R"(marL="0")", {}, 0, Bullet::Inherited, 1200}, "mn");
  return std::move(x).finish();
}

// Built once during static initialisation. The builders use only constexpr tables and their own
// local statics, so the order of these five does not matter.
const std::string kSlideMasterText = slide_master();
const std::string kTitleLayoutText = title_layout();
const std::string kContentLayoutText = content_layout();
const std::string kThemeText = theme();
const std::string kNotesMasterText = notes_master();

}  // namespace

// Views into the strings above, which must be defined first because initialisation runs top to
// bottom within a file. The extern declarations in the header give these constants external
// linkage. Initialisers in other source files must not read them, since order across files is not
// fixed.
const std::string_view kSlideMaster = kSlideMasterText;
const std::string_view kTitleLayout = kTitleLayoutText;
const std::string_view kContentLayout = kContentLayoutText;
const std::string_view kTheme = kThemeText;
const std::string_view kNotesMaster = kNotesMasterText;

}  // namespace tovira_app_server::office::presentation
