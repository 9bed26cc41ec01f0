// Every attachment format read against an independent reader's answer on fixtures that
// LibreOffice, zip, 7z and bsdtar make once for the program (see fixtures/make_fixtures.py),
// paging to the end, hostile packages read in a child process whose peak memory is
// measured, and every reader's faults (damaged, cut short, encrypted, not the kind named)
// said in our own words.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "agent_server/attachments/attachments.hpp"
#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/sheet.hpp"
#include "agent_server/attachments/texts.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"
#include "platform/text/text.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace attachments = tovira_app_server::attachments;
namespace document = tovira_app_server::attachments::document;
namespace texts = tovira_app_server::attachments::texts;
using document::Json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

document::Query query(const std::string& arguments) {
  auto q = document::Query::from(*tovira::platform::json::parse(arguments));
  EXPECT_TRUE(q) << arguments;
  return q ? *q : document::Query{};
}

class Formats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/tovira-doc-fixtures-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = new fs::path(pattern);
    std::string command = std::string("/usr/bin/python3 ") + TOVIRA_SOURCE_DIR +
                          "/tests/agent_server/attachments/fixtures/make_fixtures.py " + dir_->string() + " > " +
                          (*dir_ / "make.log").string() + " 2>&1";
    made_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (dir_) fs::remove_all(*dir_, ignored);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made_) << slurp(*dir_ / "make.log"); }

  static std::string file(const std::string& name) { return slurp(*dir_ / name); }

  // The whole text of one section, read page by page through nextOffset with a small window.
  static std::string read_all(const std::string& name, const std::string& extra, uint64_t limit = 7) {
    std::string bytes = file(name);
    std::string text;
    uint64_t offset = 0;
    for (int pages = 0; pages < 100000; ++pages) {
      auto page = document::parse(name, bytes,
                                  query(R"({"mode":"read","offset":)" + std::to_string(offset) + R"(,"limit":)" +
                                        std::to_string(limit) + extra + "}"));
      EXPECT_TRUE(page) << name << extra << ": " << (page ? "" : page.error());
      if (!page) return text;
      text += (*page)["text"].get<std::string>();
      if (!(*page)["truncated"].get<bool>()) {
        EXPECT_FALSE(page->contains("nextOffset"));
        EXPECT_EQ((*page)["total"].get<uint64_t>(), text.size());
        return text;
      }
      offset = (*page)["nextOffset"];
    }
    ADD_FAILURE() << "no last page";
    return text;
  }

  static std::string read_one(const std::string& name, const std::string& extra) {
    auto page = document::parse(name, file(name), query(R"({"mode":"read")" + extra + "}"));
    return page ? (*page)["text"].get<std::string>() : "ERROR " + page.error().message;
  }

  static std::string error_of(const std::string& name, const std::string& arguments) {
    auto page = document::parse(name, file(name), query(arguments));
    return page ? "no error: " + page->dump() : page.error().message;
  }

  static std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
    return out;
  }

  static inline fs::path* dir_ = nullptr;
  static inline bool made_ = false;
};

std::string without_space(std::string_view s, std::string_view also = "") {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c)) && also.find(c) == std::string_view::npos) out += c;
  return out;
}

TEST_F(Formats, EachFormatsTextEqualsTheIndependentReaders) {
  // Word package against python-docx, paragraph by paragraph (table cells included).
  EXPECT_EQ(read_all("report.docx", ""), file("report.docx.expected"));
  // PDF against pdftotext, page by page.
  std::string page = read_all("report.pdf", R"(,"section":1)");
  EXPECT_EQ(page, run("pdftotext -f 1 -l 1 " + (*dir_ / "report.pdf").string() + " -"));
  // Word binary against antiword, which lays tables out with bars and pads lines.
  EXPECT_EQ(without_space(read_all("report.doc", "")),
            without_space(run("antiword -w 0 " + (*dir_ / "report.doc").string()), "|"));
  // Workbook against openpyxl: shared strings in runs, inline strings, shared formulas'
  // results, a merged range, a 1904 date and a built-in date format, a boolean.
  EXPECT_EQ(read_all("book.xlsx", ""), file("book.xlsx.sheet1.expected"));
  EXPECT_EQ(read_all("book.xlsx", R"(,"section":2)"), file("book.xlsx.sheet2.expected"));
  // The presentation in presentation order, with its notes but not the slide-number field.
  EXPECT_EQ(read_all("deck.pptx", ""), "开场标题\nOpening line\n\nSpeaker notes\n慢慢讲\n");
  EXPECT_EQ(read_all("deck.pptx", R"(,"section":2)"), "第二张幻灯片\n要点一\n");
}

TEST_F(Formats, LegacyBinariesConvertedByLibreOfficeReadLikeTheirSources) {
  // The binary presentation keeps each text once, then its notes (the binary notes slide
  // has no placeholder types to tell the number field apart).
  std::string first = read_all("deck.ppt", "");
  EXPECT_EQ(first.substr(0, first.find("\nSpeaker notes\n")), "开场标题\nOpening line");
  EXPECT_NE(first.find("\nSpeaker notes\n慢慢讲"), std::string::npos) << first;
  EXPECT_EQ(read_all("deck.ppt", R"(,"section":2)"), "第二张幻灯片\n要点一");
  // The XLS written from the workbook reads as the workbook does: formula results, the
  // boolean, the 1904 dates with their fraction of a second.
  EXPECT_EQ(read_all("book.xls", ""), file("book.xlsx.sheet1.expected"));
  EXPECT_EQ(read_all("book.xls", R"(,"section":2)"), file("book.xlsx.sheet2.expected"));
  // Its shared strings continued over many records, strings split between them included.
  EXPECT_EQ(read_all("strings.xls", "", 65536), file("strings.xlsx.sheet1.expected"));
}

TEST_F(Formats, ArchivesListTheirFilesAndReadOneMemberLikeAnUpload) {
  const std::string chinese = "压缩包里的说明文字。\nsecond line\n";
  for (const char* name : {"pack.zip", "pack.7z", "pack.tar", "pack.tgz"}) {
    auto listing = document::parse(name, file(name), query("{}"));
    ASSERT_TRUE(listing) << name << listing.error();
    EXPECT_EQ(
        (*listing)["members"].dump(),
        R"([{"name":"docs/说明.txt","size":43,"supported":true},{"name":"picture.png","size":8,"supported":false}])")
        << name;
    EXPECT_EQ(read_all(name, R"(,"member":"docs/说明.txt")", 5), chinese) << name;
    EXPECT_EQ(error_of(name, R"({"mode":"read"})"), texts::kNeedMember) << name;
    EXPECT_EQ(error_of(name, R"({"member":"missing.txt"})"), texts::kNoMember) << name;
  }
  EXPECT_EQ(error_of("pack.zip", R"({"mode":"read","member":"picture.png"})"), texts::kMemberNotReadable);
  EXPECT_EQ(error_of("pack.7z", R"({"mode":"read","member":"picture.png"})"), texts::kMemberUnsupported);
  // An encrypted 7z member is listed, never read.
  EXPECT_EQ(error_of("locked.7z", R"({"mode":"read","member":"docs/说明.txt"})"), texts::kMemberUnsupported);
  // A gzip of one file lists that file under the name without ".gz".
  std::string gz = run("printf '一行\\n' | gzip -c");
  auto single = document::parse("note.txt.gz", gz, query(R"({"mode":"read","member":"note.txt"})"));
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ((*single)["text"], "一行\n");
  EXPECT_EQ(document::parse("gz", gz, query("{}")).error(), texts::kBadGzipName);
}

// Runs the read in a child and gives its error text and peak resident memory in KiB.
std::pair<std::string, long> read_in_child(const std::string& name, const std::string& bytes,
                                           const std::string& arguments) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {"pipe", 0};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto page = document::parse(name, bytes, query(arguments));
    std::string text = page ? "no error" : page.error().message;
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return {text, usage.ru_maxrss};
}

TEST_F(Formats, HostileInputsAreRefusedWithinBoundedMemory) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* arguments;
    std::string error;
  };
  std::string escape_listing;
  std::vector<Case> cases = {
      {"many.zip", file("many.zip"), "{}", texts::kTooManyEntries},
      {"bomb.zip", file("bomb.zip"), R"({"mode":"read","member":"zeros.txt"})", texts::kExpandedTooLarge},
      {"liar.zip", file("liar.zip"), R"({"mode":"read","member":"small.txt"})", texts::kExpandedTooLarge},
      {"escape.zip", file("escape.zip"), R"({"mode":"read","member":"../evil.txt"})", texts::kNoMember},
      {"corner.xlsx", file("corner.xlsx"), R"({"mode":"read"})", texts::kSheetTooLong},
  };
  // A Word binary whose header says it is encrypted.
  std::string doc = file("report.doc");
  for (std::size_t at = 0; at + 12 <= doc.size(); at += 512)
    if (doc.compare(at, 2, "\xEC\xA5") == 0) {
      doc[at + 11] = static_cast<char>(doc[at + 11] | 0x01);
      break;
    }
  cases.push_back({"secret.doc", doc, "{}", texts::kEncryptedDoc});
  for (const Case& c : cases) {
    auto [error, peak_kib] = read_in_child(c.name, c.bytes, c.arguments);
    EXPECT_EQ(error, c.error) << c.name;
    // The input, the 64 MiB expansion cap and the program itself, never the bomb's size.
    // (AddressSanitizer's shadow of the 64 MiB buffers and its quarantine count in the peak
    // there, so the bound holds for the application's own allocator only.)
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak_kib, 192 * 1024) << c.name;
#else
    (void)peak_kib;
#endif
  }
  auto listing = document::parse("escape.zip", file("escape.zip"), query("{}"));
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)["members"].dump(), R"([{"name":"ok.txt","size":6,"supported":true}])");
}

// ---- Byte surgery on the fixtures: one fault at a time ----

uint32_t le(std::string_view s, std::size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

void put_le(std::string& s, std::size_t at, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// A member's central header, local header and data in a ZIP (no ZIP64).
struct ZipEntry {
  std::size_t central = 0, local = 0, data = 0, packed = 0;
};

ZipEntry zip_entry(const std::string& zip, std::string_view name) {
  std::size_t end = zip.rfind("PK\x05\x06");
  if (end == std::string::npos) return {};
  std::size_t at = le(zip, end + 16, 4);
  for (uint32_t i = 0, n = le(zip, end + 10, 2); i < n && zip.compare(at, 4, "PK\x01\x02") == 0; ++i) {
    uint32_t name_size = le(zip, at + 28, 2);
    std::size_t next = at + 46 + name_size + le(zip, at + 30, 2) + le(zip, at + 32, 2);
    if (std::string_view(zip).substr(at + 46, name_size) == name) {
      std::size_t local = le(zip, at + 42, 4);
      return {at, local, local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2), le(zip, at + 20, 4)};
    }
    at = next;
  }
  return {};
}

// The ZIP faults, done to `member` of `zip`.
std::string zip_fault(std::string zip, std::string_view member, std::string_view fault) {
  ZipEntry e = zip_entry(zip, member);
  EXPECT_NE(e.central, 0u) << member;
  if (e.central == 0) return zip;
  if (fault == "cut short") return zip.substr(0, zip.size() / 2);
  if (fault == "directory damaged") {
    zip[e.central + 3] = 0x7F;
  } else if (fault == "member damaged") {
    for (std::size_t i = e.packed / 4; i < e.packed / 2 + 1; ++i) zip[e.data + i] = static_cast<char>(~zip[e.data + i]);
  } else if (fault == "member encrypted") {
    zip[e.local + 6] |= 1;
    zip[e.central + 8] |= 1;
  } else if (fault == "member packed by an unknown method") {
    put_le(zip, e.local + 8, 97, 2);
    put_le(zip, e.central + 10, 97, 2);
  } else if (fault == "member missing") {
    zip[e.local + 30 + member.size() - 1] = '~';
    zip[e.central + 46 + member.size() - 1] = '~';
  }
  return zip;
}

// The directory entry of a compound file's stream, found by its UTF-16 name.
std::size_t compound_entry(const std::string& file, std::u16string_view name) {
  std::string wide;
  for (char16_t c : name) wide += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  for (std::size_t at = file.find(wide); at != std::string::npos; at = file.find(wide, at + 1))
    if (at % 128 == 0 && le(file, at + 64, 2) == 2 * (name.size() + 1)) return at;
  ADD_FAILURE() << "no directory entry";
  return std::string::npos;
}

// The compound-file faults, done to `stream`; a damaged stream must be one of the small
// ones kept in 64-byte blocks.
std::string compound_fault(std::string file, std::u16string_view stream, std::string_view fault) {
  std::size_t entry = compound_entry(file, stream);
  if (entry == std::string::npos) return file;
  if (fault == "cut short") return file.substr(0, 1024);
  if (fault == "stream missing") file[entry + 2 * (stream.size() - 1)] = '~';
  if (fault == "stream damaged") {
    // More blocks than its chain holds, still below the 4096 bytes of the small-block area.
    EXPECT_LT(le(file, entry + 120, 4), 4000u);
    put_le(file, entry + 120, 4000, 4);
  }
  return file;
}

std::string flipped(std::string bytes, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
  return bytes;
}

// Whether the text holds a CJK ideograph (U+4E00 to U+9FFF: lead bytes E4 to E9).
bool chinese(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0xE4 && static_cast<unsigned char>(text[i]) <= 0xE9) return true;
  return false;
}

constexpr const char* kNotAFile = "这不是压缩包，也不是文档，只是一段普通的文字。\n";

TEST_F(Formats, EveryReaderSaysEachFaultInItsOwnWords) {
  using Read = std::function<tovira::platform::Result<std::string>(const std::string&, const std::string&)>;
  auto attachment = [](std::string arguments) -> Read {
    return [arguments](const std::string& name, const std::string& bytes) -> tovira::platform::Result<std::string> {
      auto page = document::parse(name, bytes, query(arguments));
      if (!page) return std::unexpected(page.error());
      return page->dump();
    };
  };
  Read read_office = [](const std::string& name, const std::string& bytes) -> tovira::platform::Result<std::string> {
    auto page = tovira_app_server::office::read_workspace_office(bytes, Json::object({{"path", name}}));
    if (!page) return std::unexpected(page.error());
    return page->dump();
  };
  Read edit_docx = [](const std::string& name, const std::string& bytes) {
    return tovira_app_server::office::write_render(
        "edit_docx", Json::object({{"path", name}, {"old_text", "季度"}, {"new_text", "年度"}}).dump(), bytes);
  };
  Read update_xlsx = [](const std::string& name, const std::string& bytes) {
    Json sheet = Json::object({{"name", "数据"}, {"rows", Json::parse("[[7]]")}, {"start", "D4"}, {"mode", "update"}});
    return tovira_app_server::office::write_render(
        "write_xlsx", Json::object({{"path", name}, {"sheets", Json::array({sheet})}}).dump(), bytes);
  };
  Read read_member = attachment(R"({"mode":"read","member":"docs/说明.txt"})");
  Read read_first = attachment(R"({"mode":"read","section":1})");
  Read list = attachment("{}");
  struct Case {
    std::string reader, fault, name;
    std::string bytes;
    Read read;
    std::string sentence;
  };
  std::vector<Case> cases;
  auto tar_kind = [](const char* kind) { return tovira::platform::text::fill(texts::kArchiveNotRecognized, kind); };

  // Every reader of a ZIP package, with the member it must read.
  struct Package {
    std::string reader, name, member;
    Read read;
  };
  const std::vector<Package> packages = {
      {"read_attachment zip", "pack.zip", "docs/说明.txt", read_member},
      {"read_attachment docx", "report.docx", "word/document.xml", read_first},
      {"read_attachment xlsx", "book.xlsx", "xl/workbook.xml", read_first},
      {"read_attachment pptx", "deck.pptx", "ppt/presentation.xml", read_first},
      {"read_office docx", "report.docx", "word/document.xml", read_office},
      {"read_office xlsx", "book.xlsx", "xl/workbook.xml", read_office},
      {"read_office pptx", "deck.pptx", "ppt/presentation.xml", read_office},
      {"edit_docx", "report.docx", "word/document.xml", edit_docx},
      {"write_xlsx update", "book.xlsx", "xl/workbook.xml", update_xlsx},
  };
  for (const auto& p : packages) {
    std::string bytes = file(p.name);
    cases.push_back({p.reader, "not a package", p.name, kNotAFile, p.read, texts::kZipNotPackage});
    for (auto [fault, sentence] : std::initializer_list<std::pair<const char*, const char*>>{
             {"cut short", texts::kZipDamaged},
             {"directory damaged", texts::kZipDamaged},
             {"member damaged", texts::kZipMemberDamaged},
             {"member encrypted", texts::kZipEncrypted},
             {"member packed by an unknown method", texts::kZipMethod},
             {"member missing", p.name == "pack.zip" ? texts::kNoMember : texts::kZipNoEntry},
         })
      cases.push_back({p.reader, fault, p.name, zip_fault(bytes, p.member, fault), p.read, sentence});
  }

  // The ZIP writer of the Office tools, over bytes that are no package.
  Read patch = [](const std::string&, const std::string& bytes) {
    return tovira_app_server::office::patch_package(bytes, {{"word/document.xml", "<w:document/>"}});
  };
  cases.push_back(
      {"Office ZIP writer", "not a package", "report.docx", kNotAFile, patch,
       tovira::platform::text::fill(tovira_app_server::office::texts::kZipWriteFailedBecause, texts::kZipNotPackage)});

  // TAR, plain and inside gzip.
  std::string tar = file("pack.tar");
  std::size_t last = tar.rfind("picture.png");
  std::size_t member_data = tar.find("压缩包里的说明文字");
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(member_data, std::string::npos);
  cases.push_back({"read_attachment tar", "not a package", "pack.tar", std::string(kNotAFile) + std::string(2048, ' '),
                   read_member, tar_kind("TAR")});
  cases.push_back({"read_attachment tar", "cut short in a header", "pack.tar", tar.substr(0, last + 64), read_member,
                   texts::kArchiveDamaged});
  cases.push_back({"read_attachment tar", "cut short in a member", "pack.tar", tar.substr(0, member_data + 8),
                   read_member, texts::kArchiveMemberUnreadable});
  std::string tgz = file("pack.tgz");
  cases.push_back({"read_attachment tgz", "not a package", "pack.tgz", kNotAFile, read_member, texts::kGzipNotGzip});
  cases.push_back({"read_attachment tgz", "cut short", "pack.tgz", tgz.substr(0, tgz.size() / 2), read_member,
                   texts::kGzipTruncated});
  cases.push_back({"read_attachment tgz", "stream damaged", "pack.tgz",
                   flipped(tgz, tgz.size() / 3, tgz.size() / 3 + 8), read_member, texts::kGzipDamaged});

  // 7z and RAR.
  std::string seven = file("pack.7z");
  cases.push_back({"read_attachment 7z", "not a package", "pack.7z", kNotAFile, read_member, tar_kind("7z")});
  cases.push_back({"read_attachment 7z", "cut short", "pack.7z", seven.substr(0, seven.size() / 2), read_member,
                   texts::kArchiveDamaged});
  cases.push_back({"read_attachment 7z", "member damaged", "pack.7z", flipped(seven, 40, 48), read_member,
                   texts::kArchiveMemberUnreadable});
  cases.push_back(
      {"read_attachment 7z", "names encrypted", "hidden.7z", file("hidden.7z"), list, texts::kArchiveEncrypted});
  cases.push_back({"read_attachment 7z", "member encrypted", "locked.7z", file("locked.7z"), read_member,
                   texts::kMemberUnsupported});
  cases.push_back({"read_attachment rar", "not a package", "pack.rar", kNotAFile, list, tar_kind("RAR")});
  cases.push_back({"read_attachment rar", "cut short", "pack.rar", std::string("Rar!\x1a\x07\x00\xcf\x90", 9), list,
                   texts::kArchiveDamaged});

  // The compound files of Word, PowerPoint and Excel 97-2003.
  struct Legacy {
    std::string reader, name;
    std::u16string main, small;
  };
  for (const Legacy& l :
       std::vector<Legacy>{{"read_attachment doc", "report.doc", u"WordDocument", u"1Table"},
                           {"read_attachment ppt", "deck.ppt", u"PowerPoint Document", u"Current User"},
                           {"read_attachment xls", "book.xls", u"Workbook", u"Workbook"}}) {
    std::string bytes = file(l.name);
    cases.push_back({l.reader, "not a compound file", l.name, kNotAFile, read_first, texts::kCompoundNotFile});
    cases.push_back({l.reader, "cut short", l.name, compound_fault(bytes, l.main, "cut short"), read_first,
                     texts::kCompoundDamaged});
    cases.push_back({l.reader, "stream missing", l.name, compound_fault(bytes, l.main, "stream missing"), read_first,
                     texts::kCompoundNoStream});
    cases.push_back({l.reader, "stream damaged", l.name, compound_fault(bytes, l.small, "stream damaged"), read_first,
                     texts::kCompoundStreamDamaged});
  }

  // Encrypted: the Word header's flag, the PowerPoint user atom's token, a workbook whose
  // first record after its BOF is FILEPASS.
  auto replaced = [](std::string bytes, std::string_view what, std::string_view with, std::size_t skip = 0) {
    std::size_t at = bytes.find(what);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) bytes.replace(at + skip, with.size(), with);
    return bytes;
  };
  std::string doc = file("report.doc");
  for (std::size_t at = 0; at + 12 <= doc.size(); at += 512)
    if (doc.compare(at, 2, "\xEC\xA5") == 0) {
      doc[at + 11] = static_cast<char>(doc[at + 11] | 0x01);
      break;
    }
  cases.push_back({"read_attachment doc", "encrypted", "report.doc", doc, read_first, texts::kEncryptedDoc});
  cases.push_back({"read_attachment ppt", "encrypted", "deck.ppt",
                   replaced(file("deck.ppt"), "\x5F\xC0\x91\xE3", "\xDF\xC4\xD1\xF3"), read_first,
                   texts::kEncryptedPpt});
  cases.push_back({"read_attachment xls", "encrypted", "book.xls",
                   replaced(file("book.xls"), std::string_view("\x09\x08\x10\x00\x00\x06\x05\x00", 8),
                            std::string_view("\x2F\x00", 2), 20),
                   read_first, texts::kEncryptedXls});

  // Plain text that is not what its byte order mark or its lack of one says.
  cases.push_back({"read_attachment txt", "not UTF-8", "notes.txt", "caf\xE9", read_first, texts::kBadUtf8});
  cases.push_back({"read_attachment txt", "a lone surrogate", "notes.txt", std::string("\xFF\xFE\x00\xD8", 4),
                   read_first, texts::kBadSurrogate});

  // PDF.
  std::string pdf = file("report.pdf");
  cases.push_back({"read_attachment pdf", "not a PDF", "report.pdf", kNotAFile, read_first, texts::kPdfUnreadable});
  cases.push_back({"read_attachment pdf", "cut short", "report.pdf", pdf.substr(0, pdf.size() / 3), read_first,
                   texts::kPdfUnreadable});
  cases.push_back(
      {"read_attachment pdf", "encrypted", "locked.pdf", file("locked.pdf"), read_first, texts::kPdfLocked});

  for (const Case& c : cases) {
    auto read = c.read(c.name, c.bytes);
    if (read) {
      ADD_FAILURE() << c.reader << ", " << c.fault << " read: " << *read;
      continue;
    }
    EXPECT_EQ(read.error().message, c.sentence) << c.reader << ", " << c.fault;
    // Ours, not a library's English (a constant could hold that too).
    EXPECT_TRUE(chinese(read.error().message)) << c.reader << ", " << c.fault << ": " << read.error().message;
  }
}

TEST_F(Formats, SharedFormulasExpandForEveryCellTheyCover) {
  // The reader's formulas of C2:C4 against openpyxl's.
  // The workbook reads its parts from these bytes as it goes, so they outlive it.
  const std::string bytes = file("book.xlsx");
  auto book = document::open_xlsx(bytes);
  ASSERT_TRUE(book) << book.error();
  auto grid = (*book)->sheet(0);
  ASSERT_TRUE(grid) << grid.error();
  std::string formulas;
  for (const auto& cell : grid->cells)
    if (cell.col == 2 && !cell.formula.empty()) formulas += "=" + cell.formula + "\n";
  EXPECT_EQ(formulas, file("book.xlsx.formulas.expected"));
  EXPECT_EQ(document::shift_formula("B2*2", 1, 0), "B3*2");
  EXPECT_EQ(document::shift_formula("SUM($A$1:B2)+\"C3\"", 2, 1), "SUM($A$1:C4)+\"C3\"");
  EXPECT_EQ(document::shift_formula("A1", -1, 0), "#REF!");
}

TEST_F(Formats, AForkReadsTheSourcesAttachmentsUntilEveryOwnerIsDeleted) {
  tovira::testing::TempHome home;
  attachments::Store store(home.path() / "config" / "attachments" / "documents");
  auto staged = store.stage("source", "report.docx", file("report.docx"));
  ASSERT_TRUE(staged) << staged.error();
  std::string id = (*staged)["id"];
  ASSERT_TRUE(store.bind("source", {{id, (*staged)["claimToken"]}}));
  auto grant = store.grant_fork("source", "fork");
  ASSERT_TRUE(grant);
  grant->keep();
  auto original = store.original_record("fork", id);
  ASSERT_TRUE(original) << original.error();
  auto page = document::parse(original->first.name, original->second, query(R"({"mode":"read"})"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["text"], file("report.docx.expected"));
  ASSERT_TRUE(store.revoke_sessions({"source"}));
  EXPECT_EQ(store.original_record("source", id).error(), texts::kNotOwned);
  EXPECT_TRUE(store.original_record("fork", id));
  ASSERT_TRUE(store.revoke_sessions({"fork"}));
  EXPECT_EQ(store.original_record("fork", id).error(), texts::kNotOwned);
}

}  // namespace
