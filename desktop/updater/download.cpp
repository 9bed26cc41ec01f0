// The package download: a byte-exact copy of one release package, accepted only when its
// size and SHA-256 digest match the release record. Bytes go to a temporary file in the
// version folder and reach the package name in one rename, so a failed or interrupted
// download never leaves a partial file under that name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "desktop/updater/texts.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::updater {

namespace http = tovira::platform::http;
namespace crypto = tovira::platform::crypto;

namespace {

using tovira::platform::text::fill;

std::string os_error(int err) { return tovira::platform::fs::os_error(err); }

// Removes the temporary file unless the download got as far as renaming it.
struct TempFile {
  Path path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Json progress_event(std::uint64_t received, std::uint64_t total, std::string_view phase) {
  Json out = Json::object();
  out["received"] = received;
  out["total"] = total;
  out["phase"] = phase;
  return out;
}

bool cached_package(const Path& path, const Package& package) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != package.size) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  crypto::Sha256 digest;
  std::string buffer(65536, '\0');
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return ok && crypto::hex(digest.finish()) == package.sha256;
}

Outcome<void> download_from(http::Client& client, const Settings& settings, const Package& package,
                            const std::string& url, const Path& target, const Progress& progress) {
  Path parent = target.parent_path();
  if (target.empty() || parent.empty() || target == target.root_path())
    return std::unexpected(std::string(texts::kBadCacheDir));

  http::Request request;
  request.url = url;
  request.total_timeout = settings.download_timeout;
  request.idle_timeout = settings.read_timeout;
  // Our own check below sees an oversize body first and names it.
  request.max_response_bytes = package.size + 4 * 1024 * 1024;

  TempFile temp;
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
    temp.path = parent / name;
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (temp.fd < 0) {
      failure = os_error(errno);
      temp.path.clear();
      return;
    }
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
      ssize_t n = ::write(temp.fd, chunk.data(), chunk.size());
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
  if (::fsync(temp.fd) != 0) return std::unexpected(os_error(errno));
  ::close(temp.fd);
  temp.fd = -1;
  if (::rename(temp.path.c_str(), target.c_str()) != 0)
    return std::unexpected(fill(texts::kPersistFailed, os_error(errno)));
  temp.keep = true;
  return {};
}

Outcome<Path> download(const Path& version_dir, http::Client& client, const Settings& settings, const Package& package,
                       const Progress& progress) {
  std::error_code ec;
  std::filesystem::create_directories(version_dir, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  Path target = version_dir / package.name;
  if (!cached_package(target, package)) {
    auto first = download_from(client, settings, package, package.url, target, progress);
    if (!first) {
      if (!package.fallback_url) return std::unexpected(first.error());
      auto second = download_from(client, settings, package, *package.fallback_url, target, progress);
      if (!second) return std::unexpected(second.error());
    }
  }
  progress(package.size, "installing");
  return target;
}

}  // namespace tovira_desktop::updater
