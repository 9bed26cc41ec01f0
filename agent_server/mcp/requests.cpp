#include "agent_server/mcp/requests.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "agent_server/mcp/secrets.hpp"
#include "agent_server/mcp/texts.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::mcp {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

Result<Json> read_for_page(const Config& config) {
  auto rows = config.read();
  if (!rows) return std::unexpected(rows.error());
  Json servers = Json::array();
  for (const Json& row : *rows) servers.push_back(row_for_page(row));
  Json out = Json::object();
  out["servers"] = std::move(servers);
  return out;
}

// Held while the stored list is compared and replaced: the other processes of the same home
// (the desktop, a second server) compare and replace under it too. A lock of the folder that
// holds the file, as the file itself is replaced by each write.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder not made yet holds no list another process could have saved.
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

Result<Json> write_from_page(const std::shared_ptr<Config>& config, const Json& servers,
                             const std::optional<Json>& expected) {
  std::lock_guard lock(config->lock());
  FolderLock folder(config->path());
  auto stored = config->read();
  if (!stored) return std::unexpected(stored.error());
  if (expected) {
    Json current = Json::array();
    for (const Json& row : *stored) current.push_back(row_for_page(row));
    if (current != *expected) return std::unexpected(std::string(texts::kListChanged));
  }
  if (!servers.is_array()) return std::unexpected(std::string(texts::kListInvalid));
  Json rows = Json::array();
  for (const Json& row : servers) {
    auto kept = row_from_page(row, *stored, config->path());
    if (!kept) return std::unexpected(kept.error());
    rows.push_back(std::move(*kept));
  }
  auto written = config->write_locked(rows);
  if (!written) return std::unexpected(written.error());
  Json page = Json::array();
  for (const Json& row : *written) page.push_back(row_for_page(row));
  Json out = Json::object();
  out["servers"] = std::move(page);
  return out;
}

// The row to test: a row the page still edits takes the stored values its markers stand for.
Result<Json> probe_row(const std::shared_ptr<Config>& config, const Json& row) {
  auto stored = config->read();
  if (!stored) return std::unexpected(stored.error());
  return row_from_page(row, *stored, config->path());
}

}  // namespace

async::Task<Result<Json>> page_read(std::shared_ptr<Config> config) {
  auto& rt = config->runtime();
  auto job = [config]() { return read_for_page(*config); };
  co_return co_await rt.spawn_blocking(std::move(job));
}

async::Task<Result<Json>> page_write(std::shared_ptr<Config> config, Json servers, std::optional<Json> expected) {
  auto& rt = config->runtime();
  auto job = [config, servers, expected = std::move(expected)]() { return write_from_page(config, servers, expected); };
  co_return co_await rt.spawn_blocking(std::move(job));
}

async::Task<Result<Json>> page_probe(std::shared_ptr<Config> config, std::optional<Json> server, Json params) {
  auto& rt = config->runtime();
  // With a paired phone, a test without a server row carries the parameters of one of the
  // phone's connections.
  if (config->has_mobile() && !(server && server->is_object()))
    co_return co_await config->mobile_probe(std::move(params));
  auto started = std::chrono::steady_clock::now();
  Result<Json> row = std::unexpected(std::string(texts::kNotFound));
  if (server && server->is_object()) {
    auto job = [config, given = std::move(*server)]() { return probe_row(config, given); };
    row = co_await rt.spawn_blocking(std::move(job));
  }
  if (!row) {
    Json report = Json::object();
    report["ok"] = false;
    report["error"] = row.error().message;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    report["durationMs"] = static_cast<std::int64_t>(ms.count());
    co_return report;
  }
  co_return co_await config->probe(std::move(*row));
}

}  // namespace tovira_app_server::mcp
