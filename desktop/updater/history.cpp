// The release history: at most ten notes from the GitHub release list, cached in memory
// and in release-notes.json, fresh for 15 minutes, and never asked again while GitHub's
// rate limit is in force. It never fails: every outcome is the notes at hand and a status.
#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "desktop/updater/texts.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::updater {

namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

constexpr std::size_t kFileCap = 2 * 1024 * 1024;
constexpr std::size_t kBodyChars = 100'000;
constexpr std::uint64_t kFresh = 899'999;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// A header as text: absent when missing or holding anything but visible ASCII, space and tab.
std::optional<std::string> header_text(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  return std::string(*value);
}

std::optional<std::uint64_t> decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Json answer(const History& cache, std::string_view status) {
  Json out = Json::object();
  out["notes"] = Json::array();
  for (const auto& note : cache.releases) out["notes"].push_back(note);
  out["status"] = status;
  if (status == "limited") out["retryAt"] = cache.retry_at;
  return out;
}

}  // namespace

Result<std::vector<Json>> notes(const Json& value, const Settings& settings) {
  if (!value.is_array()) return std::unexpected(std::string(texts::kBadNotes));
  std::vector<Json> out;
  for (const Json& element : value) {
    if (out.size() >= 10) break;
    const Json* draft = json::get(element, "draft");
    const Json* pre = json::get(element, "prerelease");
    if (!draft || !draft->is_boolean() || draft->get<bool>()) continue;
    if (!pre || !pre->is_boolean() || pre->get<bool>()) continue;
    auto tag = json::get_str(element, "tag_name");
    if (!tag || tag->empty() || tag->front() != 'v' || !version(tag->substr(1))) continue;
    auto published = json::get_str(element, "published_at");
    if (!published) continue;
    auto body = json::get_str(element, "body");
    Json note = Json::object();
    note["tag"] = *tag;
    note["publishedAt"] = *published;
    note["body"] = body ? std::string(tovira::platform::text::take_chars(*body, kBodyChars)) : std::string();
    note["url"] = settings.page_base + "/tag/" + std::string(*tag);
    out.push_back(std::move(note));
  }
  return out;
}

std::optional<std::pair<std::vector<Json>, std::uint64_t>> read_history(const Path& path, const Settings& settings,
                                                                        std::uint64_t now) {
  auto text = tovira::platform::fs::read_file(path, kFileCap);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::uint64_t saved = 0;
  if (const Json* at = json::get(*parsed, "savedAt"))
    if (auto v = json::as_u64(*at); v && *v <= now) saved = *v;
  const Json* releases = json::get(*parsed, "releases");
  auto list = notes(releases ? *releases : Json(nullptr), settings);
  if (!list) return std::nullopt;
  return std::make_pair(std::move(*list), saved);
}

void save_history(const Path& path, const History& history) {
  Json file = Json::object();
  file["savedAt"] = history.saved_at;
  file["releases"] = Json::array();
  for (const Json& note : history.releases) {
    Json record = Json::object();
    record["tag_name"] = note.value("tag", "");
    record["published_at"] = note.value("publishedAt", "");
    record["body"] = note.value("body", "");
    record["draft"] = false;
    record["prerelease"] = false;
    file["releases"].push_back(std::move(record));
  }
  std::string text = json::dump(file);
  Path dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  // A reader never sees a half-written file: a temporary beside it, then one rename.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string random = tovira::platform::crypto::random_bytes(6);
  std::string name = ".tmp";
  for (unsigned char c : random) name += kChars[c % 62];
  Path temp = dir / name;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = true;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0)
      ok = false;
    else
      rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

Json history(http::Client& client, const Settings& settings, const Path& notes_path, History& cache,
             std::uint64_t now) {
  if (!cache.loaded) {
    cache.loaded = true;
    if (auto read = read_history(notes_path, settings, now)) {
      cache.releases = std::move(read->first);
      cache.saved_at = read->second;
    }
  }
  if (now < cache.retry_at) return answer(cache, "limited");
  std::uint64_t age = cache.saved_at > now ? 0 : now - cache.saved_at;
  if (cache.saved_at != 0 && age <= kFresh) return answer(cache, "ok");

  auto response = feed_request(client, settings, settings.api_base + "?per_page=10");
  if (!response) return answer(cache, "unavailable");
  auto remaining = header_text(response->headers, "x-ratelimit-remaining");
  auto retry_after = decimal(header_text(response->headers, "retry-after"));
  bool limited =
      response->status == 429 || (response->status == 403 && ((remaining && *remaining == "0") || retry_after));
  if (limited) {
    std::uint64_t reset =
        saturating_mul(decimal(header_text(response->headers, "x-ratelimit-reset")).value_or(0), 1000);
    std::uint64_t until;
    if (retry_after)
      until = saturating_add(now, saturating_mul(*retry_after, 1000));
    else if (reset > now)
      until = reset;
    else
      until = saturating_add(now, 60'000);
    cache.retry_at = std::max(until, saturating_add(now, 1000));
    return answer(cache, "limited");
  }
  auto value = json_body(*response);
  if (!value) return answer(cache, "unavailable");
  auto list = notes(*value, settings);
  if (!list) return answer(cache, "unavailable");
  cache.releases = std::move(*list);
  cache.saved_at = now;
  save_history(notes_path, cache);
  return answer(cache, "ok");
}

}  // namespace tovira_desktop::updater
