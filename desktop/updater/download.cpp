// The package download: a byte-exact copy of one release package, accepted only when its
// size and SHA-256 digest match the release record. The version folder is held open as a
// directory handle and every file operation goes through it, so a link planted on the way
// to the cache cannot send the package elsewhere. Bytes go to a temporary file in that
// folder and reach the package name in one rename, so a failed or interrupted download
// never leaves a partial file under that name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "desktop/updater/texts.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"
#include "platform/result/discard.hpp"

namespace tovira_desktop::updater {

namespace http = tovira::platform::http;
namespace crypto = tovira::platform::crypto;
namespace fs = tovira::platform::fs;
using tovira::platform::Result;

namespace {

using tovira::platform::text::fill;

std::string os_error(int err) { return fs::os_error(err); }

// Removes the temporary file unless the download got as far as renaming it.
struct TempFile {
  const fs::Dir& folder;
  std::string name;
  fs::Fd fd;
  bool keep = false;
  ~TempFile() {
    fd.reset();
    // A temporary left behind is swept with the old update folders.
    if (!keep && !name.empty()) tovira::platform::discard(folder.remove(name));
  }
};

// Whether the file behind `fd` holds exactly the package's bytes, read from its start
// through one 65,536-byte buffer.
bool digest_matches(int fd, const Package& package) {
  crypto::Sha256 digest;
  std::string buffer(65536, '\0');
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > package.size) return false;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return total == package.size && crypto::hex(digest.finish()) == package.sha256;
}

std::optional<fs::FileId> regular_file_id(int fd, std::uint64_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
    return std::nullopt;
  return fs::file_id(st);
}

}  // namespace

Json progress_event(std::uint64_t received, std::uint64_t total, std::string_view phase) {
  Json out = Json::object();
  out["received"] = received;
  out["total"] = total;
  out["phase"] = phase;
  return out;
}

Result<fs::Dir> version_folder(const Path& cache_dir, std::string_view version) {
  Path cache = cache_dir.lexically_normal();
  if (!cache.has_filename()) cache = cache.parent_path();
  Path base = cache.parent_path();
  std::string name = cache.filename().string();
  bool plain_version = !version.empty() && version != "." && version != ".." &&
                       version.find('/') == std::string_view::npos && version.find('\0') == std::string_view::npos;
  if (!cache.is_absolute() || base.empty() || cache == base || name.empty() || name == ".." || !plain_version)
    return std::unexpected(std::string(texts::kBadCacheDir));
  if (auto made = fs::create_dir_all(base); !made) return std::unexpected(made.error().message);
  auto trusted = fs::Dir::open(base);
  if (!trusted) return std::unexpected(trusted.error().message);
  auto folder = trusted->private_subdir(Path(name) / "updates" / std::string(version));
  if (!folder) return std::unexpected(folder.error().message);
  return std::move(*folder);
}

std::optional<fs::Fd> cached_package(const fs::Dir& folder, const Package& package) {
  auto st = folder.stat_entry(package.name);
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != package.size) return std::nullopt;
  auto file = folder.open_file(package.name, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  // The name may have been replaced between the look and the open.
  auto id = regular_file_id(file->get(), package.size);
  if (!id || *id != fs::file_id(*st) || !digest_matches(file->get(), package)) return std::nullopt;
  return std::move(*file);
}

Result<fs::Fd> download_from(http::Client& client, const Settings& settings, const Package& package,
                             const std::string& url, const fs::Dir& folder, const Progress& progress) {
  http::Request request;
  request.url = url;
  request.total_timeout = settings.download_timeout;
  request.idle_timeout = settings.read_timeout;
  // Our own check below sees an oversize body first and names it.
  request.max_response_bytes = package.size + 4 * 1024 * 1024;

  TempFile temp{folder, {}, {}};
  std::optional<std::string> failure;
  bool head_ok = false;
  std::uint64_t received = 0;
  crypto::Sha256 digest;
  auto last_report = std::chrono::steady_clock::now();

  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (head.status != 200) {
      failure = texts::kResponseMismatch;
      return;
    }
    if (auto length = head.headers.get("content-length"); length && *length != std::to_string(package.size)) {
      failure = texts::kResponseMismatch;
      return;
    }
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".download-";
    for (unsigned char c : crypto::random_bytes(10)) name += kChars[c % 36];
    name += ".part";
    auto opened = folder.open_file(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!opened) {
      failure = opened.error().message;
      return;
    }
    temp.name = name;
    temp.fd = std::move(*opened);
    head_ok = true;
    last_report = std::chrono::steady_clock::now();
    progress(0, "downloading");
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (!head_ok) return false;
    received += chunk.size();
    if (received > package.size) {
      failure = texts::kPackageTooLarge;
      return false;
    }
    digest.update(chunk);
    while (!chunk.empty()) {
      ssize_t n = ::write(temp.fd.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = os_error(errno);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_report >= std::chrono::milliseconds(100)) {
      progress(received, "downloading");
      last_report = now;
    }
    return true;
  };
  auto sent = guarded_send(client, settings, std::move(request), std::move(handlers));
  if (failure) return std::unexpected(*failure);
  if (!sent) return std::unexpected(sent.error().message);
  if (!head_ok) return std::unexpected(std::string(texts::kResponseMismatch));
  progress(received, "verifying");
  if (received != package.size) return std::unexpected(std::string(texts::kChecksumFailed));
  if (crypto::hex(digest.finish()) != package.sha256) return std::unexpected(std::string(texts::kChecksumFailed));
  if (::fsync(temp.fd.get()) != 0) return std::unexpected(os_error(errno));
  auto written = regular_file_id(temp.fd.get(), package.size);
  if (!written) return std::unexpected(std::string(texts::kChecksumFailed));
  if (auto moved = folder.rename(temp.name, package.name); !moved)
    return std::unexpected(fill(texts::kPersistFailed, os_error(moved.error())));
  temp.keep = true;
  // Unsynced, a crash may lose the package, which is then downloaded again.
  tovira::platform::discard(folder.sync());
  // From here on the file is known by its identity: the name must still lead to it.
  auto file = folder.open_file(package.name, O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(file.error().message);
  auto id = regular_file_id(file->get(), package.size);
  if (!id || *id != *written) return std::unexpected(std::string(texts::kPackageChanged));
  return std::move(*file);
}

Result<PackageFile> download(const Path& cache_dir, std::string_view version, http::Client& client,
                             const Settings& settings, const Package& package, const Progress& progress) {
  auto folder = version_folder(cache_dir, version);
  if (!folder) return std::unexpected(folder.error());
  auto file = cached_package(*folder, package);
  if (!file) {
    auto first = download_from(client, settings, package, package.url, *folder, progress);
    if (!first) {
      if (!package.fallback_url) return std::unexpected(first.error());
      auto second = download_from(client, settings, package, *package.fallback_url, *folder, progress);
      if (!second) return std::unexpected(second.error());
      file = std::move(*second);
    } else {
      file = std::move(*first);
    }
  }
  progress(package.size, "installing");
  Path path = folder->path() / package.name;
  return PackageFile{std::move(*folder), std::move(*file), std::move(path)};
}

Result<void> recheck(const Path& cache_dir, std::string_view version, const Package& package,
                     const PackageFile& verified) {
  auto changed = [] { return std::unexpected(std::string(texts::kPackageChanged)); };
  auto folder = version_folder(cache_dir, version);
  if (!folder) return std::unexpected(folder.error());
  auto now = folder->id();
  auto then = verified.folder.id();
  if (!now || !then || *now != *then) return changed();
  auto entry = folder->stat_entry(package.name);
  if (!entry || !S_ISREG(entry->st_mode)) return changed();
  auto held = regular_file_id(verified.file.get(), package.size);
  if (!held) return std::unexpected(std::string(texts::kChecksumFailed));
  if (*held != fs::file_id(*entry)) return changed();
  if (!digest_matches(verified.file.get(), package)) return std::unexpected(std::string(texts::kChecksumFailed));
  return {};
}

}  // namespace tovira_desktop::updater
