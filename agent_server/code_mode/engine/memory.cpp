// The memory a run is held to: the malloc'd bytes the watchdog compares with its cap, the
// process's private writable memory and its bound, and the engine's own out-of-memory end.
#include <jsfriendapi.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent_server/code_mode/engine/detail.hpp"
#include "agent_server/code_mode/engine/engine.hpp"
#include "agent_server/code_mode/engine/part.hpp"

using tovira::platform::Result;

namespace tovira_app_server::code_mode {

namespace engine_detail {

std::size_t malloc_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Private writable memory the process holds now (the kernel's data_vm, which RLIMIT_DATA
// bounds), in bytes.
std::optional<std::size_t> private_writable_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return std::nullopt;
  std::optional<std::size_t> out;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "VmData: %llu kB", &kb) == 1) {
      out = static_cast<std::size_t>(kb) * 1024;
      break;
    }
  }
  std::fclose(f);
  return out;
}

// Bounds the process's private writable memory to what it holds plus `headroom`. The data
// limit, not the address-space limit: the engine reserves gigabytes of address space it never
// touches (its code area at start-up, a malloc arena per helper thread), so an address-space
// bound is either too tight to start or too loose to matter, while the data limit counts
// exactly the memory that can become resident: every heap chunk, malloc'd buffer and thread
// stack. Allocations past it fail at once, where the engine reports them as out of memory.
// `held` is what the process held when it was read ahead of the run, if it was: what was
// added since (the script's own frame) then counts against the headroom.
Result<void> bound_process_memory(std::size_t headroom, std::optional<std::size_t> held) {
  if (!held) held = private_writable_bytes();
  if (!held) return std::unexpected(std::string("cannot read the process's memory use"));
  struct rlimit current {};
  if (::getrlimit(RLIMIT_DATA, &current) != 0) return std::unexpected(std::string(std::strerror(errno)));
  rlim_t bound = static_cast<rlim_t>(*held + headroom);
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < bound) bound = current.rlim_max;
  struct rlimit next {
    bound, bound
  };
  if (::setrlimit(RLIMIT_DATA, &next) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

bool engine_memory_crash() {
  // The engine names the reason before it ends the process; its allocations that cannot
  // fail (a heap chunk for a collection under way, say) give this one when memory ran out.
  static constexpr char kPrefix[] = "[unhandlable oom]";
  const char* reason = gMozCrashReason;
  if (!reason) return false;
  for (std::size_t i = 0; i + 1 < sizeof kPrefix; ++i)
    if (reason[i] != kPrefix[i]) return false;
  return true;
}

}  // namespace engine_detail

}  // namespace tovira_app_server::code_mode
