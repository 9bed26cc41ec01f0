#include "desktop/browser/download.hpp"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "desktop/browser/extension_texts.hpp"
#include "desktop/browser/page.hpp"
#include "desktop/browser/requests.hpp"
#include "desktop/browser/texts.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::browser::download {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace url = tovira::platform::url;
namespace texts = tovira_desktop::browser::texts;
using Json = tovira::platform::json::Json;
using tovira::platform::Result;

namespace {

constexpr std::chrono::seconds kDownloadWait{60};
constexpr std::size_t kMaxNameBytes = 180;

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

std::optional<std::string> without_fragment(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  return parsed->href_without_fragment();
}

bool reserved(std::string stem) {
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '\t')) stem.pop_back();
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" || upper == "CONOUT$")
    return true;
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    std::string rest = upper.substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    if (rest == "¹" || rest == "²" || rest == "³") return true;
  }
  return false;
}

// Removes the directory tree; when that fails, tries again in the background.
void remove_dir(const Path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ec || !std::filesystem::exists(dir, ec)) return;
  std::thread([dir] {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::error_code again;
      std::filesystem::remove_all(dir, again);
      if (!again || !std::filesystem::exists(dir, again)) return;
    }
  }).detach();
}

std::string path_text(const Path& path) { return text::lossy_utf8(path.string()); }

}  // namespace

std::optional<Path> downloads_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return Path(dir);
  if (const char* home = std::getenv("HOME"); home && *home) return Path(home) / "Downloads";
  return std::nullopt;
}

std::string file_name(std::string_view proposed) {
  std::string last = Path(std::string(proposed)).filename().string();
  if (!text::valid_utf8(last)) last.clear();
  std::string cleaned;
  for (char32_t c : text::decode(last)) {
    bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    bool bad =
        c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' || c == '*';
    cleaned += (control || bad) ? std::string("_") : text::encode(c);
  }
  std::string name(text::take_bytes(cleaned, kMaxNameBytes));
  auto edge = [](char c) { return c == '.' || c == ' '; };
  while (!name.empty() && edge(name.front())) name.erase(name.begin());
  while (!name.empty() && edge(name.back())) name.pop_back();
  if (name.empty()) return "download";
  if (reserved(name.substr(0, name.find('.')))) name = "_" + name;
  return name;
}

bool receipt_path_matches(const std::optional<Path>& reported, const Path& payload) {
  if (!reported) return true;
  if (*reported == payload) return true;
  std::error_code a, b;
  auto left = std::filesystem::canonical(*reported, a);
  auto right = std::filesystem::canonical(payload, b);
  return !a && !b && left == right;
}

std::optional<Path> Downloads::start(uint64_t id, std::string_view uri, std::string_view suggested) {
  std::lock_guard lock(mutex_);
  if (!transfer_) return std::nullopt;
  auto address = without_fragment(uri);
  if (!address || *address != transfer_->url || transfer_->file_name || !transfer_->reply) return std::nullopt;
  transfer_->file_name = file_name(suggested);
  transfer_->id = id;
  return transfer_->payload;
}

void Downloads::end(uint64_t id, std::string_view error) {
  std::lock_guard lock(mutex_);
  if (!transfer_ || transfer_->id != id || !transfer_->file_name || !transfer_->reply) return;
  auto reply = std::move(*transfer_->reply);
  transfer_->reply.reset();
  if (error.empty())
    reply.send(std::string(*transfer_->file_name));
  else
    reply.send(failure(texts::kDownloadUnconfirmed));
}

Result<Lease> Lease::begin(std::shared_ptr<Downloads> downloads, const url::Url& address, const Path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) return failure(texts::kDownloadsDirFailed);
  std::string pattern = (folder / ".tovira-download-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return failure(texts::kDownloadTempFailed);
  Path dir(pattern);
  auto [sender, receiver] = async::oneshot<Result<std::string>>();
  {
    std::lock_guard lock(downloads->mutex_);
    if (downloads->transfer_) {
      remove_dir(dir);
      return failure(texts::kDownloadRunning);
    }
    Transfer transfer;
    transfer.reply.emplace(std::move(sender));
    transfer.url = address.href_without_fragment();
    transfer.payload = dir / "payload";
    downloads->transfer_ = std::move(transfer);
  }
  return Lease(std::move(downloads), std::move(dir), std::move(receiver));
}

Lease::Lease(Lease&& other) noexcept
    : downloads_(std::move(other.downloads_)), dir_(std::move(other.dir_)), receipt_(std::move(other.receipt_)) {
  other.dir_.clear();
}

Lease::~Lease() {
  if (!downloads_ || dir_.empty()) return;
  {
    std::lock_guard lock(downloads_->mutex_);
    if (downloads_->transfer_ && downloads_->transfer_->payload == dir_ / "payload") downloads_->transfer_.reset();
  }
  remove_dir(dir_);
}

bool Lease::in_flight() const {
  std::lock_guard lock(downloads_->mutex_);
  return downloads_->transfer_ && downloads_->transfer_->payload == dir_ / "payload" &&
         downloads_->transfer_->file_name && downloads_->transfer_->reply;
}

Result<Path> Lease::publish(const std::string& name, const Path& folder) const {
  Path payload = dir_ / "payload";
  struct stat st {};
  if (::lstat(payload.c_str(), &st) != 0) return failure(texts::kDownloadMissing);
  if (!S_ISREG(st.st_mode)) return failure(texts::kDownloadNotFile);
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::optional<std::string> extension;
  if (dot != std::string::npos) extension = name.substr(dot + 1);
  // The payload moves under a name that is free at that instant: a name already taken, by
  // a file or by a planted link, is never replaced and never followed.
  for (int n = 0; n <= 999; ++n) {
    std::string candidate = name;
    if (n > 0)
      candidate = extension ? text::fill("{} ({}).{}", {stem, std::to_string(n), *extension})
                            : text::fill("{} ({})", {stem, std::to_string(n)});
    Path target = folder / candidate;
    if (::renameat2(AT_FDCWD, payload.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return failure(texts::kDownloadSaveFailed);
  }
  return failure(texts::kDownloadTooManyNames);
}

async::Task<Result<std::string>> download(Page page, uint64_t index) {
  auto folder = downloads_folder();
  if (!folder) co_return failure(texts::kNoDownloadsDir);
  Json link = Json::object();
  link["kind"] = "download_link";
  link["index"] = index;
  auto answer = co_await page.evaluate(request_script(link));
  if (!answer) co_return std::unexpected(answer.error());
  if (auto error = json::get_str(*answer, "error")) co_return std::unexpected(std::string(*error));
  auto address_text = json::get_str(*answer, "url");
  auto address = address_text ? url::parse(*address_text) : url::parse("");
  if (!address_text || !address || !page.allowed(*address)) co_return failure(extension::texts::kBadDownloadLink);
  auto lease = Lease::begin(page.downloads, *address, *folder);
  if (!lease) co_return std::unexpected(lease.error());
  std::string frame = lease->dir().filename().string();
  if (frame.empty() || !text::valid_utf8(frame)) co_return failure(texts::kDownloadFrameFailed);

  Json start = Json::object();
  start["kind"] = "download_start";
  start["index"] = index;
  start["url"] = std::string(*address_text);
  start["frame"] = frame;
  Result<std::string> result;
  auto applied = co_await page.apply(std::move(start));
  if (!applied) {
    result = std::unexpected(applied.error());
  } else {
    auto raced = co_await async::with_deadline(lease->receipt().recv(), async::deadline_after(kDownloadWait));
    if (!raced.is_done()) {
      result = failure(texts::kDownloadTimedOut);
    } else {
      auto reported = std::move(raced).value();
      if (!reported) {
        result = failure(texts::kWindowClosed);
      } else if (!*reported) {
        result = std::unexpected(reported->error());
      } else {
        auto saved = lease->publish(**reported, *folder);
        if (!saved) {
          result = std::unexpected(saved.error());
        } else {
          std::string name = saved->filename().empty() ? **reported : path_text(saved->filename());
          Json record = Json::object();
          record["filename"] = name;
          record["path"] = path_text(*saved);
          result = text::fill(texts::kDownloadConfirmed, json::dump(record));
        }
      }
    }
  }
  // A download still running after a failure is stopped with its window.
  if (!result && lease->in_flight())
    shell::Shell::run_on_main([shell = page.shell, label = page.label] {
      if (auto window = shell->window(label)) window->destroy();
    });
  lease = failure("");  // drops the lease: the slot is freed and the temporary removed
  std::string remove =
      "Array.from(document.querySelectorAll('iframe')).find(frame => frame.name === " + json::dump(Json(frame)) +
      ")?.remove();";
  shell::Shell::run_on_main([shell = page.shell, label = page.label, remove] {
    if (auto window = shell->window(label)) window->evaluate(remove, [](auto) {});
  });
  co_return result;
}

}  // namespace tovira_desktop::browser::download
