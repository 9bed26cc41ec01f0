// write_xlsx against independent readers and on small parts: a new workbook and an update of
// a LibreOffice-saved workbook with a merged range and a shared formula are read back with
// openpyxl and LibreOffice, and the editing primitives, the sheet writer, the column widths,
// the request checks and the package-level writer are checked on texts built here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_server/attachments/package.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/workbook.hpp"
#include "tests/agent_server/office/files.hpp"

namespace {

using tovira::testing::office_files::lines;
using tovira::testing::office_files::slurp;
using tovira::testing::office_files::spill;

namespace office = tovira_app_server::office;
namespace wb = tovira_app_server::office::workbook;
namespace doc = tovira_app_server::attachments::document;
using office::Json;
namespace fs = std::filesystem;

// Used both to build the input worksheets and as the namespace handed to the sheet writer. The two
// must agree, since a worksheet root in another namespace is refused.
constexpr std::string_view kNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Matches whole lines, so the trailing flag of a cell line counts: "Data\tB2\t3\t0" is not found
// where the listing has "Data\tB2\t3\t1".
bool has(const std::vector<std::string>& list, const std::string& line) {
  return std::find(list.begin(), list.end(), line) != list.end();
}

// Failures here are non-fatal and give an empty string, so the caller's own check on the text then
// fails too and adds its message.
std::string entry(std::string_view package, const std::string& name) {
  auto zip = doc::checked_zip(package);
  EXPECT_TRUE(zip);
  if (!zip) return "";
  auto text = zip->read(std::string_view(name));
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

// Keeps the order of the package directory, which the tests rely on when they expect a new sheet
// to be the last entry.
std::vector<std::string> names(std::string_view package) {
  auto zip = doc::checked_zip(package);
  EXPECT_TRUE(zip);
  std::vector<std::string> out;
  for (uint64_t i = 0; zip && i < zip->size(); ++i) out.push_back(zip->name(i).value_or(""));
  return out;
}

// Without `before` the call creates a workbook; with it, the string is the bytes of the existing
// package to change. The result goes back unchecked, for tests that expect an error.
tovira::platform::Result<std::string> write(const Json& arguments,
                                            const std::optional<std::string>& before = std::nullopt) {
  return office::write_render("write_xlsx", arguments.dump(), before);
}

// For writes that must succeed. On an error it records the message and returns an empty string, so
// the test carries on with a package that cannot be opened.
std::string written(const Json& arguments, const std::optional<std::string>& before = std::nullopt) {
  auto bytes = write(arguments, before);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

// An empty start means A1, and the default mode clears the old cell contents of a sheet that
// already exists.
Json sheet(std::string name, Json rows, std::string start = "", std::string mode = "replace") {
  return Json::object({{"name", name}, {"rows", rows}, {"start", start}, {"mode", mode}});
}

// The slow work with Python and LibreOffice runs once for the suite. SetUpTestSuite makes the
// input, writes the workbooks, runs the checker and leaves its reports in dir_; the tests merely
// read those reports and the stored refusal. Work added to the setup must come before the "check"
// run if the checker is to see it.
class Workbooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tovira-workbook-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = new fs::path(pattern);
    std::string script =
        std::string("/usr/bin/python3 ") + TOVIRA_SOURCE_DIR + "/tests/agent_server/office/fixtures/check_workbook.py ";
    std::string log = " >> " + (*dir_ / "check.log").string() + " 2>&1";
    // "make" has to run first because it provides lo.xlsx. If it fails, the early return leaves
    // checked_ false and SetUp stops the tests with the log, to which both script runs append.
    if (std::system((script + "make " + dir_->string() + log).c_str()) != 0) return;
    lo_ = new std::string(slurp(*dir_ / "lo.xlsx"));
    spill(*dir_ / "new.xlsx",
          written(Json::object({{"path", "new.xlsx"},
                                {"sheets", Json::array({sheet("Data", Json::parse(R"([["Name","Qty","Total"],
                                            ["Pen",3,"=B2*2"],["'=text",true,null],["中文说明文字",2.5,"a\nb"]])")),
                                                        sheet("第二", Json::parse(R"([[1,2],[3,4]])"), "C3")})},
                                {"header_bold", true}})));
    // C3 is a single cell out of the shared formula C2:C7, so this write is meant to be refused.
    // The whole Result is kept, because the test needs its error text. The lower-case "data" also
    // has to find the sheet "Data".
    partial_ = new tovira::platform::Result<std::string>(
        write(Json::object({{"path", "lo.xlsx"},
                            {"sheets", Json::array({sheet("data", Json::parse("[[1]]"), "C3", "update")})}}),
              *lo_));
    // Two writes: cells beside the shared formula with a new sheet, then a cell inside the
    // merged range.
    std::string first = written(
        Json::object({{"path", "lo.xlsx"},
                      {"sheets", Json::array({sheet("data", Json::parse("[[30],[40]]"), "B3", "update"),
                                              sheet("汇总", Json::parse(R"j([["合计"],["=SUM(Data!B2:B7)"]])j"))})},
                      {"header_bold", true}}),
        *lo_);
    // Takes the bytes of the first write as its input, so the checker sees both changes in one
    // file. F2 is not the top-left cell of the merged E1:F2, so the value must end up in E1.
    spill(*dir_ / "updated.xlsx",
          written(Json::object({{"path", "lo.xlsx"},
                                {"sheets", Json::array({sheet("Data", Json::parse(R"([["X"]])"), "F2", "update")})}}),
                  first));
    // Set last, after every file the checker reads has been written; a non-zero exit leaves it
    // false.
    checked_ = std::system((script + "check " + dir_->string() + log).c_str()) == 0;
  }
  // Also runs after a setup that stopped half-way: deleting a null pointer does nothing, and the
  // error_code overload keeps a failed removal from throwing.
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (dir_) fs::remove_all(*dir_, ignored);
    delete dir_;
    delete lo_;
    delete partial_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(checked_) << slurp(*dir_ / "check.log"); }
  static std::vector<std::string> file_lines(const std::string& name) { return lines(slurp(*dir_ / name)); }

  // These stay null until the setup reaches them. Being heap objects, they are released in
  // TearDownTestSuite and not during static destruction.
  static inline fs::path* dir_ = nullptr;
  static inline std::string* lo_ = nullptr;
  static inline tovira::platform::Result<std::string>* partial_ = nullptr;
  static inline bool checked_ = false;
};

TEST_F(Workbooks, NewWorkbookOpensInOpenpyxlAndLibreOffice) {
  // A cell line holds sheet, address, Python-style value and a flag that is 1 for bold. The header
  // is the first row written, wherever it starts: with start C3 on the second sheet, C3 is bold
  // and D4 is not. Width A is 14 because the six Chinese characters count double, 12, plus 2 of
  // padding. In column B the longest value gives 4 + 2 = 6, which is raised to the minimum of 8.
  auto cells = file_lines("new.xlsx.cells");
  for (const char* expected :
       {"Data\tA1\t'Name'\t1", "Data\tC1\t'Total'\t1", "Data\tB2\t3\t0", "Data\tC2\t'=B2*2'\t0", "Data\tA3\t'=text'\t0",
        "Data\tB3\tTrue\t0", "Data\tA4\t'中文说明文字'\t0", "Data\tB4\t2.5\t0", "Data\tC4\t'a\\nb'\t0",
        "Data\twidth\tA\t14", "Data\twidth\tB\t8", "第二\tC3\t1\t1", "第二\tD4\t4\t0"})
    EXPECT_TRUE(has(cells, expected)) << expected << "\n" << slurp(*dir_ / "new.xlsx.cells");
  // Four rows were given, so a line for A5 would mean that the sheet was extended past its data.
  EXPECT_FALSE(has(cells, "Data\tA5\tNone\t0"));
  // C2 is stored as a formula without a result, so the 6 in the second line has to be calculated
  // by the program that opens the file.
  auto csv = file_lines("new.xlsx.csv");
  ASSERT_GE(csv.size(), 2u);
  EXPECT_EQ(csv[0], R"("Name","Qty","Total")") << slurp(*dir_ / "new.xlsx.csv");
  EXPECT_EQ(csv[1], R"("Pen",3,6)");  // recalculated on open
  EXPECT_TRUE(fs::exists(*dir_ / "new.pdf"));
}

TEST_F(Workbooks, UpdateKeepsUntouchedEntriesMergesAndSharedFormulas) {
  // The listed entries are those that may differ from lo.xlsx: the sheet written to, the added
  // sheet, and the parts that register the sheet and the bold style. Another name in this list
  // would mean that an untouched entry was rewritten.
  EXPECT_EQ(slurp(*dir_ / "updated.changed"),
            "[Content_Types].xml\nxl/_rels/workbook.xml.rels\nxl/styles.xml\nxl/workbook.xml\n"
            "xl/worksheets/sheet1.xml\nxl/worksheets/sheet2.xml\n");
  auto order = file_lines("updated.order");
  // Just one entry is new, and it is added behind the existing ones, whose count stays the same.
  EXPECT_EQ(order.back(), "xl/worksheets/sheet2.xml");
  EXPECT_EQ(order.size(), names(*lo_).size() + 1);
  // B3 is bold as the first row of the block written there, B4 is not. X was sent to F2 and shows
  // up in E1. C3 still reads =B3*2, so the shared formula survived a write in the column next to
  // it.
  auto cells = file_lines("updated.xlsx.cells");
  for (const char* expected :
       {"Data\tB3\t30\t1", "Data\tB4\t40\t0", "Data\tE1\t'X'\t0", "Data\tmerged\tE1:F2", "Data\tC3\t'=B3*2'\t0",
        "Data\tA2\t'项2'\t0", "Data\twidth\tA\t20", "汇总\tA1\t'合计'\t1", "汇总\tA2\t'=SUM(Data!B2:B7)'\t0"})
    EXPECT_TRUE(has(cells, expected)) << expected << "\n" << slurp(*dir_ / "updated.xlsx.cells");
  auto csv = file_lines("updated.xlsx.csv");
  ASSERT_GE(csv.size(), 4u);
  EXPECT_EQ(csv[0], R"("名称","数量","两倍",,"X")");
  // Index 2 is sheet row 3: the new 30 in B3 gives 60 through the kept formula.
  EXPECT_EQ(csv[2], R"("项3",30,60,,)") << slurp(*dir_ / "updated.xlsx.csv");
  EXPECT_EQ(csv[3], R"("项4",40,80,,)");
  EXPECT_TRUE(fs::exists(*dir_ / "updated.pdf"));
  // Fatal, because error() on the next line is meaningful just for a failed result.
  ASSERT_FALSE(*partial_);
  EXPECT_EQ(partial_->error(), "无法更新共享或数组公式 C2:C7 的一部分，请覆盖完整区域");
}

TEST(WorkbookXml, PatchAppliesEditsInOffsetOrder) {
  EXPECT_EQ(wb::patch("abcdef", {}).value(), "abcdef");
  // An edit is {begin, end, text} with the end excluded, and equal offsets make an insertion. The
  // list is unsorted on purpose: b becomes B, "1" and "2" go in before d in the order given, and e
  // becomes E.
  EXPECT_EQ(wb::patch("abcdef", {{4, 5, "E"}, {1, 2, "B"}, {3, 3, "1"}, {3, 3, "2"}}).value(), "aBc12dEf");
  // At the same offset an insertion goes before a replacement, even when it is listed after it:
  // "<" lands at 2, then X takes the place of "cd".
  EXPECT_EQ(wb::patch("abcdef", {{2, 4, "X"}, {2, 2, "<"}}).value(), "ab<Xef");
  // An insertion strictly inside a replaced range counts as an overlap, since its position no
  // longer exists after the replacement.
  EXPECT_EQ(wb::patch("abcdef", {{1, 4, "X"}, {2, 2, "Y"}}).error(), "Excel 部件的写入位置重叠");
}

TEST(WorkbookXml, ElementRewritesKeepTagsAndQuotes) {
  // A self-closing element has no inner range to replace, so it is opened into a start and an end
  // tag. The space in "<cols />" stays where it was.
  EXPECT_EQ(wb::replace_inner("<sheets/>", "<sheet/>"), "<sheets><sheet/></sheets>");
  EXPECT_EQ(wb::replace_inner("<cols />", "X"), "<cols >X</cols>");
  // The > inside the quoted attribute must not be taken for the end of the start tag, and the
  // prefix has to stay on both tags.
  EXPECT_EQ(wb::replace_inner(R"(<x:sheets xmlns:x="n" a=">">old</x:sheets>)", "new"),
            R"(<x:sheets xmlns:x="n" a=">">new</x:sheets>)");
  // The cases cover an attribute that is replaced, one that is added, one added in front of "/>",
  // and a neighbour whose single quotes and inner > must survive. The new value is escaped, so B<2
  // is written as B&lt;2.
  struct Case {
    std::string xml, name, value, expected;
  } cases[] = {
      {R"(<fonts count="2"><font/></fonts>)", "count", "3", R"(<fonts count="3"><font/></fonts>)"},
      {"<fonts><font/></fonts>", "count", "3", R"(<fonts count="3"><font/></fonts>)"},
      {"<calcPr/>", "fullCalcOnLoad", "1", R"(<calcPr fullCalcOnLoad="1"/>)"},
      {R"(<c a='>' r="A1"/>)", "r", "B<2", R"(<c a='>' r="B&lt;2"/>)"},
  };
  for (const auto& c : cases) {
    auto tree = wb::parse(c.xml);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(wb::set_attribute(c.xml, tree->root_node(), c.name, c.value), c.expected);
  }
}

TEST(WorkbookXml, ChildAndInsertFollowNamespacesAndSchemaOrder) {
  std::string prefixed = R"(<x:workbook xmlns:x="ns" xmlns:o="other"><o:sheets/><x:sheets/></x:workbook>)";
  auto tree = wb::parse(prefixed);
  ASSERT_TRUE(tree);
  // Both children have the local name "sheets". The one in the namespace of the root is chosen,
  // although the foreign one comes first.
  const wb::Node* sheets = wb::child(*tree, tree->root_node(), "sheets");
  ASSERT_NE(sheets, nullptr);
  EXPECT_EQ(tree->source(*sheets), "<x:sheets/>");
  // The new element goes before extLst when there is one, as the schema wants extLst last;
  // otherwise it goes at the end. An empty root is opened to take it.
  for (auto [xml, expected] :
       {std::pair{R"(<workbook xmlns="ns"><definedNames/><extLst/></workbook>)",
                  R"(<workbook xmlns="ns"><definedNames/><C/><extLst/></workbook>)"},
        std::pair{R"(<workbook xmlns="ns"><sheets/></workbook>)", R"(<workbook xmlns="ns"><sheets/><C/></workbook>)"},
        std::pair{R"(<workbook xmlns="ns"/>)", R"(<workbook xmlns="ns"><C/></workbook>)"}}) {
    auto t = wb::parse(xml);
    ASSERT_TRUE(t);
    wb::Edits edits;
    // Nothing changes here yet: insert_child adds to the edits, whose offsets refer to this very
    // text, so patch must be given the same xml.
    wb::insert_child(xml, *t, t->root_node(), edits, "<C/>");
    EXPECT_EQ(wb::patch(xml, edits).value(), expected);
  }
  // Three inputs that must not parse: a document type declaration, wrongly nested tags and a
  // prefix that was never declared.
  EXPECT_FALSE(wb::parse("<!DOCTYPE x><x/>"));
  EXPECT_FALSE(wb::parse("<a><b></a></b>"));
  EXPECT_FALSE(wb::parse("<p:a/>"));
}

TEST(WorkbookXml, NumbersAndAddresses) {
  EXPECT_EQ(wb::number("+7").value(), 7u);
  // 4294967296 is 2^32, one more than 32 bits can hold. The message repeats the text as given, so
  // for empty input it ends right after the colon.
  for (const char* bad : {"", "-1", " 7", "4294967296", "+"})
    EXPECT_EQ(wb::number(bad).error(), std::string("Excel 编号无效：") + bad);
  auto b2 = wb::address("$b$2").value();
  EXPECT_EQ(b2.row, 2u);
  EXPECT_EQ(b2.col, 2u);
  // The last cell of a sheet: XFD is 24*676 + 6*26 + 4 = 16384, and the row is 2^20.
  auto last = wb::address("XFD1048576").value();
  EXPECT_EQ(last.row, 1048576u);
  EXPECT_EQ(last.col, 16384u);
  // XFE is column 16385, one too far. The leading blank is refused here, while the sheet writer
  // accepts a padded start such as " $c$4 ".
  for (const char* bad : {"XFE1", "A0", "AAAA1", "A", "1", " A1"})
    EXPECT_EQ(wb::address(bad).error(), std::string("Excel 单元格地址无效：") + bad);
  // The dollar signs are removed before the check, so the message shows the address without them.
  EXPECT_EQ(wb::address("$A$0").error(), "Excel 单元格地址无效：A0");
  // The row comes first, then the column: 28 is 26 + 2, which gives AB.
  EXPECT_EQ(wb::cell_address(10, 28), "AB10");
}

// Serves for inputs and expected outputs alike. The namespace sits on the root, so elements from
// the input carry no xmlns while those added by the writer do, which lets the expected texts tell
// them apart.
std::string worksheet(std::string_view inner) {
  return std::string(office::kXmlDeclaration) + "<worksheet xmlns=\"" + std::string(kNs) + "\">" + std::string(inner) +
         "</worksheet>";
}

// `header` is the style index for the first written row, and `width` asks for column widths.
// Errors are recorded and come back as an empty string; tests for faults call the writer directly
// instead.
std::string render(std::string_view xml, const wb::Sheet& s, std::optional<uint64_t> header = std::nullopt,
                   bool width = false) {
  auto out = wb::sheet::render(xml, kNs, s, header, width);
  EXPECT_TRUE(out) << out.error();
  return out.value_or("");
}

// An inner [] becomes an empty vector, that is, a row that is counted but writes no cell.
std::vector<std::vector<Json>> rows(const char* json) {
  std::vector<std::vector<Json>> out;
  for (const auto& r : Json::parse(json)) out.emplace_back(r.begin(), r.end());
  return out;
}

TEST(WorkbookSheet, NewSheetCellsAndWidths) {
  // Style 5 reaches row 1 alone, so A2 and B2 have no s. "Name" needs 4 + 2 = 6 and "Qty" 5, so
  // both columns get the minimum width of 8. The cols element has to be placed before sheetData.
  std::string out = render(worksheet("<sheetData/>"), {"S", rows(R"([["Name","Qty"],["Pen",3]])"), "", {}}, 5, true);
  std::string ns = "xmlns=\"" + std::string(kNs) + "\"";
  EXPECT_EQ(
      out, worksheet("<cols " + ns + "><col " + ns + R"( min="1" max="1" width="8" customWidth="1"/><col )" + ns +
                     R"( min="2" max="2" width="8" customWidth="1"/></cols><sheetData><row )" + ns + R"( r="1"><c )" +
                     ns + R"( r="A1" s="5" t="inlineStr"><is><t xml:space="preserve">Name</t></is></c><c )" + ns +
                     R"( r="B1" s="5" t="inlineStr"><is><t xml:space="preserve">Qty</t></is></c></row><row )" + ns +
                     R"( r="2"><c )" + ns + R"( r="A2" t="inlineStr"><is><t xml:space="preserve">Pen</t></is></c><c )" +
                     ns + R"( r="B2"><v>3</v></c></row></sheetData>)"));
  std::string open = "<c xmlns=\"n\" r=\"A1\"";
  // Text goes inline, so no shared string table is needed. A lone "=" is text, and a leading
  // apostrophe is dropped while it forces text. In these strings _xHHHH_ stands for a character,
  // so a literal one has its underscore written as _x005F_; a carriage return becomes _x000D_ and
  // a line feed stays. Null gives a cell without content, and an array is written as its JSON
  // text.
  struct Case {
    const char* value;
    std::string expected;
  } cases[] = {
      {"true", open + R"( t="b"><v>1</v></c>)"},
      {"null", open + "/>"},
      {"3.0", open + "><v>3.0</v></c>"},
      {"1e2", open + "><v>100.0</v></c>"},
      {R"([1,"a"])", open + R"( t="inlineStr"><is><t xml:space="preserve">[1,&quot;a&quot;]</t></is></c>)"},
      {R"j("=SUM(A1:A3)")j", open + "><f>SUM(A1:A3)</f></c>"},
      {R"("=")", open + R"( t="inlineStr"><is><t xml:space="preserve">=</t></is></c>)"},
      {R"("'=A1")", open + R"( t="inlineStr"><is><t xml:space="preserve">=A1</t></is></c>)"},
      {R"("a<b")", open + R"( t="inlineStr"><is><t xml:space="preserve">a&lt;b</t></is></c>)"},
      {R"("_x0041_ _X00ab_")",
       open + R"( t="inlineStr"><is><t xml:space="preserve">_x005F_x0041_ _x005F_X00ab_</t></is></c>)"},
      {R"("a\r\nb")", open + " t=\"inlineStr\"><is><t xml:space=\"preserve\">a_x000D_\nb</t></is></c>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wb::sheet::cell_xml("n", 1, 1, std::nullopt, Json::parse(c.value)), c.expected) << c.value;
}

TEST(WorkbookSheet, ReplaceAndUpdateKeepWhatTheyShould) {
  // The second row and most of its cells have no r, so their places follow from the order: row 3
  // with A3, B3 and C3. The shared formula covers B3:C3, and B5:C6 is merged.
  std::string xml = worksheet(
      R"(<dimension ref="A1:C3"/><sheetData><row r="2" ht="20"><c r="A2" s="3"><v>1</v></c><c r="B2"><v>2</v></c></row>)"
      R"(<row><c r="A3" s="4"><v>5</v></c><c><f t="shared" ref="B3:C3" si="0">A3</f><v>5</v></c><c/></row></sheetData>)"
      R"(<mergeCells count="1"><mergeCell ref="B5:C6"/></mergeCells>)");
  std::string ns = "xmlns=\"" + std::string(kNs) + "\"";
  // Replace clears contents but keeps formatting: row 2 keeps its height, A2 and the now empty A3
  // keep their styles, and the unstyled B2 disappears. The dimension and the merges go with the
  // old contents.
  std::string replaced = render(xml, {"S", rows("[[9]]"), "A2", wb::Mode::Replace});
  EXPECT_EQ(replaced, worksheet(R"(<sheetData><row r="2" ht="20"><c )" + ns + R"( r="A2" s="3"><v>9</v></c></row>)" +
                                "<row r=\"3\"><c " + ns + R"( r="A3" s="4"/></row></sheetData>)"));
  // Row 3 has no r and gains one; its cells without r are numbered on from the last.
  std::string updated = render(xml, {"S", rows("[[7],[],[8]]"), " $c$4 ", wb::Mode::Update});
  // The start is trimmed, and lower case and dollar signs are accepted. The empty middle row
  // writes nothing but still counts, so 7 goes to C4 and 8 to C6.
  EXPECT_NE(updated.find(R"(<c r="A3" s="4"><v>5</v></c><c r="B3"><f t="shared")"), std::string::npos) << updated;
  EXPECT_NE(updated.find(R"(<c r="C3"/>)"), std::string::npos);
  EXPECT_NE(updated.find("<row " + ns + R"( r="4"><c )" + ns + R"( r="C4"><v>7</v></c></row><row )" + ns +
                         R"( r="5"><c )" + ns + R"( r="B5"><v>8</v></c>)"),
            std::string::npos)
      << updated;  // C6 lies in the merged B5:C6 and lands in B5, row 5
  // An update keeps the merges, but the stored dimension is dropped because the written cells may
  // lie outside it.
  EXPECT_NE(updated.find("<mergeCells"), std::string::npos);
  EXPECT_EQ(updated.find("<dimension"), std::string::npos);
  // C3 is half of the shared range B3:C3, so writing it alone is refused. The following call
  // covers both cells and passes: a null counts as written.
  EXPECT_EQ(wb::sheet::render(xml, kNs, {"S", rows("[[1]]"), "C3", wb::Mode::Update}, std::nullopt, false).error(),
            "无法更新共享或数组公式 B3:C3 的一部分，请覆盖完整区域");
  EXPECT_TRUE(wb::sheet::render(xml, kNs, {"S", rows("[[1,null]]"), "B3", wb::Mode::Update}, std::nullopt, false));
  // Faults in the old sheet stop the write even though the new value goes to A1 and touches none
  // of them. The last case is one row past the limit of 1048576.
  struct Case {
    std::string data, message;
  } faults[] = {
      {R"(<row r="2"/><row r="2"/>)", "已有工作表包含重复行号"},
      {R"(<row r="2"><c r="B3"/></row>)", "已有单元格地址与行号不一致"},
      {R"(<row r="2"><c r="B2" s="-1"/></row>)", "已有单元格样式无效"},
      {R"(<row r="2"><c r="B2" s="1"/><c r="B2" s="1"/></row>)", "已有工作表包含重复单元格地址"},
      {R"(<row r="1048577"/>)", "已有工作表行号超出范围"},
  };
  for (const auto& f : faults)
    EXPECT_EQ(wb::sheet::render(worksheet("<sheetData>" + f.data + "</sheetData>"), kNs,
                                {"S", rows("[[1]]"), "", wb::Mode::Replace}, std::nullopt, false)
                  .error(),
              f.message);
  EXPECT_EQ(wb::sheet::render(worksheet(""), kNs, {"S", {}, "", {}}, std::nullopt, true).error(),
            "Excel 工作表缺少单元格数据");
  // A root in a foreign namespace is reported as an invalid worksheet, even though it has an
  // element called sheetData.
  EXPECT_EQ(wb::sheet::render("<worksheet xmlns=\"other\"><sheetData/></worksheet>", kNs, {"S", {}, "", {}},
                              std::nullopt, true)
                .error(),
            "Excel 工作表 XML 无效");
}

TEST(WorkbookSheet, ColumnWidthsSplitExistingRanges) {
  // A Chinese character counts as two columns, so 2*2 + 2 = 6. With several lines the widest one
  // decides, here "cdef" with 4.
  EXPECT_EQ(wb::sheet::display_width("中文ab"), 6u);
  EXPECT_EQ(wb::sheet::display_width("ab\r\ncdef\n"), 4u);
  EXPECT_EQ(wb::sheet::display_width(""), 0u);
  // A formula counts as 10 whatever its length, because its result is not known when the width is
  // set; this one has 6 characters. A lone "=" is plain text and counts as 1.
  EXPECT_EQ(wb::sheet::value_width(Json("=A1+B1")), 10u);
  EXPECT_EQ(wb::sheet::value_width(Json("=")), 1u);
  EXPECT_EQ(wb::sheet::value_width(Json(12345)), 5u);
  EXPECT_EQ(wb::sheet::value_width(Json(false)), 5u);
  std::string xml = worksheet(
      R"(<cols a="1"><col min="1" max="5" style="2" width="30" customWidth="1"/><!-- c --></cols><sheetData/>)");
  auto tree = wb::parse(xml);
  ASSERT_TRUE(tree);
  const wb::Node* cols = wb::child(*tree, tree->root_node(), "cols");
  std::string col = "<col xmlns=\"" + std::string(kNs) + "\"";
  // The keys are columns, the values content widths. 59 + 2 = 61 is cut to the maximum of 60, and
  // 0 + 2 is raised to 8. Column 3 lies inside the old range 1 to 5, which splits into 1-2, 3 and
  // 4-5, all with style 2; column 7 had no entry and gets a new one.
  auto out = wb::sheet::column_widths(*tree, kNs, cols, {{3, 59}, {7, 0}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"(<cols a="1">)" + col + R"( min="1" max="2" style="2" width="30" customWidth="1"/>)" + col +
                      R"( min="3" max="3" style="2" width="60" customWidth="1"/>)" + col +
                      R"( min="4" max="5" style="2" width="30" customWidth="1"/>)" + col +
                      R"( min="7" max="7" width="8" customWidth="1"/></cols>)");
  // Ranges must run upwards, end at column 16384 at the latest and not share a column, as 1-3 and
  // 3-4 do. A missing min is read as an empty number, hence the message with nothing after the
  // colon.
  for (auto [cols_xml, message] :
       {std::pair{R"(<cols><col min="4" max="2"/></cols>)", "已有 Excel 列宽区间无效或重叠"},
        std::pair{R"(<cols><col min="1" max="16385"/></cols>)", "已有 Excel 列宽区间无效或重叠"},
        std::pair{R"(<cols><col min="1" max="3"/><col min="3" max="4"/></cols>)", "已有 Excel 列宽区间无效或重叠"},
        std::pair{R"(<cols><col max="3"/></cols>)", "Excel 编号无效："}}) {
    std::string text = worksheet(std::string(cols_xml) + "<sheetData/>");
    auto t = wb::parse(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(wb::sheet::column_widths(*t, kNs, wb::child(*t, t->root_node(), "cols"), {{1, 1}}).error(), message);
  }
}

TEST(WorkbookRequest, LimitsAndNames) {
  auto one = [](Json s) { return Json::object({{"path", "a.xlsx"}, {"sheets", Json::array({s})}}).dump(); };
  // write_target checks the request and returns its path, so these cases need no workbook.
  auto run = [](const std::string& args) { return office::write_target("write_xlsx", args); };
  EXPECT_EQ(run(one(sheet("  Data  ", Json::array()))).value(), "a.xlsx");
  auto parsed = wb::Workbook::parse(one(sheet("  Data  ", Json::array())));
  EXPECT_EQ(parsed->sheets[0].name, "Data");
  std::string a31(31, 'a'), a32(32, 'a');
  // The limit counts UTF-16 units. The emoji takes two, so 32766 + 2 = 32768 is one too many
  // although there are just 32767 characters.
  std::string long_text(32767, 'a'), emoji = std::string(32766, 'a') + "😀";
  Json last_row = Json::array({Json::array({1})});
  Json two_rows = Json::array({Json::array({1}), Json::array({2})});
  // 16384 values fill a row from A to XFD exactly; starting at B1 the last one would need column
  // 16385.
  Json wide = Json::array({Json(std::vector<int>(16384, 0))});
  // Most cases come in pairs around a limit. Names may have 31 characters, may hold an apostrophe
  // but not begin with one, and are compared without regard to case. Arguments may be objects or
  // positional arrays, but an array with a missing item, an unknown key and a repeated key are
  // refused. The name ".xlsx" has no extension. The last case is 1 MiB plus one byte.
  struct Case {
    std::string args, error;  // empty error: accepted
  } cases[] = {
      {one(sheet(a31, Json::array())), ""},
      {one(sheet(a32, Json::array())), "工作表名称无效：" + a32},
      {one(sheet("a/b", Json::array())), "工作表名称无效：a/b"},
      {one(sheet("'ab", Json::array())), "工作表名称无效：'ab"},
      {one(sheet("a'b", Json::array())), ""},
      {Json::object(
           {{"path", "a.xlsx"}, {"sheets", Json::array({sheet("Data", Json::array()), sheet("DATA", Json::array())})}})
           .dump(),
       "工作表重复：DATA"},
      {one(sheet("S", last_row, "A1048576")), ""},
      {one(sheet("S", two_rows, "A1048576")), "单元格超出 Excel 范围：S"},
      {one(sheet("S", wide)), ""},
      {one(sheet("S", wide, "B1")), "单元格超出 Excel 范围：S"},
      {one(sheet("S", Json::array(), "XFD1048576")), ""},
      {one(sheet("S", Json::array({Json::array({long_text})}))), ""},
      {one(sheet("S", Json::array({Json::array({emoji})}))), "Excel 单元格文本超过 32767 个字符"},
      {one(sheet("S", Json::array({Json::array({"\x01"})}))), "Office 内容过长或包含不支持的控制字符"},
      {one(sheet("S", Json::array(), "A0")), "Excel 单元格地址无效：A0"},
      {R"({"path":"a.xlsx","sheets":[{"name":"S","rows":[],"mode":{"update":null}}]})", ""},
      {R"({"path":"a.xlsx","sheets":[["S",[[1]],"B2"]],"header_bold":false})", ""},
      {R"(["a.xlsx",[["S",[]]],true,null])", ""},
      {R"(["a.xlsx",[["S",[]]],true])", "无效的 Excel 写入参数"},
      {R"({"path":"a.xlsx","sheets":[{"name":"S","rows":[],"mode":"merge"}]})", "无效的 Excel 写入参数"},
      {R"({"path":"a.xlsx","sheets":[{"name":"S","rows":[]}],"header_bold":null})", "无效的 Excel 写入参数"},
      {R"({"path":"a.xlsx","sheets":[],"extra":1})", "无效的 Excel 写入参数"},
      {R"({"path":"a.xlsx","path":"b.xlsx","sheets":[]})", "无效的 Excel 写入参数"},
      {R"({"path":"a.xlsx","sheets":[]})", "每次需要指定 1 到 100 张工作表"},
      {R"({"path":"a.XLSM","sheets":[{"name":"S","rows":[]}]})", ""},
      {R"({"path":".xlsx","sheets":[{"name":"S","rows":[]}]})", "Excel 文件扩展名必须是 .xlsx 或 .xlsm"},
      {R"({"path":"a.xls","sheets":[{"name":"S","rows":[]}]})", "Excel 文件扩展名必须是 .xlsx 或 .xlsm"},
      {std::string(1048577, ' '), "Excel 写入参数超过 1 MiB"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // Success is mapped to an empty string to match the table, and the arguments are cut to 200
    // characters since some cases are very long.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.args.substr(0, 200);
  }
  // 50000 values in all pass, whichever sheet holds them; one more fails.
  auto cells = [](std::size_t second) {
    // Sheet A always holds 5 * 5000 = 25000 values. Sheet B is filled with rows of at most 5000,
    // so 25001 gives five full rows and one row with a single value, and no row comes near the
    // column limit.
    Json a = Json::array(), b = Json::array();
    for (int i = 0; i < 5; ++i) a.push_back(Json(std::vector<int>(5000, 1)));
    for (std::size_t left = second; left > 0; left -= std::min<std::size_t>(left, 5000))
      b.push_back(Json(std::vector<int>(std::min<std::size_t>(left, 5000), 1)));
    return Json::object({{"path", "a.xlsx"}, {"sheets", Json::array({sheet("A", a), sheet("B", b)})}}).dump();
  };
  EXPECT_TRUE(run(cells(25000)));
  EXPECT_EQ(run(cells(25001)).error(), "每次 Excel 写入支持最多 50000 个单元格");
}

TEST(WorkbookWriter, NewWorkbookParts) {
  auto book = [](std::string path, bool bold) {
    return Json::object(
        {{"path", path}, {"sheets", Json::array({sheet("Data", Json::parse("[[1]]"))})}, {"header_bold", bold}});
  };
  std::string plain = written(book("report.xlsx", false));
  // Without a bold header no styles part is written at all.
  EXPECT_EQ(names(plain), (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/_rels/workbook.xml.rels",
                                                    "xl/workbook.xml", "xl/worksheets/sheet1.xml"}));
  std::string workbook_xml = entry(plain, "xl/workbook.xml");
  // The search text stops after rId because the rest of the id is random.
  EXPECT_NE(workbook_xml.find(R"(name="Data" sheetId="1" r:id="rId)"), std::string::npos) << workbook_xml;
  EXPECT_NE(workbook_xml.find(R"(fullCalcOnLoad="1"/></workbook>)"), std::string::npos);
  EXPECT_NE(entry(plain, "xl/_rels/workbook.xml.rels")
                .find("Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                      "Target=\"worksheets/sheet1.xml\"/></Relationships>"),
            std::string::npos);
  EXPECT_NE(entry(plain, "[Content_Types].xml").find(R"(PartName="/xl/worksheets/sheet1.xml")"), std::string::npos);
  // The extension alone selects the macro-enabled content type, and its case does not matter.
  EXPECT_NE(entry(written(book("macro.XLSM", false)), "[Content_Types].xml")
                .find("application/vnd.ms-excel.sheet.macroEnabled.main+xml"),
            std::string::npos);
  std::string bold = written(book("b.xlsx", true));
  EXPECT_EQ(names(bold).back(), "xl/worksheets/sheet1.xml");
  std::string styles = entry(bold, "xl/styles.xml");
  // One base font plus the bold one makes 2, and likewise for the cell formats. The added format
  // therefore has index 1, which the header cell refers to as s="1".
  EXPECT_NE(styles.find("<fonts count=\"2\">"), std::string::npos) << styles;
  EXPECT_NE(styles.find("<cellXfs count=\"2\">"), std::string::npos);
  EXPECT_NE(entry(bold, "xl/worksheets/sheet1.xml").find(R"(r="A1" s="1")"), std::string::npos);
  // A second bold write finds the style the first added instead of adding another.
  std::string again = written(book("b.xlsx", true), bold);
  EXPECT_EQ(entry(again, "xl/styles.xml"), styles);
  // The same package twice gives the same bytes but for the random relationship ids.
  EXPECT_EQ(names(written(book("report.xlsx", false))), names(plain));
}

TEST(WorkbookWriter, ExistingWorkbookCalcChainAndNames) {
  std::string ns(kNs), rels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
  // The order matters, because the faults below replace parts by index: 2 is the workbook, 5 is
  // sheet1.xml. Sheet "Two" uses the id b, which has no relationship, and sheet3.xml belongs to no
  // sheet; a write that does not concern them must leave both alone.
  office::Parts parts = {
      {"[Content_Types].xml",
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Override PartName="/xl/calcChain.xml" ContentType="x"/></Types>)"},
      {"_rels/.rels", "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"r\" Type=\"" + rels +
                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rels +
           R"("><sheets><sheet name="Sheet1" sheetId="1" r:id="a"/><sheet name="Two" sheetId="5" r:id="b"/></sheets><calcPr calcMode="manual" fullCalcOnLoad="0"/><extLst/></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"a\" Type=\"" + rels +
           "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"c\" Type=\"" + rels +
           "/calcChain\" Target=\"calcChain.xml\"/></Relationships>"},
      {"xl/calcChain.xml", "<calcChain/>"},
      {"xl/worksheets/sheet1.xml", worksheet("<sheetData/>")},
      {"xl/worksheets/sheet3.xml", worksheet("<sheetData/>")},
  };
  std::string before = office::new_package(parts).value();
  std::string after = written(
      Json::object(
          {{"path", "w.xlsx"},
           {"sheets", Json::array({sheet("sheet1", Json::parse("[[1]]")), sheet("New", Json::parse("[[2]]"))})}}),
      before);
  auto list = names(after);
  // The calculation chain lists formula cells and would no longer match after a write. The part is
  // dropped together with its relationship and content type, since a leftover reference would
  // point to nothing.
  EXPECT_EQ(std::find(list.begin(), list.end(), "xl/calcChain.xml"), list.end());
  // sheet2.xml is the first free name, as sheet1.xml and sheet3.xml are taken.
  EXPECT_EQ(list.back(), "xl/worksheets/sheet2.xml");
  std::string book = entry(after, "xl/workbook.xml");
  // The request said "sheet1", but the stored spelling and ids stay.
  EXPECT_NE(book.find(R"(<sheet name="Sheet1" sheetId="1" r:id="a"/>)"), std::string::npos) << book;
  // The new id is one above the highest in use, 5 + 1 = 6, and does not fill the gap after 1.
  EXPECT_NE(book.find(R"(name="New" sheetId="6")"), std::string::npos);
  // Just the one attribute changes from 0 to 1; the manual mode chosen in the workbook is kept.
  EXPECT_NE(book.find(R"(<calcPr calcMode="manual" fullCalcOnLoad="1"/><extLst/>)"), std::string::npos);
  EXPECT_EQ(entry(after, "xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
  EXPECT_EQ(entry(after, "[Content_Types].xml").find("calcChain"), std::string::npos);
  EXPECT_NE(entry(after, "xl/worksheets/sheet1.xml").find("<v>1</v>"), std::string::npos);
  EXPECT_EQ(entry(after, "xl/worksheets/sheet3.xml"), worksheet("<sheetData/>"));
  // Faults of the existing package end the write with their message.
  auto with = [&](std::size_t index, std::string text) {
    // Works on a copy, so each fault starts from the intact parts and contains one change.
    office::Parts changed = parts;
    changed[index].second = std::move(text);
    return office::new_package(changed).value();
  };
  // Names just sheet1, so the errors below come from the workbook or from that sheet's part.
  Json one = Json::object({{"path", "w.xlsx"}, {"sheets", Json::array({sheet("sheet1", Json::parse("[[1]]"))})}});
  // The workbook faults include two names that differ in case alone and a sheet without a
  // relationship id, which leaves no way to find its part. In the last case 0xFF can never occur
  // in UTF-8, and the message names the entry.
  struct Fault {
    std::string package, message;
  } faults[] = {
      {with(5, "<!DOCTYPE x [<!ENTITY a 'b'>]>" + worksheet("<sheetData/>")), "文档包含不支持的 XML 文档类型声明"},
      {with(5, worksheet("<sheetData><row r=\"x\"/></sheetData>")), "Excel 编号无效：x"},
      {with(2, "<workbook xmlns=\"urn:other\"><sheets/></workbook>"), "Excel 工作簿 XML 命名空间无效"},
      {with(2, "<workbook xmlns=\"" + ns + "\"/>"), "Excel 工作簿缺少工作表列表"},
      {with(2, "<workbook xmlns=\"" + ns +
                   "\"><sheets><sheet name=\"A\" sheetId=\"1\"/><sheet name=\"a\" sheetId=\"2\"/></sheets></workbook>"),
       "Excel 工作簿有重名工作表"},
      {with(2, "<workbook xmlns=\"" + ns + "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\"/></sheets></workbook>"),
       "工作表缺少关系 ID"},
      {with(5, "<worksheet>\xff</worksheet>"), "Excel 部件 xl/worksheets/sheet1.xml 必须使用 UTF-8"},
  };
  for (const auto& f : faults) EXPECT_EQ(write(one, f.package).error(), f.message);
  EXPECT_FALSE(write(one, std::string("not a zip")));

  // Done after the faults above, because `with` copies these parts. An external target lies
  // outside the package, so it cannot serve as the main workbook part.
  parts[1].second = "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"r\" Type=\"" + rels +
                    "/officeDocument\" Target=\"xl/workbook.xml\" TargetMode=\"External\"/></Relationships>";
  EXPECT_EQ(write(Json::object({{"path", "w.xlsx"}, {"sheets", Json::array({sheet("S", Json::array())})}}),
                  office::new_package(parts).value())
                .error(),
            "找不到 Excel 工作簿主部件");
}

}  // namespace
