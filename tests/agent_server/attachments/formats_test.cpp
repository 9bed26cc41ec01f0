// Every attachment format read against an independent reader's answer on fixtures that
// LibreOffice, zip, 7z and bsdtar make once for the program (see fixtures/make_fixtures.py),
// paging to the end, and hostile packages read in a child process whose peak memory is
// measured.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent_server/attachments/attachments.hpp"
#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/sheet.hpp"
#include "agent_server/attachments/texts.hpp"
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
