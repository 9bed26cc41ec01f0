// The diagnostics report, its ZIP archive and the provider catalog check.
#include "desktop/diagnostics/diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>

#include "agent_server/providers/catalog.hpp"
#include "desktop/diagnostics/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::diagnostics {

namespace json = tovira::platform::json;
namespace http = tovira::platform::http;
namespace catalog = tovira_app_server::providers::catalog;
using tovira::platform::Result;

namespace {

constexpr std::size_t kCatalogCap = 1024 * 1024;

std::optional<std::int64_t> provider_id(const Json& settings) {
  const Json* id = json::get(settings, "providerId");
  if (!id) return std::nullopt;
  auto v = json::as_i64(*id);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::optional<std::string> deflate_raw(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::string report(std::string_view version, const Json& settings, bool extension_connected) {
  std::string out = "# Tovira diagnostics\n\n";
  out += "Version: " + std::string(version) + "\n";
  out += std::string(texts::kHost) + "\n";
  out += "Kernel: embedded Kesh\n";
  out += "Platform: linux x86_64\n\n";
  auto id = provider_id(settings);
  out += "Provider: " + (id ? "#" + std::to_string(*id) : std::string("not configured")) + "\n";
  std::string policy = "auto";
  if (auto p = json::get_str(settings, "profile"); p && (*p == "on-write" || *p == "always" || *p == "bypass"))
    policy = std::string(*p);
  out += "Approval policy: " + policy + "\n";
  out += std::string("Browser extension connected: ") + (extension_connected ? "true" : "false") + "\n";
  return out;
}

std::string zip_archive(std::string_view name, std::string_view data) {
  auto packed = deflate_raw(data);
  std::string body = packed ? *packed : std::string(data);
  unsigned method = packed ? 8 : 0;
  std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  unsigned dos_time = (local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2);
  unsigned dos_date = ((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday;

  std::string out;
  auto common = [&](std::string& s) {
    put16(s, 20);      // version needed
    put16(s, 0x0800);  // UTF-8 names
    put16(s, method);
    put16(s, dos_time);
    put16(s, dos_date);
    put32(s, crc);
    put32(s, static_cast<std::uint32_t>(body.size()));
    put32(s, static_cast<std::uint32_t>(data.size()));
    put16(s, static_cast<unsigned>(name.size()));
    put16(s, 0);  // extra
  };
  put32(out, 0x04034b50);
  common(out);
  out += name;
  out += body;
  std::uint32_t central_at = static_cast<std::uint32_t>(out.size());
  std::string central;
  put32(central, 0x02014b50);
  put16(central, (3 << 8) | 20);  // made by Unix
  common(central);
  put16(central, 0);               // comment
  put16(central, 0);               // disk
  put16(central, 0);               // internal attributes
  put32(central, 0100644u << 16);  // a regular file, rw-r--r--
  put32(central, 0);               // local header offset
  central += name;
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_at);
  put16(out, 0);
  return out;
}

Result<void> archive(const Path& target, std::string_view report_text) {
  Path parent = target.parent_path();
  if (target.empty() || parent.empty() || !target.has_filename())
    return std::unexpected(std::string(texts::kBadSavePath));
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".tmp";
  for (unsigned char c : tovira::platform::crypto::random_bytes(6)) name += kChars[c % 62];
  Path temp = parent / name;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(tovira::platform::fs::os_error(errno));
  std::string bytes = zip_archive(texts::kEntryName, report_text);
  std::string_view rest = bytes;
  int error = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error) {
    ::unlink(temp.c_str());
    return std::unexpected(tovira::platform::fs::os_error(error));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(tovira::platform::text::fill(texts::kPersistFailed, tovira::platform::fs::os_error(e)));
  }
  return {};
}

std::string network_check(const std::optional<Path>& database, const Json& settings,
                          std::chrono::milliseconds timeout) {
  auto id = provider_id(settings);
  std::string model;
  if (auto m = json::get_str(settings, "model")) model = std::string(*m);
  if (!database || !id) return texts::kNoProvider;
  auto prepared = catalog::diagnose(*database, *id);
  if (!prepared) return texts::kNoResolve;
  auto get = prepared->request.http(timeout);
  if (!get) return texts::kNoRequest;
  auto client = http::Client::create();
  if (!client) return texts::kNoRequest;

  http::Request request;
  request.url = get->url;
  for (auto& h : get->headers) request.headers.push_back({h.name, h.value, h.secret});
  request.total_timeout = timeout;
  request.max_redirects = 0;

  std::string out = std::string(texts::kScope) + "\n";
  auto started = std::chrono::steady_clock::now();
  std::optional<int> status;
  std::chrono::steady_clock::duration elapsed{};
  std::string body;
  bool too_large = false;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    elapsed = std::chrono::steady_clock::now() - started;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (!status || *status < 200 || *status > 299) return false;  // only a 2xx body is read
    if (body.size() + chunk.size() > kCatalogCap) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto sent = client->send(std::move(request), std::move(handlers));
  if (!status) {
    auto kind = sent ? http::ErrorKind::other : sent.error().kind;
    if (kind == http::ErrorKind::timeout) return out + texts::kTimedOut;
    if (kind == http::ErrorKind::connect || kind == http::ErrorKind::tls) return out + texts::kNoConnection;
    return out + texts::kIncomplete;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  out += tovira::platform::text::fill(texts::kStatusLine, {std::to_string(*status), std::to_string(ms)}) + "\n";
  int s = *status;
  if (s == 401 || s == 403) return out + texts::kAuth;
  if (s == 404 || s == 405) return out + texts::kNoCatalog;
  if (s == 429) return out + texts::kRateLimit;
  if (s >= 300 && s <= 399) return out + texts::kRedirect;
  if (s < 200 || s > 299) return out + texts::kProviderFailed;
  if (!sent || too_large) return out + texts::kNotAList;
  auto list = catalog::decode_catalog(body, prepared->request.protocol());
  if (!list) return out + texts::kNotAList;
  if (tovira::platform::text::trim(model).empty()) return out + texts::kCatalogReceived;
  for (const auto& name : list->names)
    if (name == model) return out + texts::kModelListed;
  return out + texts::kModelAbsent;
}

}  // namespace tovira_desktop::diagnostics
