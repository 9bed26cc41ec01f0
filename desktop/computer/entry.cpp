// The worker entry: the first thing the executable does. A worker flag selects one request
// served here and answered with exactly one frame; anything else starts the program.
#include <unistd.h>

#include <climits>
#include <cstring>

#include "desktop/computer/accessibility_windows.hpp"
#include "desktop/computer/capture.hpp"
#include "desktop/computer/texts.hpp"
#include "desktop/computer/worker.hpp"
#include "platform/intake/intake.hpp"

namespace tovira_desktop::computer {

namespace {

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<uint32_t> number(std::string_view s) {
  // Only one sign is removed: "+7" gives 7, "++7" fails at the second sign, and "+" alone is
  // refused as empty.
  if (s.starts_with('+')) s.remove_prefix(1);
  // Ten digits stay below 10^10, so the 64-bit sum cannot wrap and one range check after the loop
  // is enough: 4294967296 passes here and is refused there.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return uint32_t(v);
}

// Standard input to its end, at most `limit` bytes; nullopt on a read error or more.
std::optional<std::string> read_input(std::size_t limit) {
  std::string out;
  char buf[8192];
  tovira::platform::intake::Intake counted(tovira::platform::intake::Bounds{.total = limit});
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is tried again rather than
    // reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // Counted before it is appended, so a chunk that ends the allowance is never stored.
    if (counted.take(std::size_t(n)) != tovira::platform::intake::Verdict::more) return std::nullopt;
    out.append(buf, std::size_t(n));
  }
  return out;
}

int windows_worker(int argc, char** argv) {
  auto parent = argc == 3 ? number(argv[2]) : std::nullopt;
  // Arguments are checked before standard input is read, so a bad call is answered without waiting
  // for input.
  if (!parent || *parent == 0) return worker::reply(std::unexpected(std::string(texts::kBadFilters)));
  auto input = read_input(4096);
  if (!input) return worker::reply(std::unexpected(std::string(texts::kBadFilters)));
  auto filters = parse_filters(*input);
  if (!filters) return worker::reply(std::unexpected(filters.error()));
  auto result = windows(*parent, *filters);
  if (!result) return worker::reply(std::unexpected(result.error()));
  return worker::reply(tovira::platform::json::dump(*result));
}

int capture_worker(int argc, char** argv) {
  auto bad = [] { return worker::reply(std::unexpected(std::string(texts::kBadCapture))); };
  if (argc != 6) return bad();
  // With six arguments, the four numbers are argv[2] to argv[5]: parent, target, window and
  // largest dimension.
  uint32_t n[4];
  for (int i = 0; i < 4; ++i) {
    auto v = number(argv[2 + i]);
    if (!v) return bad();
    n[i] = *v;
  }
  uint32_t parent = n[0], target = n[1], window = n[2], max = n[3];
  // Neither the process that started this worker nor the worker itself may be the target, and zero
  // is no valid process or window id.
  if (target == parent || parent == 0 || target == 0 || max < 1 || max > 2048 || window == 0 ||
      target == uint32_t(::getpid()))
    return bad();
  return worker::reply(capture::render(target, window, max));
}

int accessibility_worker(int argc, char** argv) {
  auto bad = [] { return worker::reply(std::unexpected(std::string(texts::kBadAccessibility))); };
  auto parent = argc == 3 ? number(argv[2]) : std::nullopt;
  if (!parent) return bad();
  // Input that is too long or unreadable gets the same message as a bad argument.
  auto input = read_input(24576);
  if (!input) return bad();
  return worker::reply(serve_accessibility(*parent, *input));
}

}  // namespace

// A value means a request was served and is the status from its reply; nullopt, also for an
// unknown flag, lets the normal program start.
std::optional<int> worker_command(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string_view flag = argv[1];
  if (flag == worker::kWindowsFlag) return windows_worker(argc, argv);
  if (flag == worker::kCaptureFlag) return capture_worker(argc, argv);
  if (flag == worker::kAccessibilityFlag) return accessibility_worker(argc, argv);
  return std::nullopt;
}

std::optional<std::filesystem::path> own_executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without an error and adds no terminating zero. A completely filled
  // buffer is therefore treated as cut off, and the path is built from the returned length.
  if (n <= 0 || n == ssize_t(sizeof buf)) return std::nullopt;
  return std::filesystem::path(std::string(buf, std::size_t(n)));
}

}  // namespace tovira_desktop::computer
