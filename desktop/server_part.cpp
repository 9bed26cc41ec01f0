// The part `tovira --stdio` loads: the agent server on standard input and output.
#include <type_traits>

#include "desktop/entry.hpp"
#include "desktop/stdio_server.hpp"

extern "C" __attribute__((visibility("default"))) int tovira_part_main(int, char**) {
  return tovira_desktop::run_stdio_server();
}

// The entry keeps the type the executable calls it with.
static_assert(std::is_same_v<decltype(&tovira_part_main), tovira_desktop::PartEntry>);
