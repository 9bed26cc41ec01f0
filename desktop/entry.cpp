#include "desktop/entry.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <iostream>

#include "platform/module/module.hpp"

// The process holds API keys and tokens in memory; a core file would hold them in clear.
void tovira_desktop::disable_core_dumps() {
  struct rlimit none {
    0, 0
  };
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

int tovira_desktop::run_part(const char* file, int argc, char** argv) {
  namespace module = tovira::platform::module;
  auto path = module::beside_executable(file);
  if (!path) {
    std::cerr << "tovira: " << path.error().message << '\n';
    return 1;
  }
  // Global, so that the modules GTK, GIO and WebKit load later see the libraries this part
  // brought in.
  auto entry = module::open_symbol(*path, kPartEntry, /*global=*/true);
  if (!entry) {
    std::cerr << "tovira: " << entry.error().message << '\n';
    return 1;
  }
  // Never unloaded: the part's threads and its static objects live until the process ends.
  return reinterpret_cast<PartEntry>(*entry)(argc, argv);
}
