// Reading a stored text attachment for the model: the arguments, the section list and the
// byte-window pages that never split a character.
#include "agent_server/attachments/document.hpp"

#include <gtest/gtest.h>

#include "agent_server/attachments/attachments.hpp"
#include "agent_server/attachments/texts.hpp"

namespace {

namespace document = tovira_app_server::attachments::document;
namespace texts = tovira_app_server::attachments::texts;
using document::Json;

// A refused query fails the test but still returns a default Query, so the calling test runs on.
document::Query query(const std::string& arguments) {
  auto q = document::Query::from(*tovira::platform::json::parse(arguments));
  EXPECT_TRUE(q) << arguments;
  return q ? *q : document::Query{};
}

TEST(AttachmentDocument, ArgumentsAreCheckedByKeyAndType) {
  EXPECT_TRUE(document::Query::from(*tovira::platform::json::parse(R"({"attachmentId":null,"mode":"read"})")));
  // In turn: an unknown mode, a negative offset, a number given as a string, an unknown key, and
  // JSON that is not an object. A null attachmentId, above, is allowed.
  for (const char* bad : {R"({"mode":"all"})", R"({"offset":-1})", R"({"limit":"5"})", R"({"page":1})", "[]"})
    EXPECT_FALSE(document::Query::from(*tovira::platform::json::parse(bad))) << bad;
}

TEST(AttachmentDocument, TextFilesListOneSectionAndPageByBytes) {
  // Without a mode the answer is the section list: text stays empty, and total counts sections. In
  // read mode total is the size in bytes.
  Json index = *document::parse("notes.md", "hello", query("{}"));
  EXPECT_EQ(index.dump(),
            R"({"sections":[{"number":1,"kind":"text","label":"notes.md"}],"total":1,"text":"","truncated":false})");
  // Without a limit a page holds 131072 bytes, so 300000 bytes take three pages. The third starts
  // at 2 × 131072 = 262144 and holds the remaining 37856, with no nextOffset since nothing
  // follows.
  std::string big(300'000, 'a');
  auto first = *document::parse("big.txt", big, query(R"({"mode":"read"})"));
  EXPECT_EQ(first["text"].get<std::string>().size(), 131'072u);
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["total"], 300'000);
  EXPECT_EQ(first["nextOffset"], 131'072);
  auto third = *document::parse("big.txt", big, query(R"({"mode":"read","offset":262144})"));
  EXPECT_EQ(third["text"].get<std::string>().size(), 37'856u);
  EXPECT_EQ(third["truncated"], false);
  EXPECT_FALSE(third.contains("nextOffset"));

  std::string wide = "\xE4\xBD\xA0rest";  // a three-byte character first
  // A limit of 1 falls inside the first character, so the page grows to its full three bytes.
  // Returning nothing would leave a reader that follows nextOffset stuck at 0.
  auto one = *document::parse("w.txt", wide, query(R"({"mode":"read","limit":1})"));
  EXPECT_EQ(one["text"], "\xE4\xBD\xA0");
  EXPECT_EQ(one["nextOffset"], 3);
  // Offset 1 points into the middle of the character and is refused, not moved to a boundary.
  EXPECT_EQ(document::parse("w.txt", wide, query(R"({"mode":"read","offset":1})")).error(), texts::kBadTextOffset);
  // The text is 3 + 4 = 7 bytes. Offset 7 is exactly the end and gives an empty last page; offset
  // 8 lies past it and is an error.
  auto end = *document::parse("w.txt", wide, query(R"({"mode":"read","offset":7})"));
  EXPECT_EQ(end["text"], "");
  EXPECT_EQ(end["truncated"], false);
  EXPECT_EQ(document::parse("w.txt", wide, query(R"({"mode":"read","offset":8})")).error(), texts::kBadTextOffset);
}

TEST(AttachmentDocument, RefusalsAndEncodings) {
  EXPECT_EQ(document::parse("a.txt", "x", query(R"({"limit":0})")).error(), texts::kBadRange);
  // Sections are numbered from 1, so 0 is a bad range whatever the file holds.
  EXPECT_EQ(document::parse("a.pdf", "x", query(R"({"section":0})")).error(), texts::kBadRange);
  EXPECT_EQ(document::parse("a.pdf", "x", query(R"({"member":"m"})")).error(), texts::kMemberNotArchive);
  EXPECT_EQ(document::parse("a.txt", "x", query(R"({"mode":"read","section":2})")).error(), texts::kNoSection);
  EXPECT_EQ(document::parse("a.bin", "x", query("{}")).error(), texts::kUnreadableKind);
  // The explicit length keeps the NUL byte in the string; built from the literal alone it would
  // stop after "a".
  EXPECT_EQ(document::parse("a.txt", std::string("a\0b", 3), query("{}")).error(), texts::kBinary);
  EXPECT_EQ(*document::decode_text("\xEF\xBB\xBFhi"), "hi");
  EXPECT_EQ(*document::decode_text(std::string("\xFF\xFEh\0i\0", 6)), "hi");
  // Big-endian after FE FF. The units D83D and DE00 form a surrogate pair: 0x10000 + (0x3D << 10)
  // + 0x200 = U+1F600, four bytes in UTF-8.
  EXPECT_EQ(*document::decode_text(std::string("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8)), "h\xF0\x9F\x98\x80");
  // One byte after the mark is half a UTF-16 unit.
  EXPECT_EQ(document::decode_text("\xFF\xFEh").error(), texts::kBadUtf16);
  // Little-endian 00 DC is the unit DC00, a low surrogate with no high one before it.
  EXPECT_FALSE(document::decode_text(std::string("\xFF\xFE\x00\xDC", 4)));
  // C3 opens a two-byte UTF-8 sequence that never gets its second byte.
  EXPECT_FALSE(document::decode_text("\xC3"));
  EXPECT_EQ(document::extension("Report.PDF"), "pdf");
  // A name without a dot counts as its own extension, in lower case.
  EXPECT_EQ(document::extension("Makefile"), "makefile");
}

// Every kind an upload may have is answered: the kinds whose reader is not part of this
// build say so in the model's words, archives with or without a member, and a member on a
// file that is no archive is still refused as such.
TEST(AttachmentDocument, EveryStoredKindHasAReaderThatReportsDamagedBytes) {
  for (const char* name : {"Q3 report.PDF", "a.doc", "a.xls", "a.ppt", "a.docx", "a.xlsx", "a.pptx", "b.zip", "b.rar",
                           "b.tar", "b.tgz", "b.7z", "a.tar.gz"}) {
    EXPECT_TRUE(tovira_app_server::attachments::can_store(name)) << name;
    for (const char* args : {"{}", R"({"mode":"read"})", R"({"mode":"read","section":2,"offset":5,"limit":10})"}) {
      // The four bytes are just the opening signature of a zip entry, so no name here can yield a
      // page. What matters is that the error differs from the one for unsupported kinds.
      auto page = document::parse(name, "PK\x03\x04", query(args));
      ASSERT_FALSE(page) << name << args;
      EXPECT_NE(page.error(), texts::kUnreadableKind) << name << args;
    }
  }
  // Storing and reading agree on what is unsupported. Only the last suffix counts for "x.tgz.bak",
  // so the tgz inside the name does not help.
  for (const char* name : {"image.png", "README", "x.tgz.bak"}) {
    EXPECT_FALSE(tovira_app_server::attachments::can_store(name)) << name;
    EXPECT_EQ(document::parse(name, "x", query("{}")).error(), texts::kUnreadableKind) << name;
  }
  for (const char* name : {"a.docx", "a.txt"})
    EXPECT_EQ(document::parse(name, "x", query(R"({"member":"m"})")).error(), texts::kMemberNotArchive) << name;
  // The range check comes before the kind.
  EXPECT_EQ(document::parse("b.zip", "x", query(R"({"limit":0,"member":"m"})")).error(), texts::kBadRange);
}

}  // namespace
