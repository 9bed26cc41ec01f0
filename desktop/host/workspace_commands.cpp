#include "desktop/host/workspace_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/agent_tools/git_review.hpp"
#include "desktop/host/pool.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::workspace_commands {

namespace files = tovira_app_server::agent_tools::files;
namespace git_review = tovira_app_server::agent_tools::git_review;
using tovira::platform::Result;

Result<std::pair<Path, bool>> open_target(const tovira_app_server::runtime::Runtime& runtime,
                                          std::string_view session_id, std::string_view path) {
  return runtime.desktop_services().workspace_open_target(session_id, path);
}

namespace {
// What the user reads when the desktop could not open or show the file: what failed, in our
// words where nothing on this desktop takes it, and where the file is, to go there by hand.
std::string not_opened(const char* what, const shell::Shell::OpenFailure& failure, bool opening, const Path& where) {
  std::string reason = !failure.unhandled ? failure.message
                       : opening          ? std::string(texts::kNoApplication)
                                          : std::string(texts::kNoFileManager);
  return tovira::platform::text::fill(what, {reason, tovira::platform::text::lossy_utf8(where.string())});
}
}  // namespace

Result<Json> open_or_reveal(const Path& target, bool openable, bool reveal) {
  Json report = Json::object();
  report["ok"] = true;
  if (openable && !reveal) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string text = target.string();
    if (!tovira::platform::text::valid_utf8(text)) return std::unexpected(std::string("the path is not valid UTF-8"));
    if (auto failure = shell::Shell::open_file(text))
      return std::unexpected(not_opened(texts::kFileUnopened, *failure, true, target));
    report["action"] = "open";
    report["detail"] = text;
    return report;
  }
  std::error_code ec;
  Path canonical = std::filesystem::canonical(target, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto failure = shell::Shell::show_item(canonical.string()))
    return std::unexpected(not_opened(texts::kFileUnshown, *failure, false, canonical));
  report["action"] = "reveal";
  report["detail"] = texts::kRevealed;
  return report;
}

Result<Json> import_choice(const tovira_app_server::runtime::Runtime& runtime, const std::optional<std::string>& path,
                           const std::optional<std::string>& dialog_error) {
  if (dialog_error) return std::unexpected(std::string(texts::kPickedNotLocal));
  if (!path) return Json(nullptr);
  return runtime.desktop_services().memory_import(Path(*path));
}

void workspace_open(DesktopHost& host, std::string session_id, std::string path, bool reveal,
                    shell::Responder responder) {
  auto runtime = host.runtime;
  answer_on_pool(
      host, responder,
      [runtime, session_id = std::move(session_id), path = std::move(path), reveal]() -> Result<Json> {
        auto target = open_target(runtime, session_id, path);
        if (!target) return std::unexpected(target.error());
        return open_or_reveal(target->first, target->second, reveal);
      },
      texts::kJobLost);
}

void memory_import(DesktopHost& host, shell::Responder responder) {
  // The dialog lives on the GTK thread; the reading of the picked file goes to the pool.
  auto runtime = host.runtime;
  DesktopHost* h = &host;
  shell::Shell::pick_file(texts::kMemoryFilterName, {"md", "markdown", "txt"},
                          [h, runtime, responder](std::optional<std::string> path, std::optional<std::string> error) {
                            if (!path && !error) {
                              responder.resolve(nullptr);
                              return;
                            }
                            answer_on_pool(
                                *h, responder,
                                [runtime, path = std::move(path), error = std::move(error)]() {
                                  return import_choice(runtime, path, error);
                                },
                                texts::kJobLost);
                          });
}

void workspace_git(DesktopHost& host, std::string session_id, Json request, shell::Responder responder) {
  auto* executor = host.executor;
  Path home = host.runtime.home();
  auto database = host.runtime.database();
  executor->spawn([executor, responder, home = std::move(home), database = std::move(database),
                   session_id = std::move(session_id),
                   request = std::move(request)]() mutable -> tovira::platform::async::Task<void> {
    Result<Json> result = std::unexpected(std::string(texts::kWorkspaceLost));
    try {
      result = co_await git_review::review_session(executor, std::move(home), std::move(database),
                                                   std::move(session_id), std::move(request));
    } catch (const std::exception&) {
      result = std::unexpected(std::string(texts::kWorkspaceLost));
    }
    if (result)
      responder.resolve(*result);
    else
      responder.reject(result.error().message);
  });
}

}  // namespace tovira_desktop::workspace_commands
