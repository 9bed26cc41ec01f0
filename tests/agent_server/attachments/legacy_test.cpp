// Legacy PowerPoint structures built record by record inside a compound file the test
// writes itself, so the reader meets exactly the nesting and edit chains under test; and
// the Office XML text rules on small parts.
#include "agent_server/attachments/legacy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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
  EXPECT_EQ(book.error(), "compound file has no workbook stream");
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
