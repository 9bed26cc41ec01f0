#include "desktop/entry.hpp"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <string>

// The process holds API keys and tokens in memory; a core file would hold them in clear.
void tovira_desktop::disable_core_dumps() {
  struct rlimit none {
    0, 0
  };
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

int tovira_desktop::run_part(const char* file, int argc, char** argv) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "tovira: cannot find the running executable: " << ec.message() << '\n';
    return 1;
  }
  std::string path = (self.parent_path() / file).string();
  // Bound lazily, as the libraries linked to an executable are; global, so that the modules
  // GTK, GIO and WebKit load later see the libraries this part brought in.
  void* part = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (!part) {
    const char* why = ::dlerror();
    std::cerr << "tovira: cannot load " << path << ": " << (why ? why : "unknown error") << '\n';
    return 1;
  }
  auto entry = reinterpret_cast<PartEntry>(::dlsym(part, kPartEntry));
  if (!entry) {
    std::cerr << "tovira: " << path << " has no " << kPartEntry << '\n';
    return 1;
  }
  // Never unloaded: the part's threads and its static objects live until the process ends.
  return entry(argc, argv);
}
