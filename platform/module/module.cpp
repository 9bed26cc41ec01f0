#include "platform/module/module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace tovira::platform::module {

namespace {

// Whether every segment the loader would map lies within the file. A part cut short (an
// interrupted copy, a full disk) keeps whole headers, and the loader maps its segments past
// the file's end, where the first touch ends the process with SIGBUS instead of an error.
// What is not a 64-bit ELF file, or whose headers cannot be read, is left for the loader to
// refuse in its own words.
Result<void> whole_segments(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  Elf64_Ehdr header{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr))
    return {};
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  const auto bytes = static_cast<ssize_t>(segments.size() * sizeof(Elf64_Phdr));
  if (::pread(fd, segments.data(), static_cast<std::size_t>(bytes), static_cast<off_t>(header.e_phoff)) != bytes)
    return {};
  const auto size = static_cast<uint64_t>(st.st_size);
  for (const auto& segment : segments) {
    // A segment of zeros alone (p_filesz 0) maps nothing of the file.
    if (segment.p_type != PT_LOAD || segment.p_filesz == 0) continue;
    if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)
      return fail("the file is cut short (" + std::to_string(size) + " bytes, its segments need " +
                  std::to_string(segment.p_offset + segment.p_filesz) + ")");
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> beside_executable(std::string_view file) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: " + ec.message());
  return self.parent_path() / file;
}

Result<void*> open_symbol(const std::filesystem::path& path, const char* symbol, bool global) {
  if (auto whole = whole_segments(path); !whole)
    return fail("cannot load " + path.string() + ": " + whole.error().message);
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
