// The script engine of Code Mode: runs one cell's JavaScript under fixed memory, stack and
// time limits and turns every effect of the script into a host request. SpiderMonkey stays
// behind this header, in a part of its own opened on the first call (part.hpp); nothing of
// it leaks to callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/code_mode/request.hpp"
#include "platform/json/json.hpp"
#include "platform/async/cancel.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode {

// Where a script's host requests go. Called on the thread that runs the script, one request
// at a time; the script is blocked until the reply comes.
using HostFn = std::function<Reply(Request)>;

struct RunParams {
  std::string_view source;   // the cell's JavaScript
  std::string catalog_json;  // JSON text of the catalog summary array
  // The catalog summary already read, used instead of `catalog_json` when set: the worker
  // reads it with its initialization frame, and making the script's values from it spares
  // the writing out and the second reading, a good part of a short cell.
  const tovira::platform::json::Json* catalog_value = nullptr;
  tovira::platform::async::CancellationToken cancel;
  std::chrono::milliseconds budget{30000};
  std::chrono::steady_clock::time_point hard_deadline;
  HostFn host;
  // Bytes of malloc'd memory the run may add beyond what the process held when it started
  // (element storage and string buffers live outside the collected heap), watched from the
  // watchdog thread, so a run may pass it briefly. Only meaningful where the process runs
  // nothing but this cell; 0 leaves it off. The worker uses `process_headroom` instead.
  std::size_t malloc_cap = 0;
  // Bytes of private writable memory the process may add once the engine is set up (its
  // runtime, helper threads and watchdog exist): the engine then bounds the whole process's
  // data segment (RLIMIT_DATA) to what it holds plus this, before any script code runs, so
  // memory the collected heap does not count (string buffers, array buffers) cannot grow
  // without end either. Only for a process that runs nothing but this cell, as the worker
  // does; the bound stays for the rest of the process's life. 0 leaves it off.
  std::size_t process_headroom = 0;
  // The process ends right after this run, without tearing anything down: the runtime is
  // left as it is instead of being collected and destroyed, which is most of a run's end.
  bool process_ends = false;
};

inline constexpr std::size_t kEngineMemoryLimit = 50331648;
inline constexpr std::size_t kEngineStackSize = 524288;
inline constexpr int kParallelLimit = 4;
inline constexpr std::size_t kOutputCap = 8388608;
inline constexpr std::size_t kOutputPiece = 262144;
inline constexpr std::size_t kInvokeArgsCap = 1048576;
inline constexpr std::size_t kBatchTextCap = 8404992;
inline constexpr std::size_t kMediaValueCap = 11201196;
inline constexpr std::size_t kStoreKeyCap = 256;
inline constexpr std::size_t kStoreValueCap = 1048576;

// Runs one cell to its end: success, or failure with the message the model sees. Takes the
// runtime prepare_engine set up on this thread, if there is one.
tovira::platform::Result<void> execute(RunParams params);

// Sets up the next run's runtime on this thread now, so a process that waits for its script
// has the engine's start behind it when the script arrives. Limits and budget are those of
// any run: the budget counts from the run's start, not from here.
void prepare_engine();

// Sets up the script's catalog from `summary_json` (JSON text of the summary array) in the
// runtime prepare_engine set up on this thread, ahead of the run: a run whose `catalog_json`
// is that same text finds `tools` and `ALL_TOOLS` made; a run with another catalog, or after
// this failed, sets up a fresh realm and its own catalog there, as a run without any
// preparation does. Once per prepared runtime; nothing without one.
void prepare_catalog(std::string summary_json);

// Runs a throwaway script of a cell's shape in the runtime prepare_engine set up on this
// thread, leaving nothing reachable: a script that comes soon after meets warm caches rather
// than the cold ones of a long wait. Nothing without a prepared runtime.
void rouse_engine();

// True once the engine has begun to end the process because an allocation it cannot do
// without failed: memory ran out inside a collection rather than in the script's own
// allocations, which fail with the out-of-memory error. Async-signal-safe, for the crash
// handler of a process that runs nothing but one cell.
bool engine_memory_crash();

// Sends `text` as Output requests in pieces (cut at 8 MiB, pieces of 256 KiB); the first
// failed piece stops it.
Reply send_output(const HostFn& host, std::string_view text, bool request_yield);

// Longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view limit_text(std::string_view text, std::size_t limit);

}  // namespace tovira_app_server::code_mode
