// Attachment reading: the text of every page of a 300-page PDF through read_attachment's
// reader against pdftotext on the same file, as the median of interleaved rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent_server/attachments/document.hpp"
#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace document = tovira_app_server::attachments::document;

struct Pdf {
  tovira::testing::TempHome home;
  fs::path file;
  std::string bytes;
  int pages = 0;
  Pdf() {
    fs::path html = home.path() / "long.html";
    {
      std::ofstream out(html);
      out << "<html><head><meta charset=\"utf-8\"></head><body>";
      for (int page = 0; page < 300; ++page) {
        out << "<h2 style=\"page-break-before: always\">第 " << page + 1 << " 页</h2>";
        for (int p = 0; p < 12; ++p)
          out << "<p>段落 " << p << "：季度收入与支出的说明文字, with some English words in between to fill the "
              << "line and make the page realistic.</p>";
      }
      out << "</body></html>";
    }
    std::string command = "cd " + home.path().string() + " && HOME=" + home.path().string() +
                          " soffice --headless --convert-to pdf:writer_web_pdf_Export long.html >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    file = home.path() / "long.pdf";
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    auto listing = document::parse("long.pdf", bytes, *document::Query::from(*tovira::platform::json::parse("{}")));
    if (listing) pages = (*listing)["total"].get<int>();
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double read_all_pages(const Pdf& pdf) {
  auto start = std::chrono::steady_clock::now();
  for (int page = 1; page <= pdf.pages; ++page) {
    auto q = document::Query::from(
        *tovira::platform::json::parse(R"({"mode":"read","section":)" + std::to_string(page) + "}"));
    auto text = document::parse("long.pdf", pdf.bytes, *q);
    benchmark::DoNotOptimize(text);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double pdftotext(const Pdf& pdf) {
  auto start = std::chrono::steady_clock::now();
  std::string command = "pdftotext " + pdf.file.string() + " /dev/null";
  if (std::system(command.c_str()) != 0) return 0;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_PdfTextVsPdftotext(benchmark::State& state) {
  static Pdf pdf;
  if (pdf.pages == 0) {
    state.SkipWithError("the PDF could not be made");
    return;
  }
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
      ours.push_back(read_all_pages(pdf));
      theirs.push_back(pdftotext(pdf));
    }
    state.counters["pages"] = pdf.pages;
    state.counters["read_attachment_ms"] = median(ours);
    state.counters["pdftotext_ms"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
  }
}
BENCHMARK(BM_PdfTextVsPdftotext)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
