// write_pptx and the slide reader: decks written here are converted by LibreOffice
// (pdftotext shows their texts) and saved again by it, a LibreOffice-made deck is read,
// and the package layout, the request checks and the reader's markup rules are checked
// on decks built in memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent_server/attachments/package.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/presentation.hpp"
#include "agent_server/office/texts.hpp"
#include "tests/agent_server/office/files.hpp"

namespace {

using tovira::testing::office_files::slurp;
using tovira::testing::office_files::spill;

namespace office = tovira_app_server::office;
namespace texts = tovira_app_server::office::texts;
namespace doc = tovira_app_server::attachments::document;
using office::Json;
namespace fs = std::filesystem;

// These URIs have to match exactly in the decks that deck_of assembles by hand. kR is also the
// stem of each relationship type, so "/slide" or "/notesSlide" is appended to it both there and in
// the expected strings.
constexpr std::string_view kP = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRels = "http://schemas.openxmlformats.org/package/2006/relationships";

// Passes no existing file contents (nullopt) to the renderer. gtest evaluates the streamed error()
// only when the check fails, so it is not called on a successful result. The function returns a
// value and so cannot use ASSERT: a failed render is recorded and the caller goes on with an empty
// string.
std::string write(const Json& args) {
  auto bytes = office::write_render("write_pptx", tovira::platform::json::dump(args), std::nullopt);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

// A missing member records a failure here and comes back as "". That matters for callers asserting
// that some text is absent: their own check would pass on the empty string, and the failure
// recorded here is what shows the problem.
std::string member(std::string_view package, std::string_view name) {
  auto zip = doc::checked_zip(package);
  EXPECT_TRUE(zip);
  if (!zip) return "";
  auto bytes = zip->read(name);
  EXPECT_TRUE(bytes) << name;
  return bytes.value_or("");
}

// Lists the entries in package index order, which lets callers compare the whole layout at once.
// An unreadable package gives an empty list without recording a failure here.
std::vector<std::string> names(std::string_view package) {
  auto zip = doc::checked_zip(package);
  std::vector<std::string> out;
  for (uint64_t i = 0; zip && i < zip->size(); ++i) out.push_back(zip->name(i).value_or(""));
  return out;
}

// The request is taken by value because the path is added to it; callers give only the options
// under test, such as slides. It must be a JSON object.
std::string page_text(std::string_view bytes, Json request) {
  request["path"] = "deck.pptx";
  auto page = office::read_workspace_office(bytes, request);
  EXPECT_TRUE(page) << page.error();
  return page ? (*page)["text"].get<std::string>() : "";
}

// Title, bullets and notes are written even when empty, while layout is left out when empty, so
// most slides built here exercise the default layout.
Json slide(std::string title, std::vector<std::string> bullets, std::string notes = "", std::string layout = "") {
  Json s = Json::object({{"title", title}, {"bullets", bullets}, {"notes", notes}});
  if (!layout.empty()) s["layout"] = layout;
  return s;
}

// Built on first use and then shared. The second slide mixes the accepted indents: two spaces
// before "- " should give level 1 and two tabs before "* " level 2, while its title carries the
// characters that need escaping in XML.
const Json& written_request() {
  static const Json r = Json::object(
      {{"path", "deck.pptx"},
       {"title", "R&D 汇报"},
       {"slides", Json::array({slide("年度回顾", {"副标题一行"}, "", "title"),
                               slide("Q3 <结果> & \"要点\"", {"收入增长", "  - 华东地区", "\t\t* 上海", "回顾"},
                                     "先讲收入\r\n\r\n再讲成本"),
                               slide("结束", {})})}});
  return r;
}

// The deck is rendered and the external script run once for the whole suite, and each test then
// reads the resulting files from the shared directory. No test may change those files, since the
// others depend on them.
class Slides : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the trailing X characters in place, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tovira-slides-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = new fs::path(pattern);
    spill(*dir_ / "written.pptx", write(written_request()));
    // The script receives the directory as its one argument. Its standard output and error both go
    // to check.log there; the 2>&1 has to follow the file redirection for errors to land in the
    // same log.
    std::string command = std::string("/usr/bin/python3 ") + TOVIRA_SOURCE_DIR +
                          "/tests/agent_server/office/fixtures/check_slides.py " + dir_->string() + " > " +
                          (*dir_ / "check.log").string() + " 2>&1";
    // Only a zero status counts as success, so a missing interpreter and a failing script both
    // leave the flag false.
    checked_ = std::system(command.c_str()) == 0;
  }
  // The error_code overload keeps a failed removal from throwing during teardown. The null check
  // covers a setup that stopped before the directory existed.
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (dir_) fs::remove_all(*dir_, ignored);
    delete dir_;
    dir_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so after a failed script each test
  // reports the script's log instead of confusing text mismatches.
  void SetUp() override { ASSERT_TRUE(checked_) << slurp(*dir_ / "check.log"); }
  static std::string file(const std::string& name) { return slurp(*dir_ / name); }

  // Null until the directory has been created; TearDownTestSuite owns the deletion.
  static inline fs::path* dir_ = nullptr;
  static inline bool checked_ = false;
};

// The title of slide 2 is looked for in fragments, without its brackets and quotes; the read-back
// test compares it exactly. pdftotext ends each page with a form feed, so counting '\f' counts
// pages.
TEST_F(Slides, WrittenDeckConvertsInLibreOffice) {
  std::string pdf = file("written.pdf.txt");
  for (const char* expected :
       {"年度回顾", "副标题一行", "Q3", "结果", "要点", "收入增长", "华东地区", "上海", "回顾", "结束"})
    EXPECT_NE(pdf.find(expected), std::string::npos) << expected << "\n" << pdf;
  // The bullet markers are gone from the texts: the master draws the bullets.
  EXPECT_NE(pdf.find("• 华东地区"), std::string::npos);
  EXPECT_EQ(pdf.find("- 华东地区"), std::string::npos);
  EXPECT_EQ(pdf.find("* 上海"), std::string::npos);
  // Three slides, three pages.
  EXPECT_EQ(std::count(pdf.begin(), pdf.end(), '\f'), 3) << pdf;
}

// Exact comparison of the whole text. Level n is indented by 2n spaces, so 上海 at level 2 gets
// four. The subtitle line has no "- " although it was sent as a bullet. The blank line in the CRLF
// notes survives as an empty paragraph. Slide 3 has no body, so the heading's blank line is
// followed directly by the section's closing one.
TEST_F(Slides, WrittenDeckReadsBackAsSections) {
  std::string bytes = file("written.pptx");
  EXPECT_EQ(page_text(bytes, Json::object()),
            "## Slide 1: 年度回顾\n\n副标题一行\n\n"
            "## Slide 2: Q3 <结果> & \"要点\"\n\n- 收入增长\n  - 华东地区\n    - 上海\n- 回顾\n\n"
            "### Speaker notes\n\n先讲收入\n\n再讲成本\n\n"
            "## Slide 3: 结束\n\n\n\n");
}

// Looks for fragments rather than comparing everything: the headings, nesting and notes must
// survive the resave, but the spacing between the two notes paragraphs is left open.
TEST_F(Slides, DeckSavedAgainByLibreOfficeKeepsItsStructure) {
  std::string text = page_text(file("round/written.pptx"), Json::object());
  for (const char* expected : {"## Slide 1: 年度回顾\n\n副标题一行\n\n", "## Slide 2: Q3 <结果> & \"要点\"\n\n",
                               "- 收入增长\n  - 华东地区\n    - 上海\n- 回顾\n", "### Speaker notes\n\n先讲收入",
                               "再讲成本", "## Slide 3: 结束"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

TEST_F(Slides, LibreOfficeDeckWithTextBoxesTableHiddenSlideAndNotes) {
  // Slide 1 has a bare heading and 季度报告 appears as an ordinary body line. In the table, the pipe
  // inside the cell 1|5 must come out as "\|", or it would be taken for a column border.
  std::string text = page_text(file("lo_deck.pptx"), Json::object());
  for (const char* expected :
       {"## Slide 1\n\n季度报告\n- 第一点\n  - 细节\n- 第二点\n文本框\n\n### Speaker notes\n\n讲者备注\n\n",
        "## Slide 2 (hidden)\n\n隐藏页\n\n| 名称 | 数量 | 单价 |\n| --- | --- | --- |\n| 苹果 | 3 | 1\\|5 |\n\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

// The package: entry order, relationship numbering, notes parts only where notes are.
TEST(PptxPackage, PartsRelationshipsAndNotesWhereTheyAre) {
  // Three kinds of slide: an empty object, one with real notes, and one whose notes are two
  // spaces. Only the second counts as having notes.
  std::string deck = write(Json::object(
      {{"path", "a.pptx"}, {"slides", Json::array({Json::object(), slide("二", {}, "备注"), slide("三", {}, "  ")})}}));
  // Notes parts take the number of their slide, so the only one here is notesSlide2 and not
  // notesSlide1. It sits between its slide and that slide's relationships. The second theme and
  // the notes master follow the last slide, and the content types come last because they describe
  // what precedes them.
  std::vector<std::string> expected{"ppt/slideMasters/slideMaster1.xml",
                                    "ppt/slideLayouts/slideLayout1.xml",
                                    "ppt/slideLayouts/slideLayout2.xml",
                                    "ppt/theme/theme1.xml",
                                    "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                                    "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                                    "ppt/slideLayouts/_rels/slideLayout2.xml.rels",
                                    "ppt/presProps.xml",
                                    "ppt/viewProps.xml",
                                    "ppt/tableStyles.xml",
                                    "ppt/slides/slide1.xml",
                                    "ppt/slides/_rels/slide1.xml.rels",
                                    "ppt/slides/slide2.xml",
                                    "ppt/notesSlides/notesSlide2.xml",
                                    "ppt/notesSlides/_rels/notesSlide2.xml.rels",
                                    "ppt/slides/_rels/slide2.xml.rels",
                                    "ppt/slides/slide3.xml",
                                    "ppt/slides/_rels/slide3.xml.rels",
                                    "ppt/theme/theme2.xml",
                                    "ppt/notesMasters/notesMaster1.xml",
                                    "ppt/notesMasters/_rels/notesMaster1.xml.rels",
                                    "ppt/presentation.xml",
                                    "ppt/_rels/presentation.xml.rels",
                                    "docProps/core.xml",
                                    "docProps/app.xml",
                                    "_rels/.rels",
                                    "[Content_Types].xml"};
  EXPECT_EQ(names(deck), expected);
  // The notes master gets a theme part of its own, with the same bytes as the slide master's
  // theme.
  EXPECT_EQ(member(deck, "ppt/theme/theme1.xml"), member(deck, "ppt/theme/theme2.xml"));
  std::string rels = member(deck, "ppt/_rels/presentation.xml.rels");
  // The notes master takes the id after the last regular relationship, so adding notes does not
  // renumber the others. With three slides the slides hold rId2 to rId4, tableStyles is rId8 and
  // the notes master rId9.
  EXPECT_NE(rels.find(R"(<Relationship Id="rId8" Type=")" + std::string(kR) +
                      R"(/tableStyles" Target="tableStyles.xml"/><Relationship Id="rId9" Type=")" + std::string(kR) +
                      R"(/notesMaster" Target="notesMasters/notesMaster1.xml"/>)"),
            std::string::npos)
      << rels;
  EXPECT_NE(rels.find(R"(Id="rId4" Type=")" + std::string(kR) + R"(/slide" Target="slides/slide3.xml")"),
            std::string::npos);
  std::string presentation = member(deck, "ppt/presentation.xml");
  // The r:id values must agree with the relationships checked above. The notes master list has to
  // precede the slide list, as the schema fixes the order of these elements, and slide ids start
  // at 256, the lowest value the format allows.
  EXPECT_NE(presentation.find(R"(<p:notesMasterIdLst><p:notesMasterId r:id="rId9"/></p:notesMasterIdLst><p:sldIdLst>)"
                              R"(<p:sldId id="256" r:id="rId2"/><p:sldId id="257" r:id="rId3"/>)"
                              R"(<p:sldId id="258" r:id="rId4"/></p:sldIdLst>)"),
            std::string::npos)
      << presentation;
  EXPECT_NE(member(deck, "ppt/slides/_rels/slide2.xml.rels")
                .find(R"(<Relationship Id="rId2" Type=")" + std::string(kR) +
                      R"(/notesSlide" Target="../notesSlides/notesSlide2.xml"/>)"),
            std::string::npos);
  // The notes count covers slides with a notes part, so the blank notes of slide 3 are not
  // included.
  EXPECT_NE(member(deck, "docProps/app.xml").find("<Slides>3</Slides><Notes>1</Notes>"), std::string::npos);
  // An empty slide object: a content slide holding only the group, on the content layout.
  std::string first = member(deck, "ppt/slides/slide1.xml");
  // The shape tree closes right after the group properties, which shows that no empty title or
  // body placeholder was written.
  EXPECT_NE(first.find("</p:grpSpPr></p:spTree>"), std::string::npos) << first;
  EXPECT_NE(member(deck, "ppt/slides/_rels/slide1.xml.rels").find(R"(Target="../slideLayouts/slideLayout2.xml")"),
            std::string::npos);
  std::string types = member(deck, "[Content_Types].xml");
  // Comparing positions checks that the content type entries follow the package order.
  EXPECT_LT(types.find("/ppt/slideMasters/slideMaster1.xml"), types.find("/ppt/slides/slide1.xml"));
  EXPECT_LT(types.find("/ppt/notesSlides/notesSlide2.xml"), types.find("/ppt/presentation.xml"));
  // Relationship parts have no entry of their own: a part name ending in .rels would put that text
  // right before the closing quote. An entry for the bare extension has no dot and does not match.
  EXPECT_EQ(types.find(".rels\""), std::string::npos);

  // Every slide's notes blank: no notes parts at all.
  std::string plain = write(Json::object({{"path", "b.pptx"}, {"slides", Json::array({slide("一", {}, " \n ")})}}));
  for (const auto& n : names(plain))
    EXPECT_TRUE(n.find("notes") == std::string::npos && n != "ppt/theme/theme2.xml") << n;
  // Without notes the slide list starts on its own line, where the deck above had the notes master
  // list directly in front of it.
  EXPECT_NE(member(plain, "ppt/presentation.xml").find("\n<p:sldIdLst>"), std::string::npos);
  EXPECT_EQ(member(plain, "ppt/_rels/presentation.xml.rels").find("notesMaster"), std::string::npos);
  EXPECT_NE(member(plain, "docProps/app.xml").find("<Notes>0</Notes>"), std::string::npos);
  // The same request gives the same bytes.
  EXPECT_EQ(plain, write(Json::object({{"path", "b.pptx"}, {"slides", Json::array({slide("一", {}, " \n ")})}})));
}

TEST(PptxPackage, FixedPartsIdsAndLayouts) {
  namespace pp = office::presentation;
  // Layout ids live in the range starting at 2^31 = 2147483648, so these are the second and third
  // values of it. The title layout is expected first and the content layout second, matching the
  // slideLayout1 and slideLayout2 targets the slides use.
  EXPECT_NE(pp::kSlideMaster.find(R"(<p:sldLayoutId id="2147483649" r:id="rId1"/>)"), std::string::npos);
  EXPECT_NE(pp::kSlideMaster.find(R"(<p:sldLayoutId id="2147483650" r:id="rId2"/>)"), std::string::npos);
  EXPECT_NE(pp::kTitleLayout.find(R"(type="title" preserve="1")"), std::string::npos);
  EXPECT_NE(pp::kContentLayout.find(R"(type="obj" preserve="1")"), std::string::npos);
  for (auto part : {pp::kSlideMaster, pp::kTitleLayout, pp::kContentLayout, pp::kTheme, pp::kNotesMaster}) {
    // An XML declaration is only valid at the very start of a part, so a stray newline at the head
    // of one of these literals would break it.
    EXPECT_TRUE(part.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
    EXPECT_TRUE(part.ends_with(">\n"));
  }
}

// One slide's markup: title and body shapes, bullet levels, markers, line breaks, escaping.
TEST(PptxSlide, ShapesLevelsMarkersBreaksAndEscaping) {
  // Two spaces or one tab make a level: eight spaces give 4. "-keep" has no space after the dash,
  // so the dash is text. The four-space line is kept as an empty paragraph at level 2.
  std::vector<std::string> bullets{"top", "  - one", "\t\t* two", "        four", "-keep", "    ", "• dot"};
  // The upper-case extension is accepted too. The first slide's title is blank and must produce no
  // title shape, while the second reuses the same bullets on the title layout.
  std::string deck =
      write(Json::object({{"path", "a.PPTX"},
                          {"slides", Json::array({slide("  ", bullets), slide("A\nB", bullets, "", "title"),
                                                  slide("x", {}, "l1\r\n\r\nl3 & <n>")})}}));
  std::string content = member(deck, "ppt/slides/slide1.xml");
  EXPECT_EQ(content.find("标题"), std::string::npos);
  constexpr std::string_view kRun = R"(<a:r><a:rPr lang="zh-CN" altLang="en-US" dirty="0"/><a:t>)";
  constexpr std::string_view kEnd = R"(</a:t></a:r><a:endParaRPr lang="zh-CN" altLang="en-US" dirty="0"/></a:p>)";
  // Level 0 is expected without paragraph properties, which is why an empty level writes no a:pPr
  // at all rather than lvl="0".
  auto para = [&](std::string_view level, std::string_view text) {
    std::string p = "<a:p>";
    if (!level.empty()) p += R"(<a:pPr lvl=")" + std::string(level) + R"("/>)";
    return p + std::string(kRun) + std::string(text) + std::string(kEnd);
  };
  EXPECT_NE(content.find(R"(<p:cNvPr id="3" name="内容"/>)"), std::string::npos);
  EXPECT_NE(content.find(R"(<p:ph idx="1"/>)"), std::string::npos);
  // The paragraphs are joined into one string and searched as a unit, so order, adjacency and the
  // empty paragraph in the middle are all checked together.
  std::string expected = para("", "top") + para("1", "one") + para("2", "two") + para("4", "four") + para("", "-keep") +
                         R"(<a:p><a:pPr lvl="2"/><a:endParaRPr lang="zh-CN" altLang="en-US" )"
                         R"(dirty="0"/></a:p>)" +
                         para("", "dot");
  EXPECT_NE(content.find(expected), std::string::npos) << content;

  std::string cover = member(deck, "ppt/slides/slide2.xml");
  EXPECT_NE(cover.find(R"(<p:cNvPr id="2" name="标题"/>)"), std::string::npos);
  EXPECT_NE(cover.find(R"(<p:ph type="ctrTitle"/>)"), std::string::npos);
  EXPECT_NE(cover.find(R"(<p:ph type="subTitle" idx="1"/>)"), std::string::npos);
  // A newline within a title becomes a break element between two runs of the same paragraph, not a
  // second paragraph.
  EXPECT_NE(cover.find(std::string(kRun) + "A</a:t></a:r><a:br><a:rPr lang=\"zh-CN\" altLang=\"en-US\"/></a:br>" +
                       std::string(kRun) + "B</a:t>"),
            std::string::npos)
      << cover;
  // On the title layout the indents are dropped along with the markers: "  - one" has level 1 on
  // the first slide and none here.
  EXPECT_EQ(cover.find("lvl="), std::string::npos);
  EXPECT_NE(cover.find(para("", "one")), std::string::npos);
  EXPECT_NE(member(deck, "ppt/slides/_rels/slide2.xml.rels").find("../slideLayouts/slideLayout1.xml"),
            std::string::npos);

  std::string notes = member(deck, "ppt/notesSlides/notesSlide3.xml");
  // "l1\r\n\r\nl3 & <n>" makes three paragraphs. The middle one has no run, only end properties,
  // and no carriage return remains in the texts. The ampersand and brackets must be escaped.
  EXPECT_NE(notes.find(para("", "l1") + R"(<a:p><a:endParaRPr lang="zh-CN" altLang="en-US" dirty="0"/></a:p>)" +
                       para("", "l3 &amp; &lt;n&gt;")),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find(R"(<p:ph type="sldImg" idx="2"/>)"), std::string::npos);
  EXPECT_NE(notes.find(R"(<p:cNvPr id="3" name="演讲者备注"/>)"), std::string::npos);
}

TEST(PptxRequests, ChecksInOrder) {
  auto slides = [](std::size_t n) {
    Json a = Json::array();
    for (std::size_t i = 0; i < n; ++i) a.push_back(Json::object());
    return a;
  };
  // Slides are empty objects, so path and slide count are the only things that vary in these
  // requests.
  auto args = [&](std::string path, std::size_t n) {
    return tovira::platform::json::dump(Json::object({{"path", path}, {"slides", slides(n)}}));
  };
  struct Case {
    std::string arguments;
    std::string error;  // empty: accepted
  };
  // The title alone is 1,048,576 bytes, so the JSON around it pushes the arguments over 1 MiB.
  std::string big = R"({"path":"a.pptx","slides":[{"title":")" + std::string(1'048'576, 'a') + R"("}]})";
  std::vector<Case> cases{
      {args("a.pptx", 1), ""},
      {args("a.pptx", 120), ""},
      {args("dir.v2/a.PpTx", 1), ""},
      {args("a.pptx", 0), texts::kPptxSlideCount},
      {args("a.pptx", 121), texts::kPptxSlideCount},
      {args("a.ppt", 1), texts::kPptxExtension},
      {args("a.pptm", 1), texts::kPptxExtension},
      {args("pptx", 1), texts::kPptxExtension},
      {args(".pptx", 1), texts::kPptxExtension},
      {R"({"path":"a.pptx","slides":[{}],"style":1})", texts::kInvalidPptx},
      {R"({"path":"a.pptx","slides":[{"subtitle":"x"}]})", texts::kInvalidPptx},
      {R"({"path":"a.pptx","slides":[{"layout":"two"}]})", texts::kInvalidPptx},
      {R"({"path":"a.pptx","slides":[{"layout":""},{"layout":"title"}]})", ""},
      {R"({"path":"a.pptx","slides":[{"title":null}]})", texts::kInvalidPptx},
      {R"({"path":"a.pptx","path":"b.pptx","slides":[{}]})", texts::kInvalidPptx},
      {R"({"slides":[{}]})", texts::kInvalidPptx},
      {R"({"path":"a.pptx"})", texts::kInvalidPptx},
      {R"({"path":"a.pptx","slides":[{}]} x)", texts::kInvalidPptx},
      {R"(["a.pptx","t",[["标题",["一"],"备注","title"],[]]])", ""},
      {R"(["a.pptx",[{}]])", texts::kInvalidPptx},
      {R"({"path":"a.pptx","title":")" + std::string(4097, 'a') + R"(","slides":[{}]})", texts::kBadXmlText},
      {R"({"path":"a.pptx","slides":[{"bullets":["ok","\u0001"]}]})", texts::kBadXmlText},
      {R"({"path":"a.pptx","slides":[{"notes":"\uffff"}]})", texts::kBadXmlText},
      {big, texts::kPptxTooLarge},
      {std::string(1'048'577, '{'), texts::kPptxTooLarge},
  };
  for (const auto& c : cases) {
    auto target = office::write_target("write_pptx", c.arguments);
    // Cut to 80 bytes so that a failure on one of the megabyte-sized requests does not flood the
    // log.
    std::string shown = c.arguments.substr(0, 80);
    if (c.error.empty()) {
      EXPECT_TRUE(target) << shown << ": " << target.error();
      // Rendering is also tried with existing file contents: an accepted request must still
      // succeed when there is an old file.
      EXPECT_TRUE(office::write_render("write_pptx", c.arguments, std::string("old")).has_value()) << shown;
    } else {
      // An accepted target is mapped to "", so a request that should have been refused shows up as
      // a text mismatch, without calling error() on a success.
      EXPECT_EQ(target ? std::string() : target.error(), c.error) << shown;
    }
  }
  EXPECT_EQ(office::write_target("write_pptx", args("slides/a.pptx", 1)).value_or(""), "slides/a.pptx");
  // Tool names are matched case-sensitively.
  EXPECT_EQ(office::write_target("Write_pptx", args("a.pptx", 1)).error(), texts::kUnknownWriteTool);
}

// A deck of the given slide parts (spTree contents, with the root's extra attributes) and
// notes for some of them.
std::string deck_of(const std::vector<std::pair<std::string, std::string>>& slides,
                    const std::map<std::size_t, std::string>& notes = {}) {
  // The slide list and the relationships grow in the same loop, which keeps each r:id pointing at
  // its own slide. Ids start at rId1 here because the slides are the only relationships.
  std::string ids, rels;
  office::Parts parts;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    std::string n = std::to_string(i + 1);
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + std::string(kR) + "/slide\" Target=\"slides/slide" + n +
            ".xml\"/>";
    // A string starting with "<?xml" is taken as the complete slide part, and its second member is
    // ignored. Otherwise the second member goes straight after a quoted attribute, so it needs a
    // leading space, as in ` show="0"`.
    parts.emplace_back("ppt/slides/slide" + n + ".xml",
                       slides[i].first.starts_with("<?xml")
                           ? slides[i].first
                           : std::string(office::kXmlDeclaration) + "<p:sld xmlns:p=\"" + std::string(kP) +
                                 "\" xmlns:a=\"" + std::string(kA) + "\"" + slides[i].second + "><p:cSld><p:spTree>" +
                                 slides[i].first + "</p:spTree></p:cSld></p:sld>");
    // Notes are keyed by slide number from 1, hence i + 1. Their text goes into the markup
    // unescaped, so callers must pass valid XML text.
    if (auto it = notes.find(i + 1); it != notes.end()) {
      parts.emplace_back("ppt/slides/_rels/slide" + n + ".xml.rels",
                         std::string(office::kXmlDeclaration) + "<Relationships xmlns=\"" + std::string(kRels) +
                             "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kR) +
                             "/notesSlide\" Target=\"../notesSlides/notesSlide" + n + ".xml\"/></Relationships>");
      parts.emplace_back("ppt/notesSlides/notesSlide" + n + ".xml",
                         std::string(office::kXmlDeclaration) + "<p:notes xmlns:p=\"" + std::string(kP) +
                             "\" xmlns:a=\"" + std::string(kA) +
                             "\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + it->second +
                             "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>");
    }
  }
  parts.emplace_back("ppt/presentation.xml", std::string(office::kXmlDeclaration) + "<p:presentation xmlns:p=\"" +
                                                 std::string(kP) + "\" xmlns:r=\"" + std::string(kR) +
                                                 "\"><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>");
  parts.emplace_back("ppt/_rels/presentation.xml.rels", std::string(office::kXmlDeclaration) +
                                                            "<Relationships xmlns=\"" + std::string(kRels) + "\">" +
                                                            rels + "</Relationships>");
  auto bytes = office::new_package(parts);
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

// An empty ph leaves out the non-visual properties altogether, giving the reader a shape that is
// no placeholder. Both arguments are raw markup.
std::string sp(std::string_view ph, std::string_view paragraphs) {
  std::string nv = ph.empty() ? "" : "<p:nvSpPr><p:nvPr>" + std::string(ph) + "</p:nvPr></p:nvSpPr>";
  return "<p:sp>" + nv + "<p:txBody>" + std::string(paragraphs) + "</p:txBody></p:sp>";
}
// Paragraph properties go before the run because the schema requires a:pPr to be the first child.
std::string p(std::string_view text, std::string_view props = "") {
  return "<a:p>" + std::string(props) + "<a:r><a:t>" + std::string(text) + "</a:t></a:r></a:p>";
}

TEST(SlideReading, TitlesBulletsPlaceholdersGroupsAndTables) {
  // The paragraphs of a title are joined with spaces and blank ones dropped, giving "Q3 Results"
  // on a single heading line.
  std::string title = sp(R"(<p:ph type="title"/>)", p("Q3") + p(" ") + p("Results"));
  // The heading is already taken by the first title, so this one falls through to the body as a
  // plain line.
  std::string second_title = sp(R"(<p:ph type="ctrTitle"/>)", p("Again"));
  // Paragraphs in a body placeholder count as bullets unless they say a:buNone. Level 2 is
  // indented by four spaces; "+12" is accepted with its sign but capped, its 16 spaces being level
  // 8.
  std::string body = sp(R"(<p:ph idx="1"/>)", p("plain") + p("none", "<a:pPr><a:buNone/></a:pPr>") +
                                                  p("deep", R"(<a:pPr lvl="2"><a:buChar char="•"/></a:pPr>)") +
                                                  p("capped", R"(<a:pPr lvl="+12"/>)"));
  // Outside a placeholder the default is reversed: a line is a bullet only if it names one, and
  // automatic numbering is shown as "- " too. The break becomes a newline and the field's text is
  // kept, giving "a" and "b" on separate lines.
  std::string box = sp("", p("box") + p("starred", R"(<a:pPr lvl="1"><a:buAutoNum type="arabicPeriod"/></a:pPr>)") +
                               "<a:p><a:r><a:t>a</a:t></a:r><a:br/><a:fld><a:t>b</a:t></a:fld></a:p>");
  // None of these placeholder types may contribute text, so their names must not turn up in the
  // expected page.
  std::string footers;
  for (const char* t : {"dt", "ftr", "hdr", "sldNum", "sldImg"})
    footers += sp(std::string(R"(<p:ph type=")") + t + "\"/>", p(t));
  std::string group = "<p:grpSp><p:grpSpPr/>" + sp("", p("in group")) + "<p:grpSp>" + sp("", p("deeper")) +
                      "</p:grpSp></p:grpSp>" + sp("", p("after group"));
  // Only the first alternative may be read; taking the fallback as well would show the same
  // content twice in real decks.
  std::string alternate =
      R"(<mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"><mc:Choice Requires="x">)" +
      sp("", p("chosen")) + "</mc:Choice><mc:Fallback>" + sp("", p("fallback")) +
      "</mc:Fallback></mc:AlternateContent>";
  std::string picture = "<p:pic><p:blipFill/></p:pic>";
  auto cell = [](std::string_view t) { return "<a:tc><a:txBody>" + p(t) + "</a:txBody></a:tc>"; };
  // The second row has two cells against three in the first, so it is padded to "| 1 |  |  |". An
  // empty a:tc still counts as a cell.
  std::string table = "<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr>" + cell("a") + cell("b|c") + cell("z") +
                      "</a:tr><a:tr>" + cell("1") +
                      "<a:tc/></a:tr></a:tbl></a:graphicData></a:graphic>"
                      "</p:graphicFrame>";
  std::string chart =
      "<p:graphicFrame><a:graphic><a:graphicData><c:chart xmlns:c=\"c\"/></a:graphicData></a:graphic>"
      "</p:graphicFrame>";
  // show="0" marks a slide as hidden and show="1" does not. The second slide's notes are only
  // whitespace, so no notes heading is expected for it.
  std::string deck =
      deck_of({{title + second_title + body + box + footers + group + alternate + picture + table + chart, ""},
               {sp(R"(<p:ph type="subTitle" idx="1"/>)", p("sub")), R"( show="0")"},
               {sp("", p("shown")), R"( show="1")"}},
              {{1, "讲稿"}, {2, "  \n "}});
  EXPECT_EQ(page_text(deck, Json::object()),
            "## Slide 1: Q3 Results\n\n"
            "Again\n- plain\nnone\n    - deep\n                - capped\nbox\n  - starred\na\nb\n"
            "in group\ndeeper\nafter group\nchosen\n\n| a | b\\|c | z |\n| --- | --- | --- |\n| 1 |  |  |\n\n"
            "### Speaker notes\n\n讲稿\n\n"
            "## Slide 2 (hidden)\n\nsub\n\n"
            "## Slide 3\n\nshown\n\n");
}

TEST(SlideReading, FallsBackToPlainTextAndRefusesDoctypes) {
  // The part has no shape tree, so the reader has no shapes to walk and takes the a:t text
  // wherever it stands. Notes are still added after it.
  std::string no_tree = std::string(office::kXmlDeclaration) + "<p:sld xmlns:p=\"" + std::string(kP) + "\" xmlns:a=\"" +
                        std::string(kA) + "\"><p:cSld><a:t>loose text</a:t></p:cSld></p:sld>";
  EXPECT_EQ(page_text(deck_of({{no_tree, ""}}, {{1, "n"}}), Json::object()),
            "## Slide 1\n\nloose text\n\n### Speaker notes\n\nn\n\n");
  // Even an empty DOCTYPE is refused, and the refusal fails the whole request instead of skipping
  // the slide.
  std::string doctype = R"(<?xml version="1.0"?><!DOCTYPE x []><p:sld xmlns:p="p"/>)";
  EXPECT_EQ(office::read_workspace_office(deck_of({{doctype, ""}}), Json::object({{"path", "d.pptx"}})).error(),
            texts::kDoctype);
}

// A table is bounded by its padded cell count before any of it is written; a slide's text
// by its size as it is read.
TEST(SlideReading, BoundsTablesAndBodies) {
  std::string row(250'000 * 7, ' ');
  // "<a:tc/>" is exactly 7 bytes, so each replace overwrites its slot without shifting the rest of
  // a string of 1.75 million bytes.
  for (std::size_t i = 0; i < 250'000; ++i) row.replace(i * 7, 7, "<a:tc/>");
  std::string rows = "<a:tr>" + row + "</a:tr>";
  // These rows hold one cell each, so the markup has just 250,011 cells. The bound is reached
  // through padding to the widest row.
  for (int i = 0; i < 11; ++i) rows += "<a:tr><a:tc/></a:tr>";
  auto frame = [](const std::string& r) {
    return "<p:graphicFrame><a:graphic><a:graphicData><a:tbl>" + r +
           "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
  };
  // 12 rows of 250,000 padded cells: 3,000,000, refused before the body grows past its own bound.
  EXPECT_EQ(office::read_workspace_office(deck_of({{frame(rows), ""}}), Json::object({{"path", "d.pptx"}})).error(),
            texts::kSlideTableTooLarge);
  std::string paragraphs;
  // 90 paragraphs of 100,000 bytes make 9,000,000 bytes of text in a single slide.
  for (int i = 0; i < 90; ++i) paragraphs += p(std::string(100'000, 'y'));
  EXPECT_EQ(
      office::read_workspace_office(deck_of({{sp("", paragraphs), ""}}), Json::object({{"path", "d.pptx"}})).error(),
      texts::kSlideBodyTooLong);
}

TEST(SlideReading, SelectionErrorsAndPages) {
  std::vector<std::pair<std::string, std::string>> ten;
  for (int i = 1; i <= 10; ++i) ten.emplace_back(sp("", p("s" + std::to_string(i))), "");
  std::string deck = deck_of(ten);
  struct Case {
    std::string slides, error;
  };
  // Syntax errors come first: a missing side of the dash, a non-number, then twenty digits, which
  // exceed 64 bits. The last three are well formed but do not fit the deck, so their message
  // states its 10 slides.
  for (const auto& c : std::vector<Case>{{"2-", texts::kNumberEmpty},
                                         {"-3", texts::kNumberEmpty},
                                         {"a", texts::kNumberInvalid},
                                         {"+", texts::kNumberInvalid},
                                         {"1-x", texts::kNumberInvalid},
                                         {"99999999999999999999", texts::kNumberTooLarge},
                                         {"0", "幻灯片范围无效，文件共有 10 页"},
                                         {"5-3", "幻灯片范围无效，文件共有 10 页"},
                                         {"11", "幻灯片范围无效，文件共有 10 页"}})
    EXPECT_EQ(office::read_workspace_office(deck, Json::object({{"path", "d.pptx"}, {"slides", c.slides}})).error(),
              c.error)
        << c.slides;
  // A single number, an equal pair and a form with spaces and a plus sign all select the same
  // slide.
  for (const char* one : {"2", "2-2", " +2 - 2 "})
    EXPECT_EQ(page_text(deck, Json::object({{"slides", one}})), "## Slide 2\n\ns2\n\n") << one;
  auto three = office::read_workspace_office(deck, Json::object({{"path", "d.pptx"}, {"slides", "1-3"}}));
  // Nothing is truncated when the selection is returned in full, even though the deck goes on.
  // totalSlides counts the deck, not the selection.
  EXPECT_EQ((*three)["truncated"], false);
  EXPECT_FALSE(three->contains("nextSlides"));
  EXPECT_EQ((*three)["totalSlides"], 10);

  // Slides 1 and 2 fill 60,000 bytes; slide 3 would pass the page.
  auto big = [](std::size_t n) { return sp("", p(std::string(n, 'x'))); };
  // Each of the first two sections is 29,990 bytes plus 12 for the heading and 2 for the closing
  // blank line, 60,008 together. Slide 3 adds 2,014 and would reach 62,022, over the 61,440-byte
  // page. Slide 4 would fit but is not moved ahead, so the next range is "3-4".
  std::string full = deck_of({{big(29'990), ""}, {big(29'990), ""}, {big(2'000), ""}, {big(10), ""}});
  auto page = office::read_workspace_office(full, Json::object({{"path", "d.pptx"}}));
  EXPECT_EQ((*page)["truncated"], true);
  EXPECT_EQ((*page)["nextSlides"], "3-4");
  EXPECT_EQ((*page)["text"].get<std::string>().find("## Slide 3"), std::string::npos);
  EXPECT_NE((*page)["text"].get<std::string>().find("## Slide 2"), std::string::npos);

  // A first slide of 70,000 bytes is paged inside its section.
  std::string long_deck = deck_of({{big(70'000), ""}, {big(10), ""}});
  // The section is 70,014 bytes, so the first page ends inside it. nextSlides still begins at
  // slide 1, and nextOffset tells where to resume.
  auto first = office::read_workspace_office(long_deck, Json::object({{"path", "d.pptx"}}));
  EXPECT_EQ((*first)["truncated"], true);
  EXPECT_EQ((*first)["nextSlides"], "1-2");
  EXPECT_EQ((*first)["text"].get<std::string>().size(), 61'440u);
  uint64_t next = (*first)["nextOffset"].get<uint64_t>();
  // The next request repeats the returned range together with the offset. Slide 2 would fit after
  // the remaining 8,574 bytes, but the page stops at the end of the split section and hands over
  // "2-2" without an offset.
  auto rest =
      office::read_workspace_office(long_deck, Json::object({{"path", "d.pptx"}, {"slides", "1-2"}, {"offset", next}}));
  EXPECT_EQ((*rest)["truncated"], true);
  EXPECT_EQ((*rest)["nextSlides"], "2-2");
  EXPECT_FALSE(rest->contains("nextOffset"));
  // Joining both pages must give the exact section, which shows that no byte is lost or repeated
  // at the cut.
  EXPECT_EQ((*first)["text"].get<std::string>() + (*rest)["text"].get<std::string>(),
            "## Slide 1\n\n" + std::string(70'000, 'x') + "\n\n");
  // The offset lies past the end of the 70,014-byte section, which is an error and not an empty
  // page.
  EXPECT_EQ(office::read_workspace_office(long_deck, Json::object({{"path", "d.pptx"}, {"offset", 80'000}})).error(),
            texts::kBadOffset);
}

}  // namespace
