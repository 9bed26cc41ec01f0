// The `desktop_update` actions: report the version, check for a release, list the release
// history, or download and show the newest package. The application never replaces itself:
// the verified package is shown in the file manager and the user opens it.
#include <sys/stat.h>

#include "desktop/updater/texts.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::updater {

using tovira::platform::Result;

namespace {

// Gives the install permit back on every way out.
struct Permit {
  std::atomic<bool>& flag;
  ~Permit() { flag.store(false); }
};

bool ends_with_appimage(const std::string& name) {
  std::string_view suffix = ".AppImage";
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Result<Json> run_action(Updates& updates, const Context& context, std::string_view action) {
  const std::string& current = context.current;
  if (action == "version") return Json(current);
  if (action == "prepare") {
    Json out = Json::object();
    out["ready"] = false;
    out["version"] = "";
    out["detail"] = "";
    return out;
  }
  auto made = client();
  if (!made) return std::unexpected(made.error());
  auto& http = *made;

  if (action == "check") {
    auto found = latest(http, context.settings);
    std::string latest_version = current;
    bool has_update = false;
    std::string error;
    if (!found)
      error = found.error().message;
    else if (*found) {
      latest_version = (*found)->version;
      has_update = newer(latest_version, current);
    }
    Json out = Json::object();
    out["current"] = current;
    out["latest"] = latest_version;
    out["hasUpdate"] = has_update;
    out["error"] = error;
    out["canInstall"] = has_update;
    out["autoPrepare"] = false;
    out["installLabel"] = texts::kInstallLabel;
    return out;
  }
  if (action == "releases") {
    std::lock_guard lock(updates.history_lock);
    return history(http, context.settings, updates.notes_path, updates.cache, context.now_ms());
  }
  if (action == "install") {
    if (updates.installing.exchange(true)) return std::unexpected(std::string(texts::kInstalling));
    Permit permit{updates.installing};
    auto found = latest(http, context.settings);
    if (!found) return std::unexpected(found.error());
    if (!*found || !newer((*found)->version, current)) return std::unexpected(std::string(texts::kNoPackage));
    const Candidate& chosen = **found;
    auto cache = context.cache_dir();
    if (!cache) return std::unexpected(cache.error());
    std::uint64_t total = chosen.package.size;
    auto progress = [&](std::uint64_t received, std::string_view phase) {
      context.emit(progress_event(received, total, phase));
    };
    auto verified = download(*cache, chosen.version, http, context.settings, chosen.package, progress);
    if (!verified) return std::unexpected(verified.error());
    // Through the verified file's own descriptor: a name swapped meanwhile gains nothing.
    if (ends_with_appimage(chosen.package.name) && ::fchmod(verified->file.get(), 0700) != 0)
      return std::unexpected(tovira::platform::fs::os_error(errno));
    // The user opens the package by its name, so the name must still lead to the very file
    // that was verified, holding the same bytes.
    if (auto same = recheck(*cache, chosen.version, chosen.package, *verified); !same)
      return std::unexpected(same.error());
    if (auto err = context.reveal(verified->path)) return std::unexpected(*err);
    Json out = Json::object();
    out["started"] = true;
    out["exitPending"] = false;
    out["detail"] = "";
    return out;
  }
  return std::unexpected(std::string(texts::kUnknownAction));
}

}  // namespace tovira_desktop::updater
