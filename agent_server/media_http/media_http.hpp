// The HTTP plumbing every media service shares: the client recipe (no redirects, no
// retries, 15 s to connect), the check of a configured service address, the DashScope host
// test, one bounded body reader, and the download of a media file whose address a service
// handed back. Such an address comes from outside: a download from another origin than the
// service's goes over HTTPS only, to public addresses only, pinned to the addresses checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/http/http.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::media_http {

using Url = tovira::platform::url::Url;

inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::size_t kMediaCap = 25'165'824;  // 24 MiB, the cap of every media download

// Where a media service reaches the network. The application sets only `pool`; the rest
// lets tests put services behind a test CA and on loopback.
struct Settings {
  tovira::platform::async::Runtime* pool = nullptr;  // runs the host lookups among its peer waits; inline without
  std::optional<std::filesystem::path> extra_ca_file;
  // Replaces the system resolver: every address of (host, port), numeric.
  std::function<tovira::platform::Result<std::vector<std::string>>(const std::string&, std::uint16_t)> resolve;
  // Replaces public_address for cross-site downloads.
  std::function<bool(std::string_view)> is_public;
  // Pins of the service's own client, so a test can serve a named host from loopback.
  std::vector<tovira::platform::http::PinnedHost> pinned;
};

// The client options of every media service; callers add theirs before building.
tovira::platform::http::ClientOptions http_client(const Settings& settings = {});
// A request with the media settings: no redirects, 15 s to connect, no overall limit.
tovira::platform::http::Request request(std::string method, std::string url);

tovira::platform::Result<Url> parse_url(std::string_view text);
// An endpoint's path without its trailing slashes, to which the service's own path is added.
std::string trim_slashes(std::string path);
// `s` as one path segment (a model id with its ":generateContent"), percent-encoded.
std::string encode_segment(std::string_view s);
bool is_dashscope(std::string_view host);

// The endpoints the media services build from a configured address. `path` is the
// address's path without its trailing slashes.
// The service's origin with `path`, which gains a leading slash where it has none.
std::string with_path(const Url& url, std::string_view path);
// `path` with the operation it may already name (one of `known`) replaced by `operation`.
std::string operation_path(std::string path, std::initializer_list<std::string_view> known, std::string_view operation);
// DashScope's multimodal generation below the service's root, which an address may name
// with its compatible-mode or API version path.
std::string dashscope_generation_path(std::string path);
// "/models/{id}:generateContent" of a Gemini model (its "models/" prefix optional); none
// for an id that cannot be one path segment.
std::optional<std::string> gemini_generate_path(std::string_view model);
// Adds the service key to `request`: Gemini's key header, which takes printable ASCII and
// tabs only (false for any other key), or a bearer token.
bool add_key(tovira::platform::http::Request& request, const std::optional<std::string>& key, bool gemini);
// A numeric IPv4 or IPv6 address (brackets allowed) a cross-site download may reach.
bool public_address(std::string_view address);

// Sends `request` on `client` and gives its whole body, at most `cap` bytes.
tovira::platform::async::Task<tovira::platform::Result<std::string>> receive(tovira::platform::http::Client& client,
                                                                             tovira::platform::http::Request request,
                                                                             std::size_t cap);

// Fetches `media`: from the service's own origin with its client, from anywhere else only
// over HTTPS, at public addresses, with a client of its own pinned to them.
tovira::platform::async::Task<tovira::platform::Result<std::string>> download(
    std::shared_ptr<tovira::platform::http::Client> client, std::string service_url, std::string media, std::size_t cap,
    Settings settings = {});

}  // namespace tovira_app_server::media_http
