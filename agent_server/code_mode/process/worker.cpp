#include "agent_server/code_mode/process/worker.hpp"

#include <csignal>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "agent_server/code_mode/engine/engine.hpp"
#include "agent_server/code_mode/process/frames.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/result/discard.hpp"

using tovira::platform::Result;

namespace tovira_app_server::code_mode::process {

namespace {
constexpr uint64_t kMaxBudgetMs = 30000;
constexpr std::size_t kSourceCap = 1048576;
constexpr std::size_t kErrorCap = 1048576;
// What a cell may add to the worker once the engine is set up: the engine's 48 MiB heap and
// its nursery, the buffers outside that heap (string and array buffers), and the largest
// traffic a cell may legitimately cause: a picture of 8 MiB, whose 11 MB data URL the engine
// quotes into JSON with a worst-case reserve of twelve bytes a character (about 140 MB, most
// of it never touched) before it is copied and escaped into a frame, or a reply of a whole
// frame read, parsed and turned into a script string; with room to spare for the allocator.
constexpr std::size_t kWorkerHeadroom = 5 * kEngineMemoryLimit + 5 * kFrameCap;
constexpr const char* kOutOfMemory = "out of memory";

// The crash handler's view: where the finished frame goes, the frame it writes when the
// engine ends the process for want of memory, and who holds standard output now.
int g_out_fd = -1;
std::string g_memory_frame;
std::atomic<bool> g_writing{false};

// Standard output for one whole frame. A crash handler that took it keeps it: the process
// is ending and this writer waits for that rather than break into the handler's frame.
class FrameWriter {
 public:
  FrameWriter() {
    while (g_writing.exchange(true, std::memory_order_acquire)) ::pause();
  }
  ~FrameWriter() { g_writing.store(false, std::memory_order_release); }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
};

Result<void> write_frame(int fd, const std::string& frame) {
  FrameWriter writer;
  return write_all(fd, frame);
}

// The engine ends the process when an allocation it cannot do without fails, which under the
// worker's memory bound means the script used up its memory: report that as the script's
// out-of-memory outcome, the same as a failed allocation of the script's own, and exit
// cleanly. Any other crash keeps its signal.
void on_fatal_signal(int sig) {
  if (engine_memory_crash() && !g_memory_frame.empty() && !g_writing.exchange(true)) {
    const char* p = g_memory_frame.data();
    std::size_t left = g_memory_frame.size();
    while (left > 0) {
      ssize_t n = ::write(g_out_fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Reads and writes once each kind of frame a trivial cell passes, on throwaway values, so
// the cell does not meet this code cold.
void warm_frames() {
  auto init = encode(Initialization{"return 1", R"([{"name":"t","parallelRead":true,"description":"d"}])", 30000});
  // Only the running of the code counts; what the throwaway frames give is dropped.
  if (init) tovira::platform::discard(parse_initialization(*init));
  tovira::platform::discard(encode(Packet(Request(request::Output{"1", false, false}))));
  tovira::platform::discard(encode(Packet(Finished{{}})));
  if (auto reply = encode_reply(Reply(std::string()))) tovira::platform::discard(parse_reply(*reply));
}

// The frame the crash handler writes, made while the worker waits for its script.
void prepare_crash_report(int out_fd) {
  auto frame = encode(Packet(Finished{std::unexpected(std::string(kOutOfMemory))}));
  if (!frame) return;
  g_out_fd = out_fd;
  g_memory_frame = std::move(*frame);
}

void install_crash_report() {
  if (g_memory_frame.empty()) return;
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL}) ::sigaction(sig, &action, nullptr);
}
}  // namespace

bool is_worker_command(int argc, char** argv) {
  return argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], texts::kWorkerFlag) == 0;
}

Result<void> run_worker(int in_fd, int out_fd) {
  // The engine's start while the parent has no script to send yet (a worker started ahead
  // of its cell waits here), so the script starts the moment it arrives.
  prepare_engine();
  warm_frames();
  prepare_crash_report(out_fd);
  FrameReader reader;
  // Before the cell's own frame: the catalog the next cell most likely has, sent while this
  // worker waits (set up now, at most once), and word that the cell is on its way.
  bool catalog_ahead = false;
  Line line;
  for (;;) {
    line = read_frame(in_fd, reader);
    if (!line) return std::unexpected(line.error());
    if (*line == kRouseFrame) {
      rouse_engine();
      warm_frames();
      continue;
    }
    if (catalog_ahead) break;
    auto ahead = parse_catalog_ahead(*line);
    if (!ahead) break;
    catalog_ahead = true;
    prepare_catalog(std::move(ahead->summary_json));
  }
  auto init = parse_initialization(*line);
  if (!init) return std::unexpected(init.error());
  // The summary comes as its text (the frame as the parent writes it) or as the value the
  // full reader made of it; an array either way.
  bool as_text = !init->summary_json.empty();
  if (init->source.size() > kSourceCap || (!as_text && !init->summary.is_array()))
    return std::unexpected(std::string(texts::kInvalidInitialization));

  RunParams params;
  params.source = init->source;
  // The summary as read with the frame: the engine makes the script's catalog from it
  // directly, with the same values its own JSON reader would give.
  if (as_text)
    params.catalog_json = std::move(init->summary_json);
  else
    params.catalog_value = &init->summary;
  params.hard_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  params.budget = std::chrono::milliseconds(std::min(init->budget_ms, kMaxBudgetMs));
  // This process holds nothing but the cell, so all the memory it adds is the cell's: the
  // collected heap, what lives outside it, and the frames built and read on its behalf.
  params.process_headroom = kWorkerHeadroom;
  params.process_ends = true;
  params.host = [in_fd, out_fd, &reader](Request request) -> Reply {
    auto frame = encode(Packet(std::move(request)));
    if (!frame) return std::unexpected(frame.error());
    if (auto w = write_frame(out_fd, *frame); !w) return std::unexpected(w.error());
    auto reply_line = read_frame(in_fd, reader);
    if (!reply_line) return std::unexpected(reply_line.error());
    auto reply = parse_reply(*reply_line);
    if (!reply) return std::unexpected(reply.error());
    return std::move(*reply);
  };
  install_crash_report();
  auto outcome = execute(std::move(params));
  if (!outcome) outcome = std::unexpected(std::string(limit_text(outcome.error().message, kErrorCap)));
  auto frame = encode(Packet(Finished{std::move(outcome)}));
  if (!frame) return std::unexpected(frame.error());
  return write_frame(out_fd, *frame);
}

}  // namespace tovira_app_server::code_mode::process

namespace tovira_app_server::code_mode {

std::optional<int> run_code_worker(int argc, char** argv) {
  if (!process::is_worker_command(argc, argv)) return std::nullopt;
  std::signal(SIGPIPE, SIG_IGN);
  auto done = process::run_worker(STDIN_FILENO, STDOUT_FILENO);
  // The finished frame is written straight to the descriptor, so nothing is left to flush:
  // the process ends at once rather than shut the engine and its helper threads down, which
  // the parent would wait for before it reports the cell.
  ::_exit(done ? 0 : 1);
}

}  // namespace tovira_app_server::code_mode
