// Downloads of the built-in windows. WebKit fetches the file from inside the page; the
// window's one accepted download is steered into a private temporary directory inside the
// downloads folder and, once WebKit reports it complete, moved to its final name there
// without ever replacing (or following) what already has that name. Every other download
// a page tries is refused.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async/oneshot.hpp"
#include "platform/async/task.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::browser {
struct Page;
}

namespace tovira_desktop::browser::download {

using Path = std::filesystem::path;

// The one download a window may accept.
struct Transfer {
  std::optional<tovira::platform::async::OneshotSender<tovira::platform::Result<std::string>>> reply;
  std::string url;  // expected address without fragment
  Path payload;
  std::optional<std::string> file_name;  // set once WebKit's start was accepted
  std::optional<uint64_t> id;            // WebKit's download, once accepted
};

// The per-window slot the window's download handler consults.
class Downloads {
 public:
  // A start request: the path to write to, or nothing to cancel the download.
  std::optional<Path> start(uint64_t id, std::string_view uri, std::string_view suggested);
  // An end report: `error` empty when the file was written completely.
  void end(uint64_t id, std::string_view error);

 private:
  friend class Lease;
  std::mutex mutex_;
  std::optional<Transfer> transfer_;
};

// WebKit's proposed name made safe for the downloads folder.
std::string file_name(std::string_view proposed);
bool receipt_path_matches(const std::optional<Path>& reported, const Path& payload);

class Lease {
 public:
  static tovira::platform::Result<Lease> begin(std::shared_ptr<Downloads> downloads,
                                               const tovira::platform::url::Url& url, const Path& folder);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  const Path& dir() const { return dir_; }
  tovira::platform::async::OneshotReceiver<tovira::platform::Result<std::string>>& receipt() { return receipt_; }
  bool in_flight() const;
  // Moves the payload to `name` in `folder` (numbered on a clash); the final path.
  tovira::platform::Result<Path> publish(const std::string& name, const Path& folder) const;

 private:
  Lease(std::shared_ptr<Downloads> downloads, Path dir,
        tovira::platform::async::OneshotReceiver<tovira::platform::Result<std::string>> r)
      : downloads_(std::move(downloads)), dir_(std::move(dir)), receipt_(std::move(r)) {}
  std::shared_ptr<Downloads> downloads_;
  Path dir_;
  tovira::platform::async::OneshotReceiver<tovira::platform::Result<std::string>> receipt_;
};

// The downloads folder: the system's, else the home directory's "Downloads".
std::optional<Path> downloads_folder();

// The model's download of the link numbered `index` in the page's latest snapshot.
tovira::platform::async::Task<tovira::platform::Result<std::string>> download(Page page, uint64_t index);

}  // namespace tovira_desktop::browser::download
