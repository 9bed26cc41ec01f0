// The release updater: the two release feeds (the site's manifest and the GitHub releases
// API) with the redirect guard, the choice of the package for this machine, the cached
// release history, the verified package download and the `desktop_update` actions.
// Nothing here runs a downloaded package: a package is accepted only when its size and
// SHA-256 digest match the release record, and the user opens it from the file manager.
// Every operation is blocking; the command runs them on the blocking pool.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/dir.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::updater {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

// The running application's version.
std::string current_version();

// Where the feeds live and which hosts a redirect may reach. Tests replace them with a
// loopback server (scheme "http", hosts given as "127.0.0.1:PORT").
struct Settings {
  std::string site_base = "https://tovira.app/downloads";
  std::string api_base = "https://api.github.com/repos/nadrel17/tovira/releases";
  std::string page_base = "https://github.com/nadrel17/tovira/releases";
  std::string mirror_base = "https://dl.tovira.app/releases";
  // A redirect target must use this scheme and name one of these hosts exactly; an entry
  // without a port accepts only the scheme's default port.
  std::string redirect_scheme = "https";
  std::vector<std::string> redirect_hosts = {"github.com", "objects.githubusercontent.com",
                                             "release-assets.githubusercontent.com", "tovira.app", "dl.tovira.app"};
  // Unset: whether the APPIMAGE environment variable is set.
  std::optional<bool> appimage;
  // Feed and history requests each get this long.
  std::chrono::milliseconds feed_timeout{10'000};
  std::chrono::milliseconds download_timeout{900'000};
  std::chrono::milliseconds read_timeout{30'000};
};

using Version = std::array<std::uint64_t, 3>;
std::optional<Version> version(std::string_view text);
// Whether `candidate` counts as newer than `current`.
bool newer(std::string_view candidate, std::string_view current);

struct Package {
  std::string name;
  std::string url;
  std::string sha256;
  std::optional<std::string> fallback_url;
  std::uint64_t size = 0;
};

struct Candidate {
  std::string version;
  Package package;
};

std::array<std::string, 2> package_names(std::string_view version, const std::array<std::string_view, 2>& suffixes);
std::optional<Candidate> candidate(const Json& record, bool from_manifest, const Settings& settings);

// The updater's HTTP client (user agent "Tovira Desktop").
tovira::platform::Result<tovira::platform::http::Client> client();

// One feed exchange as read: status, headers and at most 2 MiB of body.
struct FeedResponse {
  int status = 0;
  tovira::platform::http::Headers headers;
  std::string body;
  bool too_large = false;
};
// GET with the feed headers and time-out, redirects decided by the guard.
tovira::platform::Result<FeedResponse> feed_request(tovira::platform::http::Client& client, const Settings& settings,
                                                    const std::string& url);
tovira::platform::Result<Json> json_body(const FeedResponse& response);

// The newest installable release of both feeds, or none; fails when neither feed is usable.
tovira::platform::Result<std::optional<Candidate>> latest(tovira::platform::http::Client& client,
                                                          const Settings& settings);

// Sends a request following only redirects the guard accepts. Handlers see only the final
// response.
tovira::platform::http::Expected<tovira::platform::http::Response> guarded_send(
    tovira::platform::http::Client& client, const Settings& settings, tovira::platform::http::Request request,
    tovira::platform::http::StreamHandlers handlers = {});
// The guard's verdict on one redirect target, given how many addresses this chain has
// requested so far (the first request included).
bool redirect_allowed(const Settings& settings, std::string_view target, int requested);

// ---- Release history ---------------------------------------------------------------------

struct History {
  std::vector<Json> releases;
  std::uint64_t saved_at = 0;
  std::uint64_t retry_at = 0;
  bool loaded = false;
};

tovira::platform::Result<std::vector<Json>> notes(const Json& value, const Settings& settings);
std::optional<std::pair<std::vector<Json>, std::uint64_t>> read_history(const Path& path, const Settings& settings,
                                                                        std::uint64_t now);
void save_history(const Path& path, const History& history);
Json history(tovira::platform::http::Client& client, const Settings& settings, const Path& notes_path, History& cache,
             std::uint64_t now);

// ---- Download ----------------------------------------------------------------------------

// (bytes received, phase)
using Progress = std::function<void(std::uint64_t, std::string_view)>;
Json progress_event(std::uint64_t received, std::uint64_t total, std::string_view phase);

// The folder of one version's packages, `cache_dir`/updates/`version`. The directory that
// holds `cache_dir` is trusted; `cache_dir` and the folders below it are created 0700 and
// opened without following a link, so nobody can point them somewhere else.
tovira::platform::Result<tovira::platform::fs::Dir> version_folder(const Path& cache_dir, std::string_view version);

// A verified package held open: the folder it was verified in and a read descriptor on the
// file itself, so a later check looks at the very file that was verified.
struct PackageFile {
  tovira::platform::fs::Dir folder;
  tovira::platform::fs::Fd file;
  Path path;
};

// The package file in `folder` opened for reading when it is already a verified copy; none
// otherwise (a link, another size or another digest).
std::optional<tovira::platform::fs::Fd> cached_package(const tovira::platform::fs::Dir& folder, const Package& package);
// One download attempt from `url` into `folder`: the verified file, opened for reading.
tovira::platform::Result<tovira::platform::fs::Fd> download_from(tovira::platform::http::Client& client,
                                                                 const Settings& settings, const Package& package,
                                                                 const std::string& url,
                                                                 const tovira::platform::fs::Dir& folder,
                                                                 const Progress& progress);
tovira::platform::Result<PackageFile> download(const Path& cache_dir, std::string_view version,
                                               tovira::platform::http::Client& client, const Settings& settings,
                                               const Package& package, const Progress& progress);
// Right before a package is shown or installed: its folder is still the one it was
// verified in, its name still names the verified file, and that file still has the
// release record's size and digest.
tovira::platform::Result<void> recheck(const Path& cache_dir, std::string_view version, const Package& package,
                                       const PackageFile& verified);

// ---- The command -------------------------------------------------------------------------

struct Updates {
  explicit Updates(Path notes) : notes_path(std::move(notes)) {}
  Path notes_path;
  std::atomic<bool> installing{false};
  std::mutex history_lock;
  History cache;
};

// What an action needs from the desktop around it.
struct Context {
  Settings settings;
  std::string current;  // the running version
  // The application cache directory, or the reason it cannot be resolved.
  std::function<tovira::platform::Result<Path>()> cache_dir;
  // Sends one "tovira://update-progress" payload to the invoking window.
  std::function<void(const Json&)> emit;
  // Shows a file in the file manager; an error text when it cannot.
  std::function<std::optional<std::string>(const Path&)> reveal;
  std::function<std::uint64_t()> now_ms;
};

// The action after the window check. Blocking.
tovira::platform::Result<Json> run_action(Updates& updates, const Context& context, std::string_view action);

}  // namespace tovira_desktop::updater
