// PDF reading under bounds: a document whose content inflates far beyond its size is ended
// at the time limit with a clear text, a stop ends the read at once, and a long document
// read page by page is loaded a few times, not once a page, without ever answering a
// changed file from what an earlier one held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/pdf.hpp"
#include "agent_server/attachments/texts.hpp"
#include "platform/json/json.hpp"
#include "tests/support/rerun.hpp"

namespace {

namespace document = tovira_app_server::attachments::document;
namespace texts = tovira_app_server::attachments::texts;
using Json = tovira::platform::json::Json;

// A PDF with one page per content stream; a stream given as compressed is marked so.
std::string make_pdf(const std::vector<std::pair<std::string, bool>>& contents) {
  std::vector<std::string> objects;
  std::size_t n = contents.size();
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    const auto& [data, flate] = contents[i];
    objects.push_back("<< /Length " + std::to_string(data.size()) + (flate ? " /Filter /FlateDecode" : "") +
                      " >>\nstream\n" + data + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    std::string o = std::to_string(off);
    out += std::string(10 - o.size(), '0') + o + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string text_page(const std::string& words) { return "BT /F1 24 Tf 72 700 Td (" + words + ") Tj ET"; }

std::string deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      data.size(), 1),
            Z_OK);
  out.resize(size);
  return out;
}

document::Query read_query(std::size_t section) {
  return *document::Query::from(Json::object({{"mode", "read"}, {"section", section}}));
}

TEST(PdfLimits, AContentStreamThatInflatesFarBeyondItsSizeEndsAtTheTimeLimit) {
  // About a hundred kilobytes that inflate to 96 MB of drawing operators: many seconds of
  // work for the reader, nothing to extract.
  std::string ops;
  ops.reserve(96u << 20);
  while (ops.size() < (96u << 20)) ops += "1 0 0 1 0 0 cm\n";
  std::string bomb = make_pdf({{text_page("before"), false}, {deflate(ops), true}});
  ASSERT_LT(bomb.size(), 1u << 20);
  document::forget_pdf_texts();
  document::PdfLimits limits;
  limits.time = std::chrono::milliseconds(800);
  limits.window_pages = 1;
  auto started = std::chrono::steady_clock::now();
  auto read = document::pdf(bomb, read_query(2), limits);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(read) << read->dump();
  EXPECT_EQ(read.error(), texts::kPdfTimeLimit);
  EXPECT_LT(seconds, 3.0);
  // The page before it reads as usual.
  auto first = document::pdf(bomb, read_query(1), limits);
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE((*first)["text"].get<std::string>().find("before"), std::string::npos);
}

// A sanitized build's allocator pads every block and keeps freed ones aside, and a failed
// allocation ends the process with the sanitizer's report whatever the caller would do with
// it. Its reading child therefore meets its memory limit inside the sanitizer's allocator and
// ends there, before the reader can answer with its own text.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// The child may grow by its memory limit beyond what it inherits, free heap included, so the
// case runs in a process of its own, whose heap holds nothing freed by other cases. In a
// sanitized build the child ends by that limit in the sanitizer's form (above); the reader's
// own text is checked in the normal build.
TEST(PdfLimits, AReadThatNeedsMoreThanItsMemoryEndsWithThatText) {
  if (!::getenv("TOVIRA_TEST_PDF_FRESH")) {
    tovira::testing::Rerun run("PdfLimits.AReadThatNeedsMoreThanItsMemoryEndsWithThatText",
                               {{"TOVIRA_TEST_PDF_FRESH", "1"}});
    pid_t pid = run.spawn();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return;
  }
  // One page of a few megabytes of text, laid out by the reader into far more.
  std::string words;
  while (words.size() < (3u << 20)) words += "word ";
  std::string pdf = make_pdf({{deflate(text_page(words)), true}});
  document::forget_pdf_texts();
  document::PdfLimits limits;
  limits.memory = 4u << 20;
  // The reading child writes the sanitizer's report, if any, where this process writes its own.
  std::filesystem::path report_path =
      std::filesystem::temp_directory_path() / ("tovira-pdf-memory-" + std::to_string(::getpid()) + ".log");
  int saved_stderr = -1;
  if (kSanitizedAllocator) {
    int fd = ::open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    saved_stderr = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  auto read = document::pdf(pdf, read_query(1), limits);
  if (kSanitizedAllocator) {
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
  }
  ASSERT_FALSE(read);
  if (kSanitizedAllocator) {
    std::ifstream in(report_path, std::ios::binary);
    std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(report_path);
    EXPECT_TRUE(read.error() == texts::kPdfMemoryLimit ||
                report.find("AddressSanitizer: allocator is out of memory") != std::string::npos)
        << read.error() << "\n"
        << report.substr(0, 4000);
  } else {
    EXPECT_EQ(read.error(), texts::kPdfMemoryLimit);
  }
  // Within its memory the same document reads.
  EXPECT_TRUE(document::pdf(pdf, read_query(1)));
}

TEST(PdfLimits, AStoppedReadEndsAtOnce) {
  std::string ops;
  while (ops.size() < (96u << 20)) ops += "1 0 0 1 0 0 cm\n";
  std::string bomb = make_pdf({{deflate(ops), true}});
  document::forget_pdf_texts();
  auto started = std::chrono::steady_clock::now();
  document::Query q = read_query(1);
  q.stop = [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(200); };
  auto read = document::parse("bomb.pdf", bomb, q);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), texts::kPdfInterrupted);
  EXPECT_LT(seconds, 1.5);
}

TEST(PdfLimits, PagesReadOneByOneLoadTheDocumentAFewTimesAndAChangedFileIsReadAgain) {
  std::vector<std::pair<std::string, bool>> pages, other;
  for (int i = 1; i <= 150; ++i) {
    pages.emplace_back(text_page("Page number " + std::to_string(i)), false);
    other.emplace_back(text_page("Other words " + std::to_string(i)), false);
  }
  std::string pdf = make_pdf(pages);
  std::string changed = make_pdf(other);
  document::forget_pdf_texts();
  std::size_t before = document::pdf_children_started();
  auto listing = document::parse("long.pdf", pdf, *document::Query::from(Json::object()));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ((*listing)["total"], 150);
  for (int i = 1; i <= 150; ++i) {
    auto page = document::parse("long.pdf", pdf, read_query(i));
    ASSERT_TRUE(page) << i << page.error();
    EXPECT_NE((*page)["text"].get<std::string>().find("Page number " + std::to_string(i)), std::string::npos) << i;
  }
  EXPECT_LE(document::pdf_children_started() - before, 4u);
  // A different file, even read under the same name, is read from its own bytes.
  for (int i : {1, 80, 150}) {
    auto page = document::parse("long.pdf", changed, read_query(i));
    ASSERT_TRUE(page) << page.error();
    EXPECT_NE((*page)["text"].get<std::string>().find("Other words " + std::to_string(i)), std::string::npos) << i;
  }
  // Past the last page.
  EXPECT_EQ(document::parse("long.pdf", pdf, read_query(151)).error(), texts::kNoSection);
}

}  // namespace
