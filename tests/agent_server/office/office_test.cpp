// The Office tools against independent readers: documents written and edited here are
// opened with python-docx and converted by LibreOffice, a LibreOffice-made document is
// read and compared with python-docx, and the readers' paging and markup rules are
// checked on small packages built in memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_server/attachments/package.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"
#include "agent_server/office/word.hpp"
#include "tests/agent_server/office/files.hpp"

namespace {

using tovira::testing::office_files::lines;
using tovira::testing::office_files::slurp;
using tovira::testing::office_files::spill;

namespace office = tovira_app_server::office;
namespace texts = tovira_app_server::office::texts;
namespace doc = tovira_app_server::attachments::document;
using office::Json;
namespace fs = std::filesystem;

constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A docx holding only the given body.
std::string word_package(std::string_view body) {
  std::string xml = std::string(office::kXmlDeclaration) + "<w:document xmlns:w=\"" + std::string(kW) + "\"><w:body>" +
                    std::string(body) + "</w:body></w:document>";
  auto bytes = office::new_package({{"word/document.xml", xml}});
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

Json read(std::string_view bytes, Json request) {
  auto page = office::read_workspace_office(bytes, request);
  EXPECT_TRUE(page) << page.error();
  return page.value_or(Json::object());
}

std::string main_document(std::string_view package) {
  auto zip = doc::checked_zip(package);
  EXPECT_TRUE(zip);
  auto xml = zip->read(std::string_view("word/document.xml"));
  EXPECT_TRUE(xml);
  return xml.value_or("");
}

constexpr std::string_view kContent =
    "# 季度报告\n"
    "Plain **bold** and *italic* with `code` and \\*stars\\*\n"
    "- 第一项\n"
    "  - nested\n"
    "1. one\n"
    "2. two\n"
    "> quoted\n"
    "| 名称 | 数量 |\n"
    "| --- | --- |\n"
    "| 苹果 | 3 |\n"
    "---\n"
    "```\n"
    "code **line**\n"
    "```\n"
    "Tail sentence to change here.\n";

class Office : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/tovira-office-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = new fs::path(pattern);
    auto written = office::word::write(kContent, "R&D 报告");
    ASSERT_TRUE(written) << written.error();
    spill(*dir_ / "written.docx", *written);
    auto edited = office::word::replace(*written, "sentence to change", "sentence changed");
    ASSERT_TRUE(edited) << edited.error();
    spill(*dir_ / "edited.docx", *edited);
    std::string command = std::string("/usr/bin/python3 ") + TOVIRA_SOURCE_DIR +
                          "/tests/agent_server/office/fixtures/check_office.py " + dir_->string() + " > " +
                          (*dir_ / "check.log").string() + " 2>&1";
    checked_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (dir_) fs::remove_all(*dir_, ignored);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(checked_) << slurp(*dir_ / "check.log"); }
  static std::string file(const std::string& name) { return slurp(*dir_ / name); }

  static inline fs::path* dir_ = nullptr;
  static inline bool checked_ = false;
};

TEST_F(Office, WrittenDocumentOpensInPythonDocxAndLibreOffice) {
  auto paragraphs = lines(file("written.docx.python"));
  for (const char* expected :
       {"季度报告", "Plain bold and italic with code and *stars*", "第一项", "nested", "one", "two", "quoted",
        "code **line**", "Tail sentence to change here.", "名称\t数量", "苹果\t3"})
    EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), expected), paragraphs.end()) << expected;
  EXPECT_TRUE(fs::exists(*dir_ / "written.pdf"));
  EXPECT_TRUE(fs::exists(*dir_ / "edited.pdf"));
}

TEST_F(Office, EditChangesOnlyTheMainDocument) {
  EXPECT_EQ(file("edited.changed"), "word/document.xml\n");
  auto paragraphs = lines(file("edited.docx.python"));
  EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), "Tail sentence changed here."), paragraphs.end());
}

TEST_F(Office, LibreOfficeDocumentReadsAsPythonDocxSeesIt) {
  std::string bytes = file("lo.docx");
  auto page = read(bytes, Json::object({{"path", "lo.docx"}}));
  std::string text = page["text"].get<std::string>();
  std::size_t at = 0;
  for (const auto& paragraph : lines(file("lo.docx.python"))) {
    // python-docx lists table rows after all paragraphs: a row's cells are looked for in
    // order within the row, paragraphs in document order.
    bool row = paragraph.find('\t') != std::string::npos;
    std::size_t from = row ? 0 : at;
    std::istringstream cells(paragraph);
    for (std::string cell; std::getline(cells, cell, '\t');) {
      auto found = text.find(cell, from);
      ASSERT_NE(found, std::string::npos) << cell << "\n" << text;
      from = found + cell.size();
    }
    if (!row) at = from;
  }
  EXPECT_FALSE(page["truncated"].get<bool>());
}

TEST_F(Office, LibreOfficeWorkbookReadsAsOpenpyxlSeesIt) {
  std::string bytes = file("lo.xlsx");
  auto page = read(bytes, Json::object({{"path", "lo.XLSX"}}));
  EXPECT_EQ(page["range"], "A1:C4") << page.dump();
  EXPECT_EQ(page["truncated"], false);
  auto rows = lines(page["text"].get<std::string>());
  ASSERT_EQ(rows.size(), 6u) << page.dump();
  EXPECT_EQ(rows[0], "| 行 | A | B | C |");
  std::size_t cells = 0, formulas = 0;
  for (const auto& line : lines(file("lo.xlsx.cells"))) {
    std::istringstream in(line);
    std::string row, value, formula;
    std::getline(in, row, '\t');
    std::getline(in, value, '\t');
    std::getline(in, formula, '\t');
    std::string shown = formula.empty() ? value : value + " (=" + formula + ")";
    const std::string& rendered = rows[std::stoul(row) + 1];
    EXPECT_NE(rendered.find("| " + shown + " |"), std::string::npos) << shown << " in " << rendered;
    ++cells;
    formulas += !formula.empty();
  }
  EXPECT_EQ(cells, 12u);
  EXPECT_EQ(formulas, 2u);
  // The next window of a narrower range continues below it.
  auto window = read(bytes, Json::object({{"path", "lo.xlsx"}, {"range", "$b$2:C2"}}));
  EXPECT_EQ(window["range"], "B2:C2");
  EXPECT_EQ(office::read_workspace_office(bytes, Json::object({{"path", "lo.xlsx"}, {"range", "A0"}})).error(),
            texts::kBadRange);
  EXPECT_EQ(office::read_workspace_office(bytes, Json::object({{"path", "lo.xlsx"}, {"sheet", "nope"}})).error(),
            "找不到工作表 nope。可选工作表：lo");
}

TEST(OfficeWord, RendersHeadingsListsAndTables) {
  std::string body =
      R"(<w:p><w:pPr><w:pStyle w:val="Heading2"/></w:pPr><w:r><w:t>Intro</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t>Hello</w:t></w:r></w:p>)"
      R"(<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t>a</w:t></w:r></w:p>)"
      R"(<w:p><w:pPr><w:numPr><w:ilvl w:val="1"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t>b</w:t></w:r></w:p>)"
      R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>y</w:t></w:r></w:p></w:tc></w:tr>)"
      R"(<w:tr><w:tc><w:p><w:r><w:t>1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>2|&amp;</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)";
  auto page = read(word_package(body), Json::object({{"path", "a.DOCX"}}));
  EXPECT_EQ(page["text"], "## Intro\n\nHello\n\n- a\n  - b\n\n| x | y |\n| --- | --- |\n| 1 | 2\\|& |\n\n");
  EXPECT_EQ(page["truncated"], false);
  EXPECT_FALSE(page.contains("nextOffset"));
}

TEST(OfficeWord, RefusesOtherExtensionsAndDoctypes) {
  std::string bytes = word_package("<w:p/>");
  for (const char* path : {"a.ppsm", "a.doc", "README"})
    EXPECT_EQ(office::read_workspace_office(bytes, Json::object({{"path", path}})).error(), texts::kNotOfficeOpenXml)
        << path;
  std::string xml = R"(<?xml version="1.0"?><!DOCTYPE x []><w:document xmlns:w="x"/>)";
  auto doctype = office::new_package({{"word/document.xml", xml}});
  ASSERT_TRUE(doctype);
  EXPECT_EQ(office::read_workspace_office(*doctype, Json::object({{"path", "a.docx"}})).error(), texts::kDoctype);
}

// A two-slide deck in presentation order opposite to its part numbers, the first with notes.
std::string deck() {
  constexpr std::string_view kP = "http://schemas.openxmlformats.org/presentationml/2006/main";
  constexpr std::string_view kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
  constexpr std::string_view kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  constexpr std::string_view kRels = "http://schemas.openxmlformats.org/package/2006/relationships";
  auto slide = [&](std::string_view text) {
    return std::string(office::kXmlDeclaration) + "<p:sld xmlns:p=\"" + std::string(kP) + "\" xmlns:a=\"" +
           std::string(kA) + "\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + std::string(text) +
           "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  };
  std::string presentation = std::string(office::kXmlDeclaration) + "<p:presentation xmlns:p=\"" + std::string(kP) +
                             "\" xmlns:r=\"" + std::string(kR) +
                             "\"><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/><p:sldId id=\"257\" r:id=\"rId1\"/>"
                             "</p:sldIdLst></p:presentation>";
  std::string rels = std::string(office::kXmlDeclaration) + "<Relationships xmlns=\"" + std::string(kRels) +
                     "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kR) +
                     "/slide\" Target=\"slides/slide1.xml\"/><Relationship Id=\"rId2\" Type=\"" + std::string(kR) +
                     "/slide\" Target=\"slides/slide2.xml\"/></Relationships>";
  std::string slide_rels = std::string(office::kXmlDeclaration) + "<Relationships xmlns=\"" + std::string(kRels) +
                           "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kR) +
                           "/notesSlide\" Target=\"../notesSlides/notesSlide1.xml\"/></Relationships>";
  std::string notes = std::string(office::kXmlDeclaration) + "<p:notes xmlns:p=\"" + std::string(kP) + "\" xmlns:a=\"" +
                      std::string(kA) +
                      "\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>讲稿</a:t></a:r></a:p></p:txBody></p:sp>"
                      "</p:spTree></p:cSld></p:notes>";
  auto bytes = office::new_package({{"ppt/presentation.xml", presentation},
                                    {"ppt/_rels/presentation.xml.rels", rels},
                                    {"ppt/slides/slide1.xml", slide("第二张")},
                                    {"ppt/slides/slide2.xml", slide("第一张")},
                                    {"ppt/slides/_rels/slide2.xml.rels", slide_rels},
                                    {"ppt/notesSlides/notesSlide1.xml", notes}});
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

TEST(OfficeSlides, ReadInPresentationOrderWithNotes) {
  std::string bytes = deck();
  auto all = read(bytes, Json::object({{"path", "d.pptx"}}));
  std::string text = all["text"].get<std::string>();
  auto first = text.find("## Slide 1"), second = text.find("## Slide 2");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(text.find("第一张"), second);
  EXPECT_GT(text.find("第二张"), second);
  EXPECT_NE(text.find("### Speaker notes"), std::string::npos) << text;
  EXPECT_LT(text.find("讲稿"), second);
  EXPECT_EQ(all["totalSlides"], 2);
  EXPECT_EQ(all["truncated"], false);
  auto one = read(bytes, Json::object({{"path", "d.ppsx"}, {"slides", "2"}}));
  EXPECT_EQ(one["text"].get<std::string>().find("## Slide 1"), std::string::npos);
  EXPECT_NE(one["text"].get<std::string>().find("第二张"), std::string::npos);
  for (const char* range : {"3", "2-1", "0"})
    EXPECT_EQ(office::read_workspace_office(bytes, Json::object({{"path", "d.pptx"}, {"slides", range}})).error(),
              "幻灯片范围无效，文件共有 2 页")
        << range;
  // An offset, 0 included, pages the first requested slide and points at the next one.
  auto paged = read(bytes, Json::object({{"path", "d.pptx"}, {"offset", 0}}));
  EXPECT_EQ(paged["truncated"], true);
  EXPECT_EQ(paged["nextSlides"], "2-2");
  EXPECT_EQ(paged["text"].get<std::string>().find("## Slide 2"), std::string::npos);
}

TEST(OfficePages, CutOnCharacterBoundaries) {
  std::string chinese;
  for (int i = 0; i < 30'000; ++i) chinese += "字";
  auto page = office::character_page(chinese, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["text"].get<std::string>().size(), 61'440u);
  EXPECT_EQ((*page)["nextOffset"], 20'480);
  auto shifted = office::character_page("a" + chinese, 0);
  ASSERT_TRUE(shifted);
  EXPECT_EQ((*shifted)["text"].get<std::string>().size(), 61'438u);
  EXPECT_EQ((*shifted)["nextOffset"], 20'480);
  auto end = office::character_page("abc", 3);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["text"], "");
  EXPECT_EQ((*end)["truncated"], false);
  EXPECT_EQ(office::character_page("abc", 4).error(), texts::kBadOffset);
}

TEST(OfficePages, ColumnNamesAndCells) {
  for (auto [col, name] : std::vector<std::pair<uint32_t, std::string>>{
           {0, "A"}, {25, "Z"}, {26, "AA"}, {31, "AF"}, {701, "ZZ"}, {702, "AAA"}, {16'383, "XFD"}})
    EXPECT_EQ(office::column_name(col), name) << col;
  EXPECT_EQ(office::cell_range(0, 0, 199, 2), "A1:C200");
  EXPECT_EQ(office::table_cell(" a|b\\c\r\nd "), "a\\|b\\\\c  d");
}

TEST(OfficeEdit, SplicesOnlyTheTouchedTextElements) {
  std::string body =
      R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hello bo</w:t></w:r><w:r><w:t xml:space="preserve">ld world</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t>keep &amp; this</w:t></w:r></w:p>)";
  std::string package = word_package(body);
  std::string before = main_document(package);
  auto edited = office::word::replace(package, "bold", "x<y\r\nz");
  ASSERT_TRUE(edited) << edited.error();
  std::string after = main_document(*edited);
  std::string tov = std::string(" xmlns:tov=\"") + std::string(kW) + "\"";
  std::string first = "<tov:t" + tov + R"( xml:space="preserve">Hello x&lt;y</tov:t><tov:br)" + tov + "/><tov:t" + tov +
                      R"( xml:space="preserve">z</tov:t>)";
  std::string second = "<tov:t" + tov + R"( xml:space="preserve"> world</tov:t>)";
  std::string expected = before;
  expected.replace(expected.find("<w:t>Hello bo</w:t>"), std::string("<w:t>Hello bo</w:t>").size(), first);
  std::string old_second = R"(<w:t xml:space="preserve">ld world</w:t>)";
  expected.replace(expected.find(old_second), old_second.size(), second);
  EXPECT_EQ(after, expected);
}

TEST(OfficeEdit, RefusesMissingRepeatedAndBoundaryMatches) {
  struct Case {
    std::string body, old_text, error;
  };
  std::vector<Case> cases = {
      {"<w:p><w:r><w:t>abc</w:t></w:r></w:p>", "zzz", texts::kOldTextMissing},
      {"<w:p><w:r><w:t>aaa</w:t></w:r></w:p>", "aa", texts::kOldTextRepeated},
      {"<w:p><w:r><w:t>ab</w:t></w:r></w:p><w:p><w:r><w:t>ab</w:t></w:r></w:p>", "ab", texts::kOldTextRepeated},
      {"<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>", "a\tb",
       "old_text 包含无法在文本节点中替换的制表或对象"},
      {"<w:p><w:r><w:t>a &bogus; b</w:t></w:r></w:p>", "a", texts::kUnknownEntity},
  };
  for (const auto& c : cases) {
    auto edited = office::word::replace(word_package(c.body), c.old_text, "n");
    ASSERT_FALSE(edited) << c.body;
    EXPECT_EQ(edited.error(), c.error) << c.body;
  }
  auto unclosed = office::new_package(
      {{"word/document.xml", "<w:document xmlns:w=\"" + std::string(kW) + "\"><w:body><w:p><w:t>a</w:t>"}});
  ASSERT_TRUE(unclosed);
  EXPECT_EQ(office::word::replace(*unclosed, "a", "b").error(), texts::kWordIncomplete);
}

TEST(OfficeRequests, ParseAndRenderThroughTheWriteTools) {
  EXPECT_EQ(office::write_target("write_docx", R"({"path":"a.docx","content":"x"})").value_or(""), "a.docx");
  EXPECT_EQ(office::write_target("write_docx", R"(["a.docx","x","t"])").value_or(""), "a.docx");
  EXPECT_EQ(office::write_target("write_docx", R"({"path":"a.txt","content":"x"})").error(), texts::kWordExtension);
  EXPECT_EQ(office::write_target("write_docx", R"({"path":"a.docx"})").error(), texts::kInvalidWord);
  EXPECT_EQ(office::write_target("write_docx", R"({"path":"a.docx","content":"\u000b"})").error(), texts::kBadXmlText);
  EXPECT_EQ(office::write_target("edit_docx", R"({"path":"a.docx","old_text":"a\nb","new_text":""})").error(),
            texts::kOldTextParagraph);
  EXPECT_EQ(
      office::write_render("edit_docx", R"({"path":"a.docm","old_text":"a","new_text":""})", std::nullopt).error(),
      texts::kEditMissing);
  EXPECT_EQ(office::write_target("write_doc", "{}").error(), texts::kUnknownWriteTool);
  auto a = office::write_render("write_docx", R"({"path":"a.docx","content":"same"})", std::nullopt);
  auto b = office::write_render("write_docx", R"({"path":"a.docx","content":"same"})", std::string("old"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
