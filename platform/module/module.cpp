#include "platform/module/module.hpp"

#include <dlfcn.h>

namespace tovira::platform::module {

Result<std::filesystem::path> beside_executable(std::string_view file) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: " + ec.message());
  return self.parent_path() / file;
}

Result<void*> open_symbol(const std::filesystem::path& path, const char* symbol, bool global) {
  // Bound lazily, as the libraries linked to an executable are.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (!handle) {
    const char* why = ::dlerror();
    return fail("cannot load " + path.string() + ": " + (why ? why : "unknown error"));
  }
  ::dlerror();
  void* address = ::dlsym(handle, symbol);
  if (!address) return fail(path.string() + " has no " + symbol);
  return address;
}

std::string missing(std::string_view what, std::string_view why) {
  std::string out = "the ";
  out += what;
  out += " part is missing: reinstall";
  if (!why.empty()) {
    out += " (";
    out += why;
    out += ')';
  }
  return out;
}

}  // namespace tovira::platform::module
