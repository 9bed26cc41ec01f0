// The part `tovira` loads to start the window: the desktop host with GTK and WebKitGTK.
#include <type_traits>

#include "desktop/entry.hpp"
#include "desktop/host/host.hpp"

extern "C" __attribute__((visibility("default"))) int tovira_part_main(int argc, char** argv) {
  return tovira_desktop::run_desktop(argc, argv, {});
}

// The entry keeps the type the executable calls it with.
static_assert(std::is_same_v<decltype(&tovira_part_main), tovira_desktop::PartEntry>);
