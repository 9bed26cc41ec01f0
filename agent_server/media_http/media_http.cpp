/*
 * Builds the requests of the media services, reads their answers within a byte cap and downloads
 * media files from addresses a service returned. A download on the service's own origin goes
 * through the client passed in; another origin must use HTTPS and pass an address check. For a
 * host name, that check resolves it, keeps the public addresses and pins them into a client made
 * for this one download. Both routes end in the same bounded reader, which turns refusals,
 * oversized bodies and broken transfers into texts for the user. Redirects stay off throughout,
 * because following one would leave the address that was checked.
 */
#include "agent_server/media_http/media_http.hpp"

#include <cctype>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "agent_server/media_http/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::media_http {

namespace http = tovira::platform::http;
namespace async = tovira::platform::async;
namespace url = tovira::platform::url;
using tovira::platform::Result;

namespace {

// Wraps a text as the error side of a Result, so functions and coroutines here can return it
// directly whatever their value type.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr std::string_view kDashScopeHost = "dashscope.aliyuncs.com";
constexpr std::string_view kDashScopeIntlHost = "dashscope-intl.aliyuncs.com";
// The leading dot makes this match subdomains only: "x.dashscope.aliyuncs.com" fits,
// "xdashscope.aliyuncs.com" does not. The two bare hosts above therefore need their own
// comparison.
constexpr std::string_view kDashScopeServingSuffix = ".dashscope.aliyuncs.com";

bool in(std::uint32_t a, std::uint32_t net, int bits) {
  // A zero prefix is handled apart because shifting a 32-bit value by 32 is undefined.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d);
}

bool public_v4(std::uint32_t a) {
  static constexpr std::pair<std::uint32_t, int> kRefused[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},   {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 3},
  };
  for (auto [net, bits] : kRefused)
    if (in(a, net, bits)) return false;
  return true;
}

bool public_v6(const std::array<unsigned char, 16>& b) {
  bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (mapped) return public_v4(v4(b[12], b[13], b[14], b[15]));
  // Only 2000::/3, the global unicast space, goes on from here. This alone refuses ::1, fc00::/7,
  // fe80::/10 and multicast.
  if (b[0] < 0x20 || b[0] > 0x3f) return false;
  unsigned first = unsigned(b[0]) << 8 | b[1], second = unsigned(b[2]) << 8 | b[3];
  // 2002::/16 is 6to4, whose addresses embed an IPv4 address that this function would not have
  // checked.
  if (first == 0x2002) return false;
  // Refuses 2001::/23, the block for special protocol assignments, which includes Teredo at
  // 2001:0::/32. The next test refuses the documentation prefix 2001:db8::/32.
  if (first == 0x2001 && second < 0x0200) return false;
  if (first == 0x2001 && second == 0x0db8) return false;
  return true;
}

// Resolves `host` with the system resolver and gives numeric addresses in the resolver's order.
// The call blocks its thread, which is why lookup() hands it to the pool when there is one.
Result<std::vector<std::string>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing an address once per type; the
  // search below drops repeats that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return fail(texts::kLookupFailed);
  std::vector<std::string> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, src, buf, sizeof buf)) {
      std::string text = buf;
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  freeaddrinfo(list);
  return out;
}

async::Task<Result<std::vector<std::string>>> lookup(const Settings& settings, std::string host, std::uint16_t port) {
  auto resolve = settings.resolve ? settings.resolve : system_resolve;
  // The job holds its own copies of the resolver, host and port, since it may run on another
  // thread.
  std::function<Result<std::vector<std::string>>()> job = [resolve, host, port] { return resolve(host, port); };
  // Without a pool the lookup runs here and blocks the caller until the resolver answers.
  if (!settings.pool) co_return job();
  // A name server that never answers holds a thread of the peer waits, not a blocking one.
  co_return co_await settings.pool->spawn_peer_wait(std::move(job));
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

}  // namespace

http::ClientOptions http_client(const Settings& settings) {
  http::ClientOptions options;
  options.extra_ca_file = settings.extra_ca_file;
  options.proxy = "";  // no proxy, configured or from the environment
  options.pinned = settings.pinned;
  return options;
}

http::Request request(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(target);
  // A 3xx answer comes back as it is, and receive() then reports its status as a refusal.
  r.max_redirects = 0;
  r.connect_timeout = kConnectTimeout;
  return r;
}

// "/v1//" becomes "/v1", and "/" becomes empty, so a path starting with a slash can be appended
// without doubling it.
std::string trim_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string encode_segment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The kept punctuation is what a path segment may hold literally, including the ":" before a
    // Gemini operation. "/" becomes %2F, and "%" is encoded too, so text that is already encoded
    // gets encoded twice: "%20" turns into "%2520".
    bool keep =
        std::isalnum(c) || std::string_view("-._~:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: a space, 0x20, gives "%20". A multi-byte UTF-8
      // character yields one escape per byte.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<Url> parse_url(std::string_view text) {
  auto parsed = url::parse(text);
  // The parser knows only the web schemes: an absolute URL of any other is a URL still,
  // just not one a media service may use.
  if (!parsed && parsed.error().message == url::kErrUnsupportedScheme) return fail(texts::kUrlRules);
  if (!parsed) return fail(texts::kBadUrl);
  // Name and password are tested separately because a URL can carry a password with an empty user
  // name.
  if ((parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty() ||
      !parsed->username().empty() || !parsed->password().empty() || parsed->fragment())
    return fail(texts::kUrlRules);
  return std::move(*parsed);
}

bool is_dashscope(std::string_view host) {
  return host == kDashScopeHost || host == kDashScopeIntlHost || host.ends_with(kDashScopeServingSuffix);
}

std::string with_path(const Url& url, std::string_view path) {
  return url.origin() + (path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path));
}

// Strips at most one suffix, the first in `known` that fits, so a longer suffix must precede a
// shorter one that it ends with. With "/images/generations" known, "/v1/images/generations" and
// the operation "/images/edits" give "/v1/images/edits"; a path with no known suffix is just
// extended.
std::string operation_path(std::string path, std::initializer_list<std::string_view> known,
                           std::string_view operation) {
  for (std::string_view suffix : known) {
    if (path.ends_with(suffix)) {
      path.resize(path.size() - suffix.size());
      break;
    }
  }
  return path + std::string(operation);
}

// Only the version suffix is removed, so what comes before it stays: "/proxy/compatible-mode/v1"
// gives "/proxy/api/v1/services/…".
std::string dashscope_generation_path(std::string path) {
  for (std::string_view version : {"/compatible-mode/v1", "/api/v1"}) {
    if (path.ends_with(version)) {
      path.resize(path.size() - version.size());
      break;
    }
  }
  return path + "/api/v1/services/aigc/multimodal-generation/generation";
}

std::optional<std::string> gemini_generate_path(std::string_view model) {
  std::string_view id = model.starts_with("models/") ? model.substr(7) : model;
  // These characters would split the path, or start a query or fragment, so such an id is refused
  // rather than escaped. "models/" alone leaves an empty id and is refused as well.
  if (id.empty() || id.find_first_of("/?#\\") != std::string_view::npos) return std::nullopt;
  return "/models/" + encode_segment(std::string(id) + ":generateContent");
}

bool add_key(http::Request& request, const std::optional<std::string>& key, bool gemini) {
  // No key is not an error: the request goes out without a key header.
  if (!key) return true;
  if (!gemini) {
    request.headers.push_back({"Authorization", "Bearer " + *key, true});
    return true;
  }
  // The range also stops CR and LF, which would end the header line, and non-ASCII bytes whether
  // `char` is signed or not. On false no header has been added.
  for (char c : *key)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  request.headers.push_back({"x-goog-api-key", *key, true});
  return true;
}

// Gives false for text that is not a numeric address, so a host name must be resolved before it
// comes here.
bool public_address(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  std::string text(address);
  in_addr a4{};
  // inet_pton writes network byte order, while the table of refused networks is in host order.
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return public_v4(ntohl(a4.s_addr));
  std::array<unsigned char, 16> a6{};
  if (inet_pton(AF_INET6, text.c_str(), a6.data()) == 1) return public_v6(a6);
  return false;
}

// Streams the body into a buffer of its own instead of taking it from the response, so the cap
// holds while data arrives. The outcome is then sorted in a fixed order: bad status, too large,
// broken transfer, success.
async::Task<Result<std::string>> receive(http::Client& client, http::Request request, std::size_t cap) {
  // Filled on the client's transfer thread; read here only once the transfer has ended.
  struct Received {
    bool head = false;
    int status = 0;
    bool over = false;
    std::string body;
  };
  // Shared with both handlers, so the state lives as long as any of them does.
  auto got = std::make_shared<Received>();
  http::StreamHandlers handlers;
  handlers.on_head = [got](const http::ResponseHead& head) {
    got->head = true;
    got->status = head.status;
  };
  handlers.on_chunk = [got, cap](std::string_view piece) {
    // Stops the transfer at the first piece of a non-2xx answer; `status` was set by on_head
    // before.
    if (got->status < 200 || got->status > 299) return false;  // the body of a refusal is not read
    // Tested before the piece is kept, so the buffer never holds more than the cap.
    if (piece.size() > cap || got->body.size() > cap - piece.size()) {
      got->over = true;
      // Swapping with an empty string releases the memory; clear() may keep the capacity.
      std::string().swap(got->body);
      return false;
    }
    got->body.append(piece);
    return true;
  };
  request.max_redirects = 0;
  request.max_response_bytes = cap;
  auto response = co_await http::send_async(client, std::move(request), std::move(handlers));
  // Must come before the error checks: on_chunk itself stops the transfer of a refusal, and the
  // user should see the HTTP status rather than a read failure.
  bool refused = got->head && (got->status < 200 || got->status > 299);
  if (refused) co_return fail(tovira::platform::text::fill(texts::kStatus, std::to_string(got->status)));
  // The limit can be hit in on_chunk or in the client's own check; both give the same text.
  if (got->over || (!response && response.error().kind == http::ErrorKind::too_large)) co_return fail(texts::kTooLarge);
  // Once a head has arrived the service was reached, so the failure lies in reading; without one,
  // the connection failed.
  if (!response) co_return fail(got->head ? texts::kReadFailed : texts::kNoConnection);
  if (response->status < 200 || response->status > 299)
    co_return fail(tovira::platform::text::fill(texts::kStatus, std::to_string(response->status)));
  co_return std::move(got->body);
}

async::Task<Result<std::string>> download(std::shared_ptr<http::Client> client, std::string service_url,
                                          std::string media, std::size_t cap, Settings settings) {
  auto target = parse_url(media);
  if (!target) co_return std::unexpected(target.error());
  auto service = url::parse(service_url);
  // A service address that does not parse is no error here: the media is then treated as
  // cross-site and meets the stricter rules. On a match no address check applies, so a service on
  // loopback can serve its own files.
  if (service && same_origin(*target, *service)) {
    // The service's own files come from where the user pointed the service.
    co_return co_await receive(*client, request("GET", target->href_without_fragment()), cap);
  }
  if (target->scheme() != "https") co_return fail(texts::kCrossSiteHttps);
  if (target->host().empty()) co_return fail(texts::kBadMediaUrl);
  http::ClientOptions options = http_client(settings);
  options.pinned.clear();  // a cross-site download is pinned only to what it checks here
  auto is_public = settings.is_public ? settings.is_public : [](std::string_view a) { return public_address(a); };
  // A literal address needs no lookup and no pin, as there is no name whose answer could change;
  // it is checked directly.
  if (target->host_type() != url::HostType::Domain) {
    if (!is_public(target->host())) co_return fail(texts::kNotPublic);
  } else {
    std::uint16_t port = target->port_or_default();
    if (port == 0) co_return fail(texts::kBadMediaUrl);
    auto found = co_await lookup(settings, target->host(), port);
    if (!found) co_return fail(texts::kLookupFailed);
    http::PinnedHost pin{target->host(), port, {}};
    for (std::string& a : *found)
      if (is_public(a)) pin.addresses.push_back(std::move(a));
    if (pin.addresses.empty()) co_return fail(texts::kNoPublicAddress);
    // The client connects only to the addresses just checked and never asks the resolver
    // again, so a name that changes its answer cannot lead it elsewhere.
    options.pinned.push_back(std::move(pin));
  }
  // A separate client is needed because the pins are part of a client's options. It stays in this
  // coroutine's frame until the body has been read.
  auto own = http::Client::create(std::move(options));
  if (!own) co_return fail(texts::kNoDownloadClient);
  auto fetched = co_await receive(*own, request("GET", target->href_without_fragment()), cap);
  co_return fetched;
}

}  // namespace tovira_app_server::media_http
