// Attachment reading: the text of every page of a 300-page PDF through read_attachment, as a
// session reads it (the stored upload, the tool executor, one call per page), against
// pdftotext of the whole file, in interleaved rounds: the median time and its min-max, and
// the memory each side spends on the read. Ours is what a session spends: the reading
// children's own memory at their peak (a child is a fork of the server, so what it shares with
// the server is not the read's; its private pages are, sampled while it reads, and its peak
// resident size over what it had when forked) plus what the server grew by; the server here is
// the bench started again to read the pages alone, with the application's allocator. Theirs is
// pdftotext's peak resident size, whole and over its own floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/attachments/attachments.hpp"
#include "agent_server/attachments/pdf.hpp"
#include "platform/async/cancel.hpp"
#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace attachments = tovira_app_server::attachments;
namespace agent_tools = tovira_app_server::agent_tools;
namespace json = tovira::platform::json;
using Json = json::Json;

constexpr const char* kReadFlag = "--read-pages";

bool make_pdf(const fs::path& dir) {
  fs::path html = dir / "long.html";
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
  std::string command = "cd " + dir.string() + " && HOME=" + dir.string() +
                        " soffice --headless --convert-to pdf:writer_web_pdf_Export long.html >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 && fs::exists(dir / "long.pdf");
}

// A store holding the PDF as one session's upload, and the tools of that session.
struct Session {
  fs::path root;
  std::string id;
  agent_tools::Tools tools;
  int pages = 0;

  Session(const fs::path& dir, const std::string& bytes) : root(dir / "attachments") {
    attachments::Store store(root);
    auto staged = store.stage("s1", "long.pdf", bytes);
    if (!staged) return;
    id = (*staged)["id"].get<std::string>();
    if (!store.bind("s1", {{id, (*staged)["claimToken"].get<std::string>()}})) return;
    tools.attachments = std::make_pair(root, std::string("s1"));
    auto listing = call(Json::object({{"attachmentId", id}}));
    if (auto parsed = json::parse(listing)) pages = (*parsed)["total"].get<int>();
  }
  std::string call(const Json& args) const {
    tovira::platform::async::CancellationToken token;
    auto out = tools.execute("call", "read_attachment", json::dump(args), token);
    return out ? *out : std::string();
  }
  // Every page, one call each, as the model reads them.
  std::size_t read_all() const {
    std::size_t total = 0;
    for (int page = 1; page <= pages; ++page)
      total += call(Json::object({{"attachmentId", id}, {"mode", "read"}, {"section", page}})).size();
    return total;
  }
};

struct Measured {
  double ms = 0;
  long peak_kib = 0;
};

// Runs `argv` to its end: the wall time and the peak resident memory of it and its children.
Measured run(std::vector<std::string> argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measured m;
  m.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  m.peak_kib = usage.ru_maxrss;
  return m;
}

// The bench started again to read the pages alone, so its peak memory is the reading's.
void forget() { attachments::document::forget_pdf_texts(); }

// The kibibytes of `name` in a process's /proc smaps_rollup, or -1 when it is gone.
long rollup_kib(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long total = -1;
  while (std::getline(in, line))
    if (line.starts_with(name)) total = std::max(total, 0L) + std::atol(line.c_str() + name.size());
  return total;
}

// Follows this process's children while it runs: the largest private memory (clean and
// dirty, the pages no other process maps) any one of them held.
class ChildSampler {
 public:
  ChildSampler() : thread_([this] { run(); }) {}
  ~ChildSampler() {
    stop_ = true;
    thread_.join();
  }
  long peak_kib() const { return peak_.load(); }

 private:
  void run() {
    while (!stop_) {
      for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;) {
          long clean = rollup_kib(pid, "Private_Clean:"), dirty = rollup_kib(pid, "Private_Dirty:");
          if (clean >= 0 && dirty >= 0) peak_ = std::max(peak_.load(), clean + dirty);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// The peak resident size of a child forked here now that ends at once: what a reading child
// has before it reads.
long forked_floor_kib() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

int read_pages_only(const char* dir) {
  std::ifstream in(fs::path(dir) / "long.pdf", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  tovira::testing::TempHome home;
  Session session(home.path(), bytes);
  if (session.pages == 0) return 2;
  forget();
  long floor = forked_floor_kib();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  long sampled = 0;
  {
    ChildSampler sampler;
    session.read_all();
    sampled = sampler.peak_kib();
  }
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  // A child's copies of pages it shared count in its private pages, not in its resident size;
  // new pages count in both: the larger of the two is the child's spending.
  long child = std::max(sampled, children.ru_maxrss - floor);
  long server = self.ru_maxrss - before.ru_maxrss;
  std::ofstream(fs::path(dir) / "peak") << std::max(self.ru_maxrss, children.ru_maxrss) << " " << before.ru_maxrss
                                        << " " << child << " " << server;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PdfPagesVsPdftotext(benchmark::State& state) {
  static tovira::testing::TempHome home;
  static bool made = make_pdf(home.path());
  if (!made) {
    state.SkipWithError("the PDF could not be made");
    return;
  }
  fs::path file = home.path() / "long.pdf";
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  for (auto _ : state) {
    std::vector<double> ours, theirs, ours_peak, theirs_peak, ours_growth, theirs_growth, spent, spent_child,
        spent_server;
    int pages = 0;
    for (int round = 0; round < 5; ++round) {
      {
        // A fresh store and cache each round: the document is read as by a new session.
        tovira::testing::TempHome dir;
        forget();
        Session session(dir.path(), bytes);
        pages = session.pages;
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(session.read_all());
        ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      theirs.push_back(run({"/usr/bin/pdftotext", file.string(), "-"}).ms);
      run({"/proc/self/exe", kReadFlag, home.path().string()});
      std::ifstream peak(home.path() / "peak");
      long kib = 0, base = 0, child = 0, server = 0;
      peak >> kib >> base >> child >> server;
      ours_peak.push_back(static_cast<double>(kib));
      ours_growth.push_back(static_cast<double>(kib - base));
      spent_child.push_back(static_cast<double>(child));
      spent_server.push_back(static_cast<double>(server));
      spent.push_back(static_cast<double>(child + server));
      long theirs_kib = run({"/usr/bin/pdftotext", file.string(), "-"}).peak_kib;
      theirs_peak.push_back(static_cast<double>(theirs_kib));
      // pdftotext's own floor: the same program started without a document.
      theirs_growth.push_back(static_cast<double>(theirs_kib - run({"/usr/bin/pdftotext", "-v"}).peak_kib));
    }
    state.counters["pages"] = pages;
    state.counters["read_attachment_ms"] = median(ours);
    state.counters["read_attachment_ms_min"] = *std::min_element(ours.begin(), ours.end());
    state.counters["read_attachment_ms_max"] = *std::max_element(ours.begin(), ours.end());
    state.counters["pdftotext_ms"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["peak_kib"] = median(ours_peak);
    state.counters["pdftotext_peak_kib"] = median(theirs_peak);
    state.counters["peak_ratio"] = median(ours_peak) / median(theirs_peak);
    // What reading the document adds over each process's own floor.
    state.counters["growth_kib"] = median(ours_growth);
    state.counters["pdftotext_growth_kib"] = median(theirs_growth);
    state.counters["growth_ratio"] = median(ours_growth) / median(theirs_growth);
    // What the session spends on the read against pdftotext's whole peak.
    state.counters["session_kib"] = median(spent);
    state.counters["session_child_kib"] = median(spent_child);
    state.counters["session_server_kib"] = median(spent_server);
    state.counters["session_ratio"] = median(spent) / median(theirs_peak);
    std::printf(
        "300-page PDF: %.2fx pdftotext's time (%.0f ms, %.0f-%.0f, against %.0f ms); a session spends %.0f KiB "
        "(%.0f-%.0f: reading children %.0f, server %+.0f) against pdftotext's peak %.0f KiB: %.2fx (%.2f-%.2f)\n",
        median(ours) / median(theirs), median(ours), *std::min_element(ours.begin(), ours.end()),
        *std::max_element(ours.begin(), ours.end()), median(theirs), median(spent),
        *std::min_element(spent.begin(), spent.end()), *std::max_element(spent.begin(), spent.end()),
        median(spent_child), median(spent_server), median(theirs_peak), median(spent) / median(theirs_peak),
        *std::min_element(spent.begin(), spent.end()) / median(theirs_peak),
        *std::max_element(spent.begin(), spent.end()) / median(theirs_peak));
  }
}
BENCHMARK(BM_PdfPagesVsPdftotext)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kReadFlag) == 0) return read_pages_only(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
