// The text the user reads for a failure of one of the application's stores: a file that
// cannot be opened is named with what stands in the way, a full disk is said so with the
// store's file; any other failure keeps SQLite's own text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "agent_server/common/shown.hpp"
#include "agent_server/common/texts.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::common {

// What stands in the way of the file, as the user reads it; none for a failure of SQLite's own.
inline const char* store_fault_text(tovira::platform::sqlite::Fault fault) {
  using tovira::platform::sqlite::Fault;
  switch (fault) {
    case Fault::Directory: return texts::kStoreIsDirectory;
    case Fault::Link: return texts::kStoreIsLink;
    case Fault::NotRegular: return texts::kStoreNotRegular;
    case Fault::NoPermission: return texts::kStoreNoPermission;
    case Fault::HeldElsewhere: return texts::kStoreHeldDamaged;
    case Fault::LogAlone: return texts::kStoreLogAlone;
    case Fault::None: break;
  }
  return nullptr;
}

// The failure of the store at `path` (the file an operation opened), as the user reads it.
inline std::string store_failure(const tovira::platform::sqlite::Error& error, const std::filesystem::path& path = {}) {
  if (const char* what = store_fault_text(error.fault))
    return Shown(texts::kStoreCannotOpen)
        .with(error.path.empty() ? path.string() : error.path)
        .with(Shown(what))
        .text();
  if (tovira::platform::sqlite::is_full(error) && !(error.path.empty() && path.empty()))
    return Shown(texts::kStoreDiskFull).with(error.path.empty() ? path.string() : error.path).text();
  return error.message;
}

// Whether `text` is one store_failure wrote for a file that cannot be opened: a failure of the
// store, whatever the request asked.
inline bool is_unopenable_store(std::string_view text) {
  std::string_view templ = texts::kStoreCannotOpen;
  return text.starts_with(templ.substr(0, templ.find("{}")));
}

}  // namespace tovira_app_server::common
