// The Office tools against python-docx and openpyxl doing the same work in the same run:
// edit_docx replacing one phrase in a 20 MiB Word package, write_xlsx making a workbook of
// 50,000 cells, and read_office reading a window of that sheet (the whole sheet is parsed).
// Each figure is the median of interleaved rounds; the reference times start after Python's
// imports, so the ratio charges neither side for start-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_server/office/office.hpp"
#include "agent_server/office/workbook.hpp"
#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace office = tovira_app_server::office;
using office::Json;

constexpr int kRows = 5000, kCols = 10, kRounds = 3;
constexpr std::string_view kMarker = "唯一的标记句子", kReplacement = "已经替换的句子";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs the reference helper and returns the milliseconds it printed (0 on failure).
double reference(const std::string& args) {
  std::string command =
      std::string("/usr/bin/python3 ") + TOVIRA_SOURCE_DIR + "/bench/helpers/office_reference.py " + args;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[64] = {};
  bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !got) return 0;
  return std::atof(line);
}

Json sheet_rows() {
  Json rows = Json::array();
  for (int r = 0; r < kRows; ++r) {
    Json row = Json::array();
    for (int c = 0; c < kCols; ++c) {
      if (c % 3 == 0)
        row.push_back("条目" + std::to_string(r) + "-" + std::to_string(c));
      else
        row.push_back(r * 10 + c + 0.5);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_EditDocx20MiBVsPythonDocx(benchmark::State& state) {
  tovira::testing::TempHome home;
  fs::path file = home.path() / "big.docx";
  reference("make-docx " + file.string() + " " + std::string(kMarker) + " 20971520");
  if (!fs::exists(file)) {
    state.SkipWithError("the document could not be made");
    return;
  }
  std::string bytes = slurp(file);
  std::string arguments =
      Json::object({{"path", "big.docx"}, {"old_text", kMarker}, {"new_text", kReplacement}}).dump();
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
      tovira::platform::Result<std::string> edited;
      ours.push_back(timed([&] { edited = office::write_render("edit_docx", arguments, bytes); }));
      if (!edited) {
        state.SkipWithError(edited.error().message.c_str());
        return;
      }
      theirs.push_back(reference("edit-docx " + file.string() + " " + std::string(kMarker) + " " +
                                 std::string(kReplacement) + " " + (home.path() / "theirs.docx").string()));
    }
    state.counters["package_mib"] = static_cast<double>(bytes.size()) / (1 << 20);
    state.counters["edit_docx_ms"] = median(ours);
    state.counters["python_docx_ms"] = median(theirs);
    state.counters["ratio"] = median(theirs) > 0 ? median(ours) / median(theirs) : 0;
  }
}
BENCHMARK(BM_EditDocx20MiBVsPythonDocx)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Workbook50kCellsVsOpenpyxl(benchmark::State& state) {
  tovira::testing::TempHome home;
  fs::path theirs_file = home.path() / "theirs.xlsx";
  std::string arguments =
      Json::object(
          {{"path", "ours.xlsx"}, {"sheets", Json::array({Json::object({{"name", "数据"}, {"rows", sheet_rows()}})})}})
          .dump();
  Json window = Json::object({{"path", "theirs.xlsx"}, {"range", "A1:J200"}});
  std::string dims = " " + std::to_string(kRows) + " " + std::to_string(kCols);
  for (auto _ : state) {
    std::vector<double> write_ours, write_theirs, read_ours, read_theirs;
    for (int round = 0; round < kRounds; ++round) {
      tovira::platform::Result<std::string> written;
      write_ours.push_back(timed([&] { written = office::write_render("write_xlsx", arguments, std::nullopt); }));
      write_theirs.push_back(reference("write-xlsx " + theirs_file.string() + dims));
      if (!written || write_theirs.back() == 0) {
        state.SkipWithError(written ? "openpyxl could not write the workbook" : written.error().message.c_str());
        return;
      }
      // Both readers read the openpyxl-made workbook, so neither reads its own writer's layout.
      std::string bytes = slurp(theirs_file);
      tovira::platform::Result<Json> page;
      read_ours.push_back(timed([&] { page = office::read_workspace_office(bytes, window); }));
      if (!page) {
        state.SkipWithError(page.error().message.c_str());
        return;
      }
      read_theirs.push_back(reference("read-xlsx " + theirs_file.string() + " 200 " + std::to_string(kCols)));
    }
    state.counters["cells"] = kRows * kCols;
    state.counters["write_xlsx_ms"] = median(write_ours);
    state.counters["openpyxl_write_ms"] = median(write_theirs);
    state.counters["write_ratio"] = median(write_ours) / median(write_theirs);
    state.counters["read_office_ms"] = median(read_ours);
    state.counters["openpyxl_read_ms"] = median(read_theirs);
    state.counters["read_ratio"] = median(read_theirs) > 0 ? median(read_ours) / median(read_theirs) : 0;
  }
}
BENCHMARK(BM_Workbook50kCellsVsOpenpyxl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The workbook editor's tree over a 600,000-cell sheet part: the peak resident growth of the
// parse, measured in a child so no earlier figure's high-water mark hides it.
void BM_WorkbookTree600kCellsPeakRss(benchmark::State& state) {
  constexpr int kTreeRows = 60'000;
  std::string part = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (int r = 1; r <= kTreeRows; ++r) {
    part += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < kCols; ++c)
      part += "<c r=\"" + std::string(1, static_cast<char>('A' + c)) + std::to_string(r) + "\" t=\"n\"><v>" +
              std::to_string(r * c) + "</v></c>";
    part += "</row>";
  }
  part += "</sheetData></worksheet>";
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return state.SkipWithError("pipe");
    pid_t child = ::fork();
    if (child == 0) {
      rusage before{}, after{};
      ::getrusage(RUSAGE_SELF, &before);
      auto start = std::chrono::steady_clock::now();
      auto tree = office::workbook::parse(part);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ::getrusage(RUSAGE_SELF, &after);
      double out[3] = {tree ? static_cast<double>(tree->nodes.size()) : 0.0,
                       static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024.0, ms};
      (void)!::write(pipe_fds[1], out, sizeof out);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    double got[3] = {};
    bool read_all = ::read(pipe_fds[0], got, sizeof got) == static_cast<ssize_t>(sizeof got);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    if (!read_all || got[0] == 0) return state.SkipWithError("the sheet part did not parse");
    state.counters["part_mib"] = static_cast<double>(part.size()) / (1 << 20);
    state.counters["nodes"] = got[0];
    state.counters["peak_rss_growth_mib"] = got[1] / (1 << 20);
    state.counters["bytes_per_node"] = got[1] / got[0];
    state.counters["parse_ms"] = got[2];
  }
}
BENCHMARK(BM_WorkbookTree600kCellsPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
