// Resident memory of the runtime as 100 sessions take queued bursts of turns: each round sends
// every session a burst of queued messages at once, so turns of all sessions run side by side
// and queue behind each other, and waits until every turn has completed and the runtime has
// been idle for a moment (as between a user's bursts). Resident and anonymous memory are
// printed after 1,000, 10,000 and 20,000 turns; growth_pct is the change from 1,000 to
// 20,000. With argument 20, every 20 turns the 100 sessions are replaced by 100 new ones, so
// the stored conversations stay short: the figure is what the turns leave behind, not the
// memory a long conversation rightly takes (its kept history). With 0 the same 100 sessions
// take all 20,000 turns: from about 15,000 their texts pass the size from which the runtime
// keeps the parsed histories of the last few long conversations during a burst, and they
// stay shorter (about 90 KiB) than the size from which the last one is kept over the pause.
//
// Resident memory holds the program's and its libraries' pages too, which a loaded machine
// drops and reads back between two readings: the files' share is printed beside it, and
// each argument runs three times, each run in a process of its own, with the medians
// printed after them.
//
// The stand-in model server runs in a child process forked before any thread starts: it
// records every request it answers, and that record is no part of the runtime's memory.
//
// With TOVIRA_MEMORY_DETAIL set in the environment, each reading is followed by where the
// anonymous memory is (each arena's size, its free memory and the part of it in blocks under
// a page, the resident brk heap and other anonymous mappings, threads, SQLite's figures,
// jemalloc's own figures with the most it held during the round, and the size classes whose
// slabs hold the most room no live block fills), and after 20,000 turns by the same reading
// with the turn's caches dropped.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "agent_server/runtime/idle_memory.hpp"
#include "agent_server/turn/history_cache.hpp"
#include "agent_server/turn/wire_cache.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/line_out/line_out.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"

// jemalloc's control entry when the executable runs on it (linked or preloaded).
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value, std::size_t new_size)
    __attribute__((weak));

namespace {

// One of jemalloc's figures (or settings) of type T, when it has one by that name.
template <typename T = std::size_t>
std::optional<T> jemalloc_value(const std::string& name) {
  T value{};
  std::size_t size = sizeof value;
  if (mallctl(name.c_str(), &value, &size, nullptr, 0) != 0) return std::nullopt;
  return value;
}

// jemalloc's statistics are a snapshot, taken again here.
void refresh_jemalloc_stats() {
  std::uint64_t epoch = 1;
  mallctl("epoch", nullptr, nullptr, &epoch, sizeof epoch);
}

namespace json = tovira::platform::json;
namespace rt = tovira_app_server::runtime;
using json::Json;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 100;
constexpr int kBurst = 10;  // queued messages per session and round: 1,000 turns a round
constexpr int kRounds = 20;

// TOVIRA_BURST_ROUNDS=N runs N rounds instead (its last reading stands for the 20,000-turn
// one): many short runs at once take the teardown path often, where a long run takes it once.
int rounds() {
  const char* v = std::getenv("TOVIRA_BURST_ROUNDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 && n <= kRounds ? n : kRounds;
}
// How long the runtime is left idle after a round before its memory is read: longer than the
// runtime waits, idle, before it hands memory back, and than two hand-backs are apart.
constexpr auto kSettle = std::chrono::milliseconds(1500);
static_assert(kSettle >
              tovira_app_server::runtime::kIdleBeforeGiveBack + tovira_app_server::runtime::kGiveBackInterval);

struct Memory {
  long rss_kib = 0;
  long anon_kib = 0;
  long file_kib = 0;  // the program's and libraries' pages, which the system may drop and read again
  // Held by SQLite (mostly the page caches of the kept connections) and in use in the heap.
  double sqlite_mib = 0;
  double heap_in_use_mib = 0;
};

Memory memory() {
  std::ifstream f("/proc/self/status");
  std::string line;
  Memory m;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) m.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) m.anon_kib = std::stol(line.substr(8));
    if (line.starts_with("RssFile:")) m.file_kib = std::stol(line.substr(8));
  }
  m.sqlite_mib = static_cast<double>(sqlite3_memory_used()) / (1024 * 1024);
  struct mallinfo2 heap = mallinfo2();
  m.heap_in_use_mib = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024 * 1024);
  if (mallctl) {
    // glibc's figures are then of its unused arenas: jemalloc's own count of the live blocks.
    refresh_jemalloc_stats();
    if (auto allocated = jemalloc_value("stats.allocated"))
      m.heap_in_use_mib = static_cast<double>(*allocated) / (1024 * 1024);
  }
  return m;
}

// The most jemalloc held active and mapped since the last reading, sampled every millisecond
// while TOVIRA_MEMORY_DETAIL is set.
std::atomic<std::size_t> peak_active{0};
std::atomic<std::size_t> peak_mapped{0};

void sample_peaks(std::stop_token stop) {
  while (!stop.stop_requested()) {
    refresh_jemalloc_stats();
    std::size_t active = jemalloc_value("stats.active").value_or(0);
    std::size_t mapped = jemalloc_value("stats.mapped").value_or(0);
    if (active > peak_active.load()) peak_active.store(active);
    if (mapped > peak_mapped.load()) peak_mapped.store(mapped);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Where the anonymous memory is, printed after each reading when TOVIRA_MEMORY_DETAIL is set:
// each arena's size and free memory (malloc_info), the resident part of the brk heap and of
// the other anonymous mappings (/proc/self/smaps), the threads and SQLite's own figures.
void print_detail() {
  if (!std::getenv("TOVIRA_MEMORY_DETAIL")) return;
  char* text = nullptr;
  std::size_t size = 0;
  if (FILE* f = open_memstream(&text, &size)) {
    malloc_info(0, f);
    std::fclose(f);
  }
  std::string info(text ? text : "", size);
  std::free(text);
  // One line per arena: <heap nr="N"> … <total type="fast" …size="F"/> <total type="rest" …
  // size="R"/> <system type="current" size="S"/>.
  auto attr = [](std::string_view tag, std::string_view name) -> long {
    auto at = tag.find(std::string(name) + "=\"");
    if (at == std::string_view::npos) return 0;
    return std::atol(std::string(tag.substr(at + name.size() + 2)).c_str());
  };
  std::printf("    arenas:");
  std::size_t pos = 0;
  while ((pos = info.find("<heap nr=", pos)) != std::string::npos) {
    auto end = info.find("</heap>", pos);
    std::string_view heap(info.data() + pos, end - pos);
    long fast = 0, rest = 0, current = 0;
    for (std::size_t t = heap.find("<total "); t != std::string_view::npos; t = heap.find("<total ", t + 1)) {
      std::string_view tag = heap.substr(t, heap.find('>', t) - t);
      if (tag.find("\"fast\"") != std::string_view::npos) fast = attr(tag, "size");
      if (tag.find("\"rest\"") != std::string_view::npos) rest = attr(tag, "size");
    }
    auto sys = heap.find("<system type=\"current\"");
    if (sys != std::string_view::npos) current = attr(heap.substr(sys), "size");
    // Free blocks shorter than a page: malloc_trim cannot return them, the blocks in use
    // beside them keep their pages.
    long holes = 0, hole_bytes = 0;
    for (std::size_t t = heap.find("<size "); t != std::string_view::npos; t = heap.find("<size ", t + 1)) {
      std::string_view tag = heap.substr(t, heap.find('>', t) - t);
      if (attr(tag, "to") >= 4096) continue;
      holes += attr(tag, "count");
      hole_bytes += attr(tag, "total");
    }
    std::printf(" [%ld: size %.2f free %.2f, of it %ld blocks under a page %.2f]", attr(heap, "nr"),
                current / 1048576.0, (fast + rest) / 1048576.0, holes, hole_bytes / 1048576.0);
    pos = end;
  }
  std::printf("\n");
  std::ifstream smaps("/proc/self/smaps");
  std::string line, name;
  bool anonymous = false;
  long brk_kib = 0, other_kib = 0, range_kib = 0;
  std::multimap<long, std::string, std::greater<>> largest;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 &&
        line.find(' ') > line.find('-')) {
      std::istringstream in(line);
      std::string range, perms, offset, dev, inode;
      in >> range >> perms >> offset >> dev >> inode;
      std::getline(in, name);
      name.erase(0, name.find_first_not_of(' '));
      anonymous = inode == "0" && (name.empty() || name == "[heap]" || name.starts_with("[anon"));
      auto dash = range.find('-');
      range_kib = static_cast<long>(
          (std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16)) / 1024);
      if (anonymous && name.empty()) name = range;
      continue;
    }
    if (!anonymous || !line.starts_with("Rss:")) continue;
    long rss = std::stol(line.substr(4));
    if (name == "[heap]")
      brk_kib += rss;
    else
      other_kib += rss;
    if (rss >= 256) largest.emplace(rss, name + " (" + std::to_string(range_kib / 1024) + " MiB)");
  }
  std::printf("    anonymous resident: brk heap %.2f MiB, other mappings %.2f MiB; largest:", brk_kib / 1024.0,
              other_kib / 1024.0);
  int shown = 0;
  for (const auto& [rss, what] : largest) {
    if (++shown > 6) break;
    std::printf(" %s %.2f", what.c_str(), rss / 1024.0);
  }
  std::printf("\n");
  std::ifstream status("/proc/self/status");
  long threads = 0;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) threads = std::stol(line.substr(8));
  sqlite3_int64 used = 0, high = 0, overflow = 0, overflow_high = 0, count = 0, count_high = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &high, 0);
  sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &overflow, &overflow_high, 0);
  sqlite3_status64(SQLITE_STATUS_MALLOC_COUNT, &count, &count_high, 0);
  struct mallinfo2 heap = mallinfo2();
  std::printf(
      "    threads %ld; SQLite used %.2f MiB (peak %.2f), page cache outside its pool %.2f MiB, %lld blocks; "
      "heap in use %.2f MiB, free kept %.2f MiB, main top %.2f MiB, mapped blocks %zu (%.2f MiB)\n",
      threads, used / 1048576.0, high / 1048576.0, overflow / 1048576.0, static_cast<long long>(count),
      heap.uordblks / 1048576.0, heap.fordblks / 1048576.0, heap.keepcost / 1048576.0, heap.hblks,
      heap.hblkhd / 1048576.0);
  if (mallctl) {
    // jemalloc's own figures: the pages its live blocks' slabs and runs take (active), what it
    // holds resident (its bookkeeping and unpurged pages too), and that bookkeeping.
    refresh_jemalloc_stats();
    auto stat = [](const char* name) {
      auto value = jemalloc_value(name);
      return value ? *value / 1048576.0 : -1.0;
    };
    std::printf(
        "    jemalloc: allocated %.2f MiB, active %.2f, resident %.2f, metadata %.2f, mapped %.2f, retained %.2f; "
        "during the round at most active %.2f, mapped %.2f\n",
        stat("stats.allocated"), stat("stats.active"), stat("stats.resident"), stat("stats.metadata"),
        stat("stats.mapped"), stat("stats.retained"), peak_active.exchange(0) / 1048576.0,
        peak_mapped.exchange(0) / 1048576.0);
    // The size classes whose slabs hold the most room no live block fills: where the pages
    // freed blocks leave behind are.
    unsigned bins = jemalloc_value<unsigned>("arenas.nbins").value_or(0);
    std::multimap<double, std::string, std::greater<>> idle_room;
    for (unsigned j = 0; j < bins; ++j) {
      std::string bin = std::to_string(j);
      std::size_t region = jemalloc_value("arenas.bin." + bin + ".size").value_or(0);
      std::size_t slab = jemalloc_value("arenas.bin." + bin + ".slab_size").value_or(0);
      std::size_t regions = jemalloc_value<std::uint32_t>("arenas.bin." + bin + ".nregs").value_or(0);
      // Arena 0 and the kept histories' arena, when made, both count under "all arenas".
      std::size_t slabs = jemalloc_value("stats.arenas.4096.bins." + bin + ".curslabs").value_or(0);
      std::size_t used = jemalloc_value("stats.arenas.4096.bins." + bin + ".curregs").value_or(0);
      double room = (static_cast<double>(slabs * regions) - static_cast<double>(used)) * static_cast<double>(region);
      if (room >= 32 * 1024 && regions > 0)
        idle_room.emplace(room / 1048576.0, std::to_string(region) + " B: " + std::to_string(used) + " of " +
                                                std::to_string(slabs * regions) + " in " + std::to_string(slabs) +
                                                " slabs of " + std::to_string(slab / 1024) + " KiB");
    }
    std::printf("    room in slabs:");
    int listed = 0;
    for (const auto& [mib, what] : idle_room) {
      if (++listed > 8) break;
      std::printf(" [%s, %.2f MiB free]", what.c_str(), mib);
    }
    std::printf("\n");
  }
}

// The stand-in model server in a child process, holding `replies` answers; its base URL is
// read from a pipe. The child ends when the parent closes its end of the other pipe.
class ModelProcess {
 public:
  explicit ModelProcess(int replies) {
    int url_pipe[2];
    int hold_pipe[2];
    if (::pipe2(url_pipe, O_CLOEXEC) != 0 || ::pipe2(hold_pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(url_pipe[0]);
      ::close(hold_pipe[1]);
      {
        tovira::testing::ScriptedModelServer models;
        models.forget_bodies();
        std::vector<tovira::testing::ScriptedReply> script;
        script.reserve(static_cast<std::size_t>(replies));
        for (int i = 0; i < replies; ++i)
          script.push_back(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("ok")));
        models.push(std::move(script));
        std::string url = models.base_url() + "\n";
        (void)!::write(url_pipe[1], url.data(), url.size());
        ::close(url_pipe[1]);
        char c;
        while (::read(hold_pipe[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(url_pipe[1]);
    ::close(hold_pipe[0]);
    hold_ = hold_pipe[1];
    char buf[256];
    for (ssize_t n; (n = ::read(url_pipe[0], buf, sizeof buf)) > 0;) base_.append(buf, static_cast<std::size_t>(n));
    ::close(url_pipe[0]);
    if (!base_.empty() && base_.back() == '\n') base_.pop_back();
  }
  ~ModelProcess() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ModelProcess(const ModelProcess&) = delete;
  ModelProcess& operator=(const ModelProcess&) = delete;
  const std::string& base_url() const { return base_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string base_;
};

// The runtime as the stdio host builds it, with a sink that writes every notification to
// /dev/null as text and counts the completed turns.
class Host {
 public:
  explicit Host(std::string base)
      : devnull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), out_(devnull_), base_(std::move(base)) {
    auto created = rt::Runtime::create(home_.path() / ".config" / "tovira" / "agent-home", home_.path() / "tovira.db");
    runtime_ = std::move(created).builder().with_user_input().with_executor(executor_).with_mcp_config(
        home_.path() / ".config" / "tovira" / "mcp-servers.json");
    runtime_.set_desktop(true);
    (void)runtime_.desktop_services().set_desktop_policy("on-write");
    (void)runtime_.requests().dispatch(
        tovira_app_server::rpc::decode(R"({"id":0,"method":"initialize","params":{"liveTimeline":true}})"));
    events_ = [this](const tovira_app_server::timeline::Notice& notice) {
      if (auto printed = notice.printed()) {
        out_.write_line(*printed);
        return;
      }
      const Json& value = notice.json();
      out_.write_line(json::dump(value));
      if (json::get_str(value, "method") == std::string_view("turn/completed")) {
        std::lock_guard lock(mutex_);
        ++completed_;
        cv_.notify_all();
      }
    };
  }
  ~Host() {
    executor_.shutdown();
    ::close(devnull_);
  }

  std::string start_session() {
    std::string params = R"({"model":{"model":"m","baseUrl":")" + base_ + R"(/v1","apiProtocol":"chat-completions"}})";
    auto d = runtime_.requests().dispatch(
        tovira_app_server::rpc::decode(R"({"id":1,"method":"session/start","params":)" + params + "}"));
    return (*d.response)["result"]["sessionId"].get<std::string>();
  }

  // A queued message, dispatched as the desktop bridge does; the answer when it was refused.
  std::optional<std::string> queue(const std::string& session) {
    std::string frame = R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":{"sessionId":")" + session +
                        R"(","requestId":"r)" + std::to_string(++requests_) + R"(","text":"hello","mode":"queue"}})";
    auto d = runtime_.requests().dispatch(tovira_app_server::rpc::decode(frame));
    if (d.queue) runtime_.turns().notify_queue(*d.queue, events_);
    if (d.response) out_.write_line(json::dump(*d.response));
    if (!d.response) return "no answer";
    if (!d.response->contains("result")) return json::dump(*d.response);
    if (d.pending) executor_.spawn(rt::run_pending_turn(std::move(*d.pending), events_));
    return std::nullopt;
  }

  // Waits until `count` turns have completed in all and no session is live.
  bool wait_completed(std::size_t count, const std::vector<std::string>& sessions) {
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return completed_ >= count; })) return false;
    }
    for (const auto& s : sessions)
      while (runtime_.turns().session_live(s)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

 private:
  tovira::testing::TempHome home_;
  int devnull_;
  tovira::platform::line_out::LineWriter out_;
  std::string base_;
  tovira::platform::async::Runtime executor_;
  rt::Runtime runtime_ = rt::Runtime::create("", std::nullopt);
  rt::EventSink events_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t completed_ = 0;
  std::size_t requests_ = 0;
};

// What one run measured, handed from the process that ran it.
struct Run {
  Memory at_1000;
  Memory at_10000;
  Memory at_20000;
  double seconds = 0;
  char error[240] = {};
};

Run measure(int turns_per_session) {
  Run run;
  auto fail = [&run](const std::string& why) {
    std::snprintf(run.error, sizeof run.error, "%s", why.c_str());
    return run;
  };
  // Forked first, while this process has no other thread.
  const int last_round = rounds();
  ModelProcess model(kSessions * kBurst * last_round + 16);
  if (model.base_url().empty()) return fail("the stand-in model server did not start");
  Host host(model.base_url());
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(host.start_session());
  std::optional<std::jthread> sampler;
  if (mallctl && std::getenv("TOVIRA_MEMORY_DETAIL")) sampler.emplace(sample_peaks);
  auto started = Clock::now();
  for (int round = 1; round <= last_round; ++round) {
    if (turns_per_session > 0 && round > 1 && (round - 1) * kBurst % turns_per_session == 0)
      for (auto& s : sessions) s = host.start_session();
    for (int b = 0; b < kBurst; ++b)
      for (const auto& s : sessions)
        if (auto refused = host.queue(s)) return fail("a message was refused: " + *refused);
    if (!host.wait_completed(static_cast<std::size_t>(round * kSessions * kBurst), sessions))
      return fail("the turns of a round did not complete");
    std::this_thread::sleep_for(kSettle);
    Memory m = memory();
    int turns = round * kSessions * kBurst;
    std::printf(
        "%6d turns: resident %.1f MiB (files %.1f), anonymous %.1f MiB (heap in use %.1f MiB, SQLite %.1f MiB)\n",
        turns, m.rss_kib / 1024.0, m.file_kib / 1024.0, m.anon_kib / 1024.0, m.heap_in_use_mib, m.sqlite_mib);
    print_detail();
    std::fflush(stdout);
    if (turns == 1000) run.at_1000 = m;
    if (turns == 10000) run.at_10000 = m;
    if (round == last_round) run.at_20000 = m;
    if (round == last_round && std::getenv("TOVIRA_MEMORY_DETAIL")) {
      // What the kept conversation's caches hold: the same reading without them.
      tovira_app_server::turn::history_cache::clear();
      tovira_app_server::turn::wire_cache::clear();
      rt::give_back_free_pages();
      Memory bare = memory();
      std::printf("    without the caches: anonymous %.1f MiB (heap in use %.2f MiB)\n", bare.anon_kib / 1024.0,
                  bare.heap_in_use_mib);
      print_detail();
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return run;
}

// Each repetition runs in a process of its own, forked while this one has no thread: the
// allocator's state, the libraries paged in and the settings a run leaves cannot carry into
// the next one's figures.
std::optional<Run> measure_apart(int turns_per_session) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(out[0]);
    Run run = measure(turns_per_session);
    std::fflush(stdout);
    (void)!::write(out[1], &run, sizeof run);
    ::_exit(0);
  }
  ::close(out[1]);
  Run run;
  std::size_t got = 0;
  for (ssize_t n; got < sizeof run && (n = ::read(out[0], reinterpret_cast<char*>(&run) + got, sizeof run - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof run) return std::nullopt;
  return run;
}

void BM_MemoryOverQueuedBursts(benchmark::State& state) {
  const int turns_per_session = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto measured = measure_apart(turns_per_session);
    if (!measured) {
      state.SkipWithError("the measuring process did not report");
      return;
    }
    const Run& run = *measured;
    if (run.error[0]) {
      state.SkipWithError(run.error);
      return;
    }
    auto pct = [](long from, long to) { return 100.0 * static_cast<double>(to - from) / static_cast<double>(from); };
    const Memory& a = run.at_1000;
    const Memory& b = run.at_10000;
    const Memory& c = run.at_20000;
    state.counters["rss_1000_MiB"] = a.rss_kib / 1024.0;
    state.counters["rss_10000_MiB"] = b.rss_kib / 1024.0;
    state.counters["rss_20000_MiB"] = c.rss_kib / 1024.0;
    state.counters["anon_1000_MiB"] = a.anon_kib / 1024.0;
    state.counters["anon_20000_MiB"] = c.anon_kib / 1024.0;
    state.counters["heap_1000_MiB"] = a.heap_in_use_mib;
    state.counters["heap_20000_MiB"] = c.heap_in_use_mib;
    state.counters["growth_10000_pct"] = pct(a.rss_kib, b.rss_kib);
    state.counters["growth_pct"] = pct(a.rss_kib, c.rss_kib);
    state.counters["anon_growth_pct"] = pct(a.anon_kib, c.anon_kib);
    state.counters["turns_per_s"] = kSessions * kBurst * rounds() / run.seconds;
    std::printf("resident %+.1f%% from 1,000 to 10,000 turns, %+.1f%% to 20,000 (files %+.1f%%, anonymous %+.1f%%)\n",
                pct(a.rss_kib, b.rss_kib), pct(a.rss_kib, c.rss_kib), pct(a.file_kib, c.file_kib),
                pct(a.anon_kib, c.anon_kib));
  }
}
// Three runs each; the median of each figure is printed after them.
BENCHMARK(BM_MemoryOverQueuedBursts)
    ->ArgName("turns_per_session")
    ->Arg(20)
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
