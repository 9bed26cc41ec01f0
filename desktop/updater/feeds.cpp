// The release feeds: the client, the redirect guard, the feed reader, versions and the
// choice of the package for this machine from either feed.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <future>

#include "desktop/updater/texts.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/url/url.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::updater {

namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// Counts body bytes of one feed answer, so 2,097,152 bytes still pass and one more stops the
// transfer.
constexpr std::size_t kFeedCap = 2 * 1024 * 1024;
// Upper bound, inclusive, on the size a release record may state. The download later derives its
// response limit from that stated size.
constexpr std::uint64_t kMaxPackageSize = 2147483648ull;

using tovira::platform::text::fill;

// True for an empty string, so the caller has to check the length first. The cast matters because
// isxdigit is undefined for negative char values.
bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Turns a tag such as "v1.2.3" into "1.2.3". A tag without the leading v, or whose rest is not a
// strict three-part version, gives nothing, so a returned string can be passed to version() and
// dereferenced.
std::optional<std::string> tag_version(const Json& record) {
  auto tag = json::get_str(record, "tag_name");
  if (!tag || tag->empty() || tag->front() != 'v') return std::nullopt;
  if (!version(tag->substr(1))) return std::nullopt;
  return std::string(tag->substr(1));
}

// Tells a feed that answered with a release from one that did not. It does not look at draft flags
// or at the assets themselves; candidate() does that, and a usable record may still yield no
// package.
bool usable(const Json& value) {
  const Json* assets = json::get(value, "assets");
  return tag_version(value) && assets && assets->is_array();
}

}  // namespace

#ifndef TOVIRA_VERSION
// Applies only when the build does not define the macro.
#define TOVIRA_VERSION "0.1.0"
#endif

std::string current_version() { return TOVIRA_VERSION; }

std::optional<Version> version(std::string_view text) {
  Version out{};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The part count is tested before anything is stored, so a fourth piece never writes past the
    // third slot. A trailing dot produces an empty piece and is refused here too.
    if (part >= 3 || piece.empty() || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Checks for overflow before multiplying. With value 1844674407370955161, digit 5 still fits
      // and gives UINT64_MAX, while digit 6 lowers the limit to 1844674407370955160 and is
      // refused.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    out[part++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

// Compares parsed numbers, since as text 1.10.0 would sort below 1.9.0. An unreadable candidate is
// never newer; an unreadable current version counts as older than any readable candidate.
bool newer(std::string_view candidate, std::string_view current) {
  auto c = version(candidate);
  if (!c) return false;
  auto now = version(current);
  return !now || *c > *now;
}

std::array<std::string, 2> package_names(std::string_view v, const std::array<std::string_view, 2>& suffixes) {
  auto name = [&](std::string_view suffix) {
    return "Tovira-" + std::string(v) + "-" + texts::kPackagingTool + "-" + std::string(suffix);
  };
  return {name(suffixes[0]), name(suffixes[1])};
}

// Picks this machine's package from one release record, or nothing if no asset passes every check.
// A failed check skips to the next wanted name, so the second package type can still be chosen
// when the first is missing or malformed.
std::optional<Candidate> candidate(const Json& record, bool from_manifest, const Settings& settings) {
  if (!record.is_object()) return std::nullopt;
  if (!from_manifest) {
    // Both flags must be present and false; a missing or non-boolean flag rejects the record.
    // Manifest records are not asked for them.
    const Json* draft = json::get(record, "draft");
    const Json* pre = json::get(record, "prerelease");
    if (!draft || !draft->is_boolean() || draft->get<bool>()) return std::nullopt;
    if (!pre || !pre->is_boolean() || pre->get<bool>()) return std::nullopt;
  }
  auto v = tag_version(record);
  if (!v) return std::nullopt;
  std::string tag = "v" + *v;
  // An explicit setting wins; otherwise the APPIMAGE environment variable decides which package
  // type is tried first.
  bool appimage = settings.appimage.value_or(std::getenv("APPIMAGE") != nullptr);
  std::array<std::string_view, 2> suffixes =
      appimage ? std::array<std::string_view, 2>{"linux-x64.AppImage", "linux-x64.deb"}
               : std::array<std::string_view, 2>{"linux-x64.deb", "linux-x64.AppImage"};
  const Json* assets = json::get(record, "assets");
  if (!assets || !assets->is_array()) return std::nullopt;
  for (const std::string& wanted : package_names(*v, suffixes)) {
    // The first asset with the wanted name is the one judged. If it fails a check below, a later
    // duplicate of that name is not tried.
    const Json* asset = nullptr;
    for (const Json& a : *assets)
      if (auto n = json::get_str(a, "name"); n && *n == wanted) {
        asset = &a;
        break;
      }
    if (!asset) continue;
    auto digest = json::get_str(*asset, "digest");
    // 71 is the 7 characters of "sha256:" plus 64 hex digits. Either letter case is accepted and
    // stored in lower case, because the download compares digests as strings.
    if (!digest || digest->size() != 71 || digest->substr(0, 7) != "sha256:" || !is_hex(digest->substr(7))) continue;
    const Json* size = json::get(*asset, "size");
    auto bytes = size ? json::as_u64(*size) : std::nullopt;
    if (!bytes || *bytes < 1 || *bytes > kMaxPackageSize) continue;
    // Addresses are built from the settings, tag and file name, and the record's own links must
    // equal them exactly. A record therefore cannot point the download at another place.
    std::string github = settings.page_base + "/download/" + tag + "/" + wanted;
    std::string site = settings.site_base + "/" + tag + "/" + wanted;
    std::string mirror = settings.mirror_base + "/" + tag + "/" + wanted;
    auto download = json::get_str(*asset, "browser_download_url");
    Package package;
    if (!from_manifest) {
      if (!download || *download != github) continue;
      package.url = github;
    } else {
      if (!download || *download != site) continue;
      // A mirror link, when present, becomes the first address to try. One that is not the
      // expected text drops this asset rather than falling back to the site address.
      if (const Json* oss = json::get(*asset, "oss_download_url")) {
        auto text = json::as_str(*oss);
        if (!text || *text != mirror) continue;
        package.url = mirror;
      } else {
        package.url = site;
      }
      package.fallback_url = github;
    }
    package.name = wanted;
    package.sha256 = tovira::platform::text::ascii_lower(digest->substr(7));
    package.size = *bytes;
    return Candidate{*v, std::move(package)};
  }
  return std::nullopt;
}

Result<http::Client> client() {
  http::ClientOptions options;
  options.user_agent = texts::kUserAgent;
  auto made = http::Client::create(std::move(options));
  if (!made) return std::unexpected(made.error().message);
  return std::move(*made);
}

// `requested` counts requests already sent, so five redirects may be followed and a sixth is
// refused. Scheme and host must match the settings exactly, which means a subdomain of a listed
// host does not pass, and addresses carrying a user name or password are refused.
bool redirect_allowed(const Settings& settings, std::string_view target, int requested) {
  if (requested > 5) return false;
  auto url = tovira::platform::url::parse(target);
  if (!url) return false;
  if (url->scheme() != settings.redirect_scheme) return false;
  if (!url->username().empty() || !url->password().empty()) return false;
  std::string authority = url->host_port();
  for (const auto& host : settings.redirect_hosts)
    if (authority == host) return true;
  return false;
}

// Follows redirects one hop at a time, so that each target goes through redirect_allowed() before
// it is requested. The caller's handlers stay in this frame and are borrowed by the wrappers of
// every attempt.
http::Expected<http::Response> guarded_send(http::Client& client, const Settings& settings, http::Request request,
                                            http::StreamHandlers handlers) {
  int requested = 0;
  while (true) {
    ++requested;
    // A fresh status for each attempt lets the chunk handler tell a redirect's body from the final
    // one.
    auto status = std::make_shared<int>(0);
    http::StreamHandlers wrapped;
    wrapped.on_head = [status, &handlers](const http::ResponseHead& head) {
      *status = head.status;
      bool redirect = head.status >= 300 && head.status < 400 && head.headers.get("location");
      if (!redirect && handlers.on_head) handlers.on_head(head);
    };
    // A redirect's own body is read and dropped; the caller sees only the final response.
    wrapped.on_chunk = [status, &handlers](std::string_view chunk) {
      if (*status >= 300 && *status < 400) return true;
      return handlers.on_chunk ? handlers.on_chunk(chunk) : true;
    };
    // The request is copied because the next hop reuses it with only the address changed. Zero
    // redirects keeps the client from following one by itself, past the check below.
    http::Request attempt = request;
    attempt.max_redirects = 0;
    auto response = client.send(std::move(attempt), wrapped);
    if (!response) return response;
    auto location = response->headers.get("location");
    if (response->status < 300 || response->status >= 400 || !location) return response;
    auto base = tovira::platform::url::parse(request.url);
    // A relative Location is resolved against the address of the current hop, not the first one.
    auto target = base ? tovira::platform::url::parse(*location, *base) : base;
    if (!target || !redirect_allowed(settings, target->href(), requested))
      return std::unexpected(http::Error{http::ErrorKind::other, fill(texts::kRedirectWrapped, texts::kBadRedirect)});
    // 303, and 301/302 after a POST, continue as a GET; every feed request is a GET anyway.
    request.url = target->href();
  }
}

// Returns whatever status the server gave; json_body() turns anything but 200 into an error.
Result<FeedResponse> feed_request(http::Client& client, const Settings& settings, const std::string& url) {
  http::Request request;
  request.url = url;
  request.headers.push_back({"accept", "application/json"});
  request.headers.push_back({"cache-control", "no-cache"});
  request.total_timeout = settings.feed_timeout;
  request.idle_timeout = settings.read_timeout;
  FeedResponse out;
  http::StreamHandlers handlers;
  handlers.on_head = [&out](const http::ResponseHead& head) {
    out.status = head.status;
    out.headers = head.headers;
  };
  handlers.on_chunk = [&out](std::string_view chunk) {
    if (out.status != 200) return true;
    // Tested before appending, so the stored body never exceeds the cap.
    if (out.body.size() + chunk.size() > kFeedCap) {
      out.too_large = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  auto sent = guarded_send(client, settings, std::move(request), std::move(handlers));
  // Stopping the transfer at the cap may surface as a send error. It is let through here so that
  // json_body() can report the size as the cause.
  if (!sent && !out.too_large) return std::unexpected(sent.error().message);
  return out;
}

Result<Json> json_body(const FeedResponse& response) {
  if (response.status != 200) return std::unexpected(fill(texts::kHttpStatus, std::to_string(response.status)));
  if (response.too_large) return std::unexpected(std::string(texts::kFeedTooLarge));
  auto parsed = json::parse(response.body);
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

// An error means neither feed gave a usable release. An empty value means a feed answered but
// holds no package for this machine, which callers treat as no update.
Result<std::optional<Candidate>> latest(http::Client& client, const Settings& settings) {
  auto fetch = [&](std::string url) -> std::optional<Json> {
    auto response = feed_request(client, settings, url);
    if (!response) return std::nullopt;
    auto value = json_body(*response);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  // Both feeds are fetched at the same time. The job borrows this function's arguments, and get()
  // below waits for it before they go away.
  auto manifest_job = std::async(std::launch::async, fetch, settings.site_base + "/latest.json");
  std::optional<Json> github = fetch(settings.api_base + "/latest");
  std::optional<Json> manifest = manifest_job.get();
  bool manifest_ok = manifest && usable(*manifest);
  bool github_ok = github && usable(*github);
  if (!manifest_ok && !github_ok) return std::unexpected(std::string(texts::kNoStableRelease));
  std::optional<Candidate> from_site = manifest_ok ? candidate(*manifest, true, settings) : std::nullopt;
  std::optional<Candidate> from_github = github_ok ? candidate(*github, false, settings) : std::nullopt;
  // The higher version wins and a tie goes to the site: with 1.4.0 there and 1.4.1 on GitHub,
  // GitHub is chosen. Both versions already parsed in tag_version(), so dereferencing them is
  // valid.
  if (from_site && from_github)
    return *version(from_github->version) > *version(from_site->version) ? from_github : from_site;
  if (from_site) return from_site;
  return from_github;
}

}  // namespace tovira_desktop::updater
