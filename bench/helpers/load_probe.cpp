// Loads the libraries named on its command line, in order, the way the executable loads its
// part (lazy binding, global scope), and prints the milliseconds that took. The library
// bench runs it as a fresh process for each set, so nothing it loads was loaded before.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i)
    if (!::dlopen(argv[i], RTLD_LAZY | RTLD_GLOBAL)) {
      std::fprintf(stderr, "%s\n", ::dlerror());
      return 1;
    }
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
