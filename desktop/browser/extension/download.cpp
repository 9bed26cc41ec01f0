#include "desktop/browser/extension/download.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "desktop/browser/extension_texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_desktop::browser::extension::download {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;
using Text = Result<std::string>;

namespace {

Json watch(const std::string& id) {
  Json args = Json::object();
  args["watchId"] = id;
  return args;
}

// The file's length when it is a regular file (links not followed); -1 when it is
// something else, nullopt when it cannot be read.
std::optional<long long> file_length(std::string path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

async::Task<Text> follow(async::Runtime& runtime, Peer peer, std::uint64_t tab, std::string page, std::string link,
                         std::string id, Limits limits) {
  Json start = watch(id);
  start["tabId"] = tab;
  start["pageUrl"] = std::move(page);
  start["url"] = std::move(link);
  auto started = co_await peer.request("downloads.managedStart", std::move(start));
  if (!started) co_return std::unexpected(text::fill(texts::kDownloadNotStarted, started.error().message));
  for (;;) {
    auto status = co_await peer.request("downloads.managedStatus", watch(id));
    if (!status) co_return std::unexpected(status.error());
    auto state = json::get_str(*status, "state");
    if (state && *state == "pending") {
      co_await async::sleep(limits.poll);
      continue;
    }
    if (state && *state == "cancelled") co_return std::unexpected(std::string(texts::kDownloadCancelled));
    if (!state || *state != "complete") co_return std::unexpected(std::string(texts::kDownloadFailed));
    auto path_text = json::get_str(*status, "path");
    if (!path_text || path_text->empty() || path_text->front() != '/')
      co_return std::unexpected(std::string(texts::kNoDownloadPath));
    std::filesystem::path path{std::string(*path_text)};
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") co_return std::unexpected(std::string(texts::kNoFileName));
    auto length = co_await runtime.spawn_blocking(&file_length, path.string());
    if (!length) co_return std::unexpected(std::string(texts::kUnreadableDownload));
    const Json* size = json::get(*status, "size");
    auto expected = size ? json::as_i64(*size) : std::nullopt;
    if (*length < 0 || (expected && *expected >= 0 && *expected != *length))
      co_return std::unexpected(std::string(texts::kDownloadMismatch));
    Json report = Json::object();
    report["filename"] = text::lossy_utf8(name);
    report["path"] = text::lossy_utf8(path.string());
    co_return text::fill(texts::kDownloaded, json::dump(report));
  }
}

}  // namespace

Transfer::Transfer(Peer peer, std::string watch_id, async::Runtime& runtime)
    : peer_(std::move(peer)), watch_id_(std::move(watch_id)), runtime_(runtime) {}

Transfer::~Transfer() {
  auto job = [peer = peer_, op = std::string(released_ ? "downloads.managedRelease" : "downloads.managedCancel"),
              args = watch(watch_id_)]() -> async::Task<void> {
    // The extension ends what it no longer hears about on its own.
    tovira::platform::discard(co_await peer.request(op, args));
  };
  runtime_.spawn(std::move(job));
}

async::Task<Text> save(async::Runtime& runtime, Peer peer, std::uint64_t tab, tovira::platform::url::Url page,
                       tovira::platform::url::Url link, Limits limits) {
  auto id = random_hex(16);
  if (!id) co_return std::unexpected(std::string(texts::kDownloadIdFailed));
  Transfer transfer(peer, *id, runtime);
  auto outcome = co_await async::with_deadline(follow(runtime, peer, tab, page.href(), link.href(), *id, limits),
                                               async::deadline_after(limits.total));
  if (!outcome.is_done()) co_return std::unexpected(std::string(texts::kDownloadTimeout));
  if (outcome.value()) transfer.finished();
  co_return std::move(outcome.value());
}

}  // namespace tovira_desktop::browser::extension::download
