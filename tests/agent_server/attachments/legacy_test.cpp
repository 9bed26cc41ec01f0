// Legacy PowerPoint structures built record by record inside a compound file the test
// writes itself, so the reader meets exactly the nesting and edit chains under test; and
// the Office XML text rules on small parts.
#include "agent_server/attachments/legacy.hpp"

#include <gtest/gtest.h>

#include <codecvt>
#include <cstring>
#include <fstream>
#include <iterator>
#include <locale>

#include "agent_server/attachments/office.hpp"
#include "agent_server/attachments/sheet.hpp"
#include "agent_server/attachments/texts.hpp"

namespace {

namespace document = tovira_app_server::attachments::document;
namespace texts = tovira_app_server::attachments::texts;

void put16(std::string& s, std::size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::size_t at, uint32_t v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16);
}
std::string u32(uint32_t v) {
  std::string s(4, '\0');
  put32(s, 0, v);
  return s;
}

// One record: header word (recVer | recInstance << 4), type, body.
std::string rec(uint16_t word, uint16_t type, const std::string& body) {
  std::string h(8, '\0');
  put16(h, 0, word);
  put16(h, 2, type);
  put32(h, 4, static_cast<uint32_t>(body.size()));
  return h + body;
}
std::string container(uint16_t type, const std::string& body, uint16_t instance = 0) {
  return rec(static_cast<uint16_t>(0xF | (instance << 4)), type, body);
}

// A version 3 compound file with the given streams, each padded to 4 KiB so that all of
// them live in regular 512-byte sectors: sector 0 holds the allocation table, sector 1 the
// directory, the streams follow one after another.
std::string compound(const std::vector<std::pair<std::u16string, std::string>>& streams) {
  std::string header(512, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(header, 24, 0x3E);
  put16(header, 26, 3);
  put16(header, 28, 0xFFFE);
  put16(header, 30, 9);
  put16(header, 32, 6);
  put32(header, 44, 1);           // allocation-table sectors
  put32(header, 48, 1);           // first directory sector
  put32(header, 56, 4096);        // mini stream cut-off
  put32(header, 60, 0xFFFFFFFE);  // no mini allocation table
  put32(header, 68, 0xFFFFFFFE);  // no further table sectors
  for (std::size_t at = 76; at < 512; at += 4) put32(header, at, 0xFFFFFFFF);
  put32(header, 76, 0);
  std::string fat(512, '\xFF');
  put32(fat, 0, 0xFFFFFFFD);
  put32(fat, 4, 0xFFFFFFFE);
  std::string dir(512, '\0');
  auto entry = [&](int index, const std::u16string& name, uint8_t type, uint32_t start, uint32_t size, uint32_t right,
                   uint32_t child) {
    std::size_t at = static_cast<std::size_t>(index) * 128;
    for (std::size_t i = 0; i < name.size(); ++i) put16(dir, at + 2 * i, name[i]);
    put16(dir, at + 64, static_cast<uint32_t>(2 * (name.size() + 1)));
    dir[at + 66] = static_cast<char>(type);
    dir[at + 67] = 1;  // black
    put32(dir, at + 68, 0xFFFFFFFF);
    put32(dir, at + 72, right);
    put32(dir, at + 76, child);
    put32(dir, at + 116, start);
    put32(dir, at + 120, size);
  };
  entry(0, u"Root Entry", 5, 0xFFFFFFFE, 0, 0xFFFFFFFF, 1);
  for (int i = 2; i < 4; ++i) entry(i, u"", 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF);
  std::string body;
  uint32_t sector = 2;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    std::string data = streams[i].second;
    data.resize(std::max<std::size_t>((data.size() + 511) / 512 * 512, 4096), '\0');
    uint32_t count = static_cast<uint32_t>(data.size() / 512);
    for (uint32_t k = 0; k < count; ++k) put32(fat, 4 * (sector + k), k + 1 < count ? sector + k + 1 : 0xFFFFFFFE);
    entry(static_cast<int>(i) + 1, streams[i].first, 2, sector, static_cast<uint32_t>(data.size()),
          i + 1 < streams.size() ? static_cast<uint32_t>(i) + 2 : 0xFFFFFFFF, 0xFFFFFFFF);
    sector += count;
    body += data;
  }
  return header + fat + dir + body;
}

// A presentation of one slide whose container holds `depth` nested containers around one
// text atom, with the edit chain's last edit pointing at `last_edit` (0 for none).
std::string presentation(int depth, uint32_t last_edit_offset_delta = 0, bool encrypted = false) {
  std::string text = rec(0, 0x0FA8, "Hello");
  for (int i = 0; i < depth; ++i) text = container(0x0FF0 + 0x10, text);
  std::string slide = container(0x03EE, text);
  std::string slide_list = container(0x0FF0, rec(0, 0x03F3, u32(2) + std::string(16, '\0')));
  std::string document_record = container(0x03E8, slide_list);
  std::string stream = document_record;
  uint32_t slide_at = static_cast<uint32_t>(stream.size());
  stream += slide;
  uint32_t dir_at = static_cast<uint32_t>(stream.size());
  // Persist ids 1 (the document) and 2 (the slide).
  stream += rec(0, 0x1772, u32(1 | (2u << 20)) + u32(0) + u32(slide_at));
  uint32_t edit_at = static_cast<uint32_t>(stream.size());
  uint32_t last = last_edit_offset_delta ? edit_at + last_edit_offset_delta - 1 : 0;
  stream += rec(0, 0x0FF5, u32(0) + u32(0) + u32(last) + u32(dir_at) + u32(1) + u32(0) + u32(0));
  std::string user =
      rec(0, 0x0FF6, u32(20) + u32(encrypted ? 0xF3D1C4DF : 0xE391C05F) + u32(edit_at) + std::string(8, '\0'));
  return compound({{u"Current User", user}, {u"PowerPoint Document", stream}});
}

document::Query query(const std::string& arguments) {
  return *document::Query::from(*tovira::platform::json::parse(arguments));
}

TEST(LegacyPowerPoint, NestingAndEditChainsAreBounded) {
  for (int depth : {3, 62}) {
    auto fits = document::legacy::powerpoint(presentation(depth), query(R"({"mode":"read"})"));
    ASSERT_TRUE(fits) << depth << ": " << fits.error();
    EXPECT_EQ((*fits)["text"], "Hello");
  }
  struct Case {
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {presentation(100), texts::kLegacyBroken},
      {presentation(3, 1), texts::kLegacyBroken},  // the last edit is the current one: a cycle
      {presentation(3, 0, true), texts::kEncryptedPpt},
  };
  for (const Case& c : cases) {
    auto page = document::legacy::powerpoint(c.bytes, query(R"({"mode":"read"})"));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.error);
  }
  // Index mode does not open the slide containers.
  auto listing = document::legacy::powerpoint(presentation(100), query("{}"));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ((*listing)["total"], 1);
}

TEST(LegacyWord, FieldInstructionsAreDroppedAndMarksMapped) {
  EXPECT_EQ(document::legacy::clean_word(u"A\x13PAGE\x14"
                                         u"3\x15"
                                         u"B\r\x07\x13nested\x13x\x15\x15"
                                         u"C"),
            u"A3B\n\tC");
}

// An XLS whose workbook stream, kept in the small-block area, states 2739 bytes over a chain
// of three 64-byte blocks (a case the fuzzer found: the XLS library copied past its buffer
// reading it). It is refused before that library sees it; the real XLS files of the fixtures
// read through the rebuilt container (formats_test).
TEST(LegacyExcel, StreamLongerThanItsChainIsRefusedBeforeTheXlsReader) {
  std::ifstream in(
      std::string(TOVIRA_SOURCE_DIR) + "/tests/fuzz/regressions/legacy_xls/mini_stream_longer_than_its_chain",
      std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(bytes.empty());
  auto book = document::open_xls(bytes);
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error(), texts::kCompoundStreamDamaged);
}

// ---- Excel 97-2003 workbooks, record by record ----

// One BIFF record: type, length, body.
std::string biff(uint16_t type, const std::string& body) {
  std::string h(4, '\0');
  put16(h, 0, type);
  put16(h, 2, static_cast<uint32_t>(body.size()));
  return h + body;
}
std::string u16s(uint32_t v) {
  std::string s(2, '\0');
  put16(s, 0, v);
  return s;
}
std::string f64s(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}
std::string bof(uint16_t version, uint16_t kind) {
  return biff(0x0809, u16s(version) + u16s(kind) + std::string(version == 0x0600 ? 12 : 4, '\0'));
}
// A cell record's row, column and style, then its own fields.
std::string cell(uint16_t type, uint32_t row, uint32_t col, uint32_t xf, const std::string& rest) {
  return biff(type, u16s(row) + u16s(col) + u16s(xf) + rest);
}
// A BIFF8 string: 16-bit count, width flag, characters (Latin-1 or UTF-16LE).
std::string wide(const std::u16string& text) {
  std::string out = u16s(static_cast<uint32_t>(text.size())) + "\x01";
  for (char16_t c : text) out += u16s(c);
  return out;
}
std::string narrow(const std::string& text) { return u16s(static_cast<uint32_t>(text.size())) + '\0' + text; }

// A workbook stream: the globals (after their BOF), one BOUNDSHEET per sheet pointing at it,
// EOF, then each sheet's records between its BOF and EOF.
std::string workbook_stream(const std::string& globals, const std::vector<std::pair<std::string, std::string>>& sheets,
                            uint16_t version = 0x0600) {
  // BIFF8 sheet names are written as UTF-16 (the test's names are UTF-8), BIFF5 ones as the
  // bytes given.
  auto bound = [&](uint32_t at, const std::string& name) {
    std::string body = u32(at) + std::string(2, '\0');
    if (version != 0x0600) return biff(0x0085, body + static_cast<char>(name.size()) + name);
    std::u16string units = std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t>().from_bytes(name);
    body += static_cast<char>(units.size());
    body += '\x01';
    for (char16_t c : units) body += u16s(c);
    return biff(0x0085, body);
  };
  std::size_t head = bof(version, 5).size() + globals.size() + biff(0x000A, "").size();
  for (const auto& [name, records] : sheets) head += bound(0, name).size();
  std::string out = bof(version, 5) + globals;
  std::string tail;
  for (const auto& [name, records] : sheets) {
    out += bound(static_cast<uint32_t>(head + tail.size()), name);
    tail += bof(version, 0x10) + records + biff(0x000A, "");
  }
  return out + biff(0x000A, "") + tail;
}
std::string xls(const std::string& stream, const char16_t* name = u"Workbook") { return compound({{name, stream}}); }

std::string read_sheet(const std::string& bytes, int section = 1) {
  auto page = document::parse("book.xls", bytes, query(R"({"mode":"read","section":)" + std::to_string(section) + "}"));
  return page ? (*page)["text"].get<std::string>() : "ERROR " + page.error().message;
}

TEST(LegacyExcel, CellsOfEveryKindReadFromTheirRecords) {
  // Shared strings: the second one's characters run on into a CONTINUE record, which starts
  // with its own width flag (wide there), and a rich string's runs and a phonetic block are
  // stepped over, the runs split between two records.
  std::string sst = biff(0x00FC, u32(4) + u32(4) + narrow("plain") + u16s(6) + std::string(1, '\0') + "abc");
  sst += biff(0x003C, "\x01" + u16s(u'\u4E2D') + u16s(u'\u6587') + u16s('!'));
  sst += biff(0x003C, u16s(2) + "\x0C" + u16s(1) + u32(4) + "ri" + std::string("\x01\x00", 2));
  sst += biff(0x003C, std::string("\x02\x00", 2) + "\x01\x02\x03\x04" + narrow(""));
  // Styles: 0 general, 1 the built-in date format 14, 2 a custom date-time code, 3 a custom
  // code whose letters are all inside quotes (no date).
  std::string globals = biff(0x0022, u16s(0)) + biff(0x041E, u16s(164) + narrow("yyyy-mm-dd hh:mm:ss")) +
                        biff(0x041E, u16s(165) + narrow("0.0\" days\""));
  for (uint32_t format : {0u, 14u, 164u, 165u}) globals += biff(0x00E0, u16s(0) + u16s(format) + std::string(16, '\0'));
  globals += sst;
  std::string rows;
  rows += cell(0x00FD, 0, 0, 0, u32(0));                                   // A1 plain
  rows += cell(0x00FD, 0, 1, 0, u32(1));                                   // B1 abc中文!
  rows += cell(0x00FD, 0, 2, 0, u32(2));                                   // C1 ri
  rows += cell(0x0204, 0, 3, 0, wide(u"标签"));                            // D1 a LABEL
  rows += cell(0x027E, 1, 0, 0, u32((1234u << 2) | 3));                    // A2 12.34 (integer, hundredths)
  rows += cell(0x027E, 1, 1, 0, u32(static_cast<uint32_t>(-5) << 2 | 2));  // B2 -5
  rows += cell(0x0203, 1, 2, 1, f64s(45356.0));                            // C2 2024-03-05 as a date
  rows += cell(0x0203, 1, 3, 2, f64s(45356.58825));                        // D2 with a time
  rows += cell(0x0203, 1, 4, 3, f64s(2.5));                                // E2 quoted letters: a number
  // A3:C3 in one MULRK: 1, 2.5 (the high bits of a double), 3.
  uint64_t bits;
  double half = 2.5;
  std::memcpy(&bits, &half, 8);
  rows += biff(0x00BD, u16s(2) + u16s(0) + u16s(0) + u32(1u << 2 | 2) + u16s(0) +
                           u32(static_cast<uint32_t>(bits >> 32)) + u16s(0) + u32(3u << 2 | 2) + u16s(2));
  // Formulas: a number, a text result in the STRING after a SHRFMLA, a boolean, an error.
  std::string string_result = std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8);
  rows += cell(0x0006, 3, 0, 0, f64s(42) + std::string(6, '\0'));
  rows += cell(0x0006, 3, 1, 0, string_result + std::string(6, '\0')) + biff(0x04BC, std::string(10, '\0')) +
          biff(0x0207, narrow("text result"));
  rows += cell(0x0006, 3, 2, 0, std::string("\x01\x00\x01\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0'));
  rows += cell(0x0006, 3, 3, 0, std::string("\x02\x00\x07\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0'));
  // BOOLERR: false and #N/A; a BLANK holds nothing.
  rows += cell(0x0205, 4, 0, 0, std::string("\x00\x00", 2)) + cell(0x0205, 4, 1, 0, "\x2A\x01");
  rows += cell(0x0201, 4, 2, 0, "");
  // An embedded chart's substream: its records are not the sheet's cells.
  rows += bof(0x0600, 0x20) + cell(0x0203, 9, 9, 0, f64s(99)) + biff(0x000A, "");
  // The same cell stored twice: the later record holds.
  rows += cell(0x00FD, 4, 3, 0, u32(0)) + cell(0x0204, 4, 3, 0, narrow("later"));
  std::string bytes = xls(workbook_stream(globals, {{"数据", rows}, {"Empty", ""}}));
  EXPECT_EQ(read_sheet(bytes),
            "plain\tabc中文!\tri\t标签\t\n"
            "12.34\t-5\t2024-03-05 00:00:00\t2024-03-05 14:07:04.800\t2.5\n"
            "1\t2.5\t3\t\t\n"
            "42\ttext result\ttrue\t#DIV/0!\t\n"
            "false\t#N/A\t\tlater\t\n");
  EXPECT_EQ(read_sheet(bytes, 2), "");
  auto listing = document::parse("book.xls", bytes, query("{}"));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ((*listing)["sections"].dump(),
            R"([{"number":1,"kind":"sheet","label":"数据"},{"number":2,"kind":"sheet","label":"Empty"}])");
  // The 1904 date system moves serial 0 to 1904-01-01.
  std::string in_1904 =
      xls(workbook_stream(biff(0x0022, u16s(1)) + biff(0x00E0, u16s(0) + u16s(14) + std::string(16, '\0')),
                          {{"S", cell(0x0203, 0, 0, 0, f64s(1.5))}}));
  EXPECT_EQ(read_sheet(in_1904), "1904-01-02 12:00:00\n");
}

// Excel 95 keeps 8-bit text in the code page its CODEPAGE record names, in a stream called
// "Book", with one-byte counts for sheet names.
TEST(LegacyExcel, Excel95TextIsReadInItsCodePage) {
  std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文
  auto label = [](uint32_t col, const std::string& text) {
    return cell(0x0204, 0, col, 0, u16s(static_cast<uint32_t>(text.size())) + text);
  };
  std::string chinese = workbook_stream(biff(0x0042, u16s(936)), {{gbk, label(0, gbk) + label(1, "abc")}}, 0x0500);
  EXPECT_EQ(read_sheet(xls(chinese, u"Book")), "中文\tabc\n");
  auto listing = document::parse("book.xls", xls(chinese, u"Book"), query("{}"));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ((*listing)["sections"][0]["label"], "中文");
  // Without a code page, windows-1252: 0x80 is the euro sign.
  std::string western = workbook_stream("", {{"S", label(0, "\x80 5")}}, 0x0500);
  EXPECT_EQ(read_sheet(xls(western, u"Book")), "€ 5\n");
}

TEST(LegacyExcel, HostileRecordsAreRefusedOrSteppedOver) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;  // the sheet's text, or "ERROR " and the error
  };
  // One long shared string in 1100 cells: more text than a sheet may show.
  std::string long_string = biff(0x00FC, u32(1) + u32(1) + narrow(std::string(8000, 'x')));
  std::string sheet_of_many;
  for (uint32_t row = 0; row < 1100; ++row) sheet_of_many += cell(0x00FD, row, 0, 0, u32(0));
  std::string sst_claiming_more = biff(0x00FC, u32(0xFFFFFFFF) + u32(0xFFFFFFFF) + narrow("only"));
  const Case cases[] = {
      {"a shared string index past the table",
       xls(workbook_stream(sst_claiming_more, {{"S", cell(0x00FD, 0, 0, 0, u32(1))}})),
       std::string("ERROR ") + texts::kBadWorkbook},
      {"a table that claims more strings than it holds",
       xls(workbook_stream(sst_claiming_more, {{"S", cell(0x00FD, 0, 0, 0, u32(0))}})), "only\n"},
      {"a string whose characters run past its table",
       xls(workbook_stream(biff(0x00FC, u32(1) + u32(1) + u16s(500) + "\x01" + "ab"), {{"S", ""}})),
       std::string("ERROR ") + texts::kBadWorkbook},
      {"a password-protected workbook", xls(workbook_stream(biff(0x002F, std::string(6, '\0')), {{"S", ""}})),
       std::string("ERROR ") + texts::kEncryptedXls},
      {"a sheet offset past the stream",
       xls(bof(0x0600, 5) + biff(0x0085, u32(1u << 30) + std::string(2, '\0') + "\x01\x00S") + biff(0x000A, "")),
       std::string("ERROR ") + texts::kBadWorkbook},
      {"not a workbook at all", xls(biff(0x1234, "nothing")), std::string("ERROR ") + texts::kBadWorkbook},
      {"cell records too short for their fields, and a record running past the stream",
       xls(workbook_stream(
           "", {{"S", biff(0x00FD, u16s(0) + u16s(0)) + biff(0x0203, u16s(0) + u16s(0) + u16s(0) + "x") +
                          cell(0x0204, 0, 0, 0, u16s(900) + "\x01" + "ab") + cell(0x0204, 1, 1, 0, narrow("kept")) +
                          std::string("\x03\x02\xFF\x7F", 4)}})),
       "kept\n"},
      {"two cells at opposite corners of the sheet",
       xls(workbook_stream(
           "", {{"S", cell(0x027E, 0, 0, 0, u32(1u << 2 | 2)) + cell(0x027E, 65535, 255, 0, u32(1u << 2 | 2))}})),
       std::string("ERROR ") + texts::kSheetTooLong},
      {"more text than the sheet text limit can show", xls(workbook_stream(long_string, {{"S", sheet_of_many}})),
       std::string("ERROR ") + texts::kSheetTooLong},
  };
  for (const Case& c : cases) EXPECT_EQ(read_sheet(c.bytes), c.text) << c.what;
}

// A mutated workbook whose sheet records crashed the XLS library the reader once used, even
// inside a container libgsf had rebuilt; it now reads through the records' own checks.
TEST(LegacyExcel, TheWorkbookThatCrashedTheLibraryReaderReads) {
  std::ifstream in(std::string(TOVIRA_SOURCE_DIR) + "/tests/fuzz/regressions/legacy_xls/sheet_records_out_of_shape",
                   std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(bytes.empty());
  auto listing = document::parse("book.xls", bytes, query("{}"));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ((*listing)["total"], 2);
  for (int section : {1, 2}) {
    auto page =
        document::parse("book.xls", bytes, query(R"({"mode":"read","section":)" + std::to_string(section) + "}"));
    EXPECT_TRUE(page || !page.error().message.empty());
  }
}

TEST(OfficeXml, WordTabsCountInRunsAndNestedParagraphsKeepTheirText) {
  struct Case {
    const char* xml;
    document::XmlKind kind;
    const char* text;
  };
  const Case cases[] = {
      // A tab stop in paragraph properties is no character; a tab in a run is.
      {"<w:p><w:pPr><w:tabs><w:tab/></w:tabs></w:pPr><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>",
       document::XmlKind::Word, "a\tb\n"},
      // A text box paragraph inside a run keeps its own line, the outer one its text.
      {"<w:p><w:r><w:t>outer</w:t><w:txbxContent><w:p><w:r><w:t>inner</w:t></w:r></w:p></w:txbxContent></w:r>"
       "<w:r><w:t> end</w:t></w:r></w:p>",
       document::XmlKind::Word, "inner\nouter end\n"},
      {"<w:body><w:p/><w:p><w:r><w:t xml:space=\"preserve\"> x &amp; y </w:t><w:br/></w:r></w:p></w:body>",
       document::XmlKind::Word, " x & y \n\n"},
      {"<a:p><a:r><a:t>slide</a:t></a:r><a:tab/></a:p>", document::XmlKind::Slide, "slide\n"},
      {"<p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph type=\"body\"/></p:nvPr></p:nvSpPr><a:p><a:r><a:t>Talk slowly"
       "</a:t></a:r></a:p></p:sp><p:sp><p:nvSpPr><p:nvPr><p:ph type=\"sldNum\"/></p:nvPr></p:nvSpPr><a:p><a:r>"
       "<a:t>3</a:t></a:r></a:p></p:sp></p:spTree>",
       document::XmlKind::Notes, "Talk slowly\n"},
  };
  for (const Case& c : cases) {
    std::string xml = std::string("<root xmlns:w=\"w\" xmlns:a=\"a\" xmlns:p=\"p\">") + c.xml + "</root>";
    auto text = document::extract_xml(xml, c.kind);
    ASSERT_TRUE(text) << c.xml << ": " << text.error();
    EXPECT_EQ(*text, c.text) << c.xml;
  }
  EXPECT_EQ(
      document::extract_xml("<!DOCTYPE x [<!ENTITY e \"boom\">]><x><t>&e;</t></x>", document::XmlKind::Word).error(),
      texts::kDoctype);
  EXPECT_EQ(document::resolve_office_target("ppt", "slides/../slides/./slide1.xml"), "ppt/slides/slide1.xml");
  EXPECT_EQ(document::resolve_office_target("ppt/slides", "../../../x.xml"), std::nullopt);
  EXPECT_EQ(document::numbered_part("ppt/slides/slide07.xml", "ppt/slides/slide"), 7u);
  EXPECT_EQ(document::numbered_part("ppt/slides/slide1a.xml", "ppt/slides/slide"), std::nullopt);
}

}  // namespace
