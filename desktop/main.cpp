// Entry of the tovira executable. Worker command lines are recognised first: a worker
// runs here, with nothing loaded but the script engine. Then "--stdio" loads the agent
// server alone, to serve standard input and output; anything else loads the desktop host.
#include <csignal>
#include <string_view>

#include "agent_server/code_mode/process/worker.hpp"
#include "desktop/computer/worker.hpp"
#include "desktop/entry.hpp"

#if defined(__SANITIZE_ADDRESS__)
// A Code Mode worker runs under a data-segment limit, and its script engine takes a failed
// allocation back as null. AddressSanitizer's default ends the process at the limit instead
// (and, short of memory for its own report, hangs there). The worker's environment is
// emptied, so ASAN_OPTIONS never reaches it: the setting is built in.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

int main(int argc, char** argv) {
  // A write to a closed pipe fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  tovira_desktop::disable_core_dumps();

  // ---- Worker flags: each worker entry checks the command line and, when it is its own,
  // runs to its end here. The computer-use workers come first, before anything else runs. ----
  if (argc >= 2 && tovira_desktop::computer::worker::is_flag(argv[1]))
    return tovira_desktop::run_part(tovira_desktop::kComputerPart, argc, argv);
  if (auto status = tovira_app_server::code_mode::run_code_worker(argc, argv)) return *status;

  if (argc == 2 && std::string_view(argv[1]) == "--stdio")
    return tovira_desktop::run_part(tovira_desktop::kServerPart, argc, argv);
  return tovira_desktop::run_part(tovira_desktop::kDesktopPart, argc, argv);
}
