// Parts of the program kept in files of their own beside the executable and loaded the
// first time something needs them, so a start that never reads a document (or never opens
// the window) does not pay for the libraries behind it. A part offers one C function that
// returns its table: a struct of plain function pointers over our own types, whose first
// member is the table's revision, so a part left over from another build is refused instead
// of called. Where a program links a part's code in directly (the tests, the fuzz targets),
// the caller hands the linked-in table over and no file is opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace tovira::platform::module {

// The file of that name in the directory of the running executable, found through the
// kernel's link to it: never the working directory, the environment or a search path.
Result<std::filesystem::path> beside_executable(std::string_view file);

// Opens `path` (bound lazily, kept in its own namespace unless `global`) and returns the
// address of `symbol`. The part is never unloaded: its threads and statics live until the
// process ends. The error is the loader's own text.
Result<void*> open_symbol(const std::filesystem::path& path, const char* symbol, bool global = false);

// "the {what} part is missing: reinstall", with what went wrong after it.
std::string missing(std::string_view what, std::string_view why);

// One part's table, opened once for the whole process on first use. `Table` has a static
// `kRevision` and a first member `revision`; the part exports
// `extern "C" const Table* <symbol>()`.
template <typename Table>
class Part {
 public:
  using Entry = const Table* (*)();
  // `linked` is the part's entry when its code is linked into this program, else null.
  constexpr Part(const char* file, const char* symbol, const char* what, Entry linked)
      : file_(file), symbol_(symbol), what_(what), linked_(linked) {}

  Result<const Table*> get() {
    std::call_once(once_, [this] { table_ = load(); });
    return table_;
  }

 private:
  Result<const Table*> load() const {
    const Table* table = nullptr;
    if (linked_) {
      table = linked_();
    } else {
      auto path = beside_executable(file_);
      if (!path) return fail(missing(what_, path.error().message));
      auto address = open_symbol(*path, symbol_);
      if (!address) return fail(missing(what_, address.error().message));
      table = reinterpret_cast<Entry>(*address)();
    }
    if (!table || table->revision != Table::kRevision)
      return fail(missing(what_, std::string(file_) + " is from another build"));
    return table;
  }

  const char* file_;
  const char* symbol_;
  const char* what_;
  Entry linked_;
  std::once_flag once_;
  Result<const Table*> table_;
};

}  // namespace tovira::platform::module
