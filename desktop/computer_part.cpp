// The part the executable loads when it is started as a computer-use worker.
#include <type_traits>

#include "desktop/computer/worker.hpp"
#include "desktop/entry.hpp"

extern "C" __attribute__((visibility("default"))) int tovira_part_main(int argc, char** argv) {
  // Only started with a worker flag; anything else is a broken start.
  return tovira_desktop::computer::worker_command(argc, argv).value_or(1);
}

static_assert(std::is_same_v<decltype(&tovira_part_main), tovira_desktop::PartEntry>);
