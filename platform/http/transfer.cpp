// One transfer on the transfer thread: the easy handle's options, the header and body
// callbacks, redirects we follow ourselves, and the end of the transfer.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <openssl/ssl.h>

#include "platform/http/engine.hpp"
#include "platform/text/text.hpp"

namespace tovira::platform::http::detail {

namespace text = tovira::platform::text;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return text::ascii_iequal(h.name, name); });
}

// Callbacks run inside curl: nothing may throw through it.
template <typename F>
bool guarded(TransferState& t, F&& f) {
  try {
    return f();
  } catch (...) {
    t.failure = make_error(t, ErrorKind::other, "request to " + t.target.where() + " failed",
                           "a response handler threw an exception");
    return false;
  }
}

std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<TransferState*>(user);
  std::size_t len = size * count;
  if (t.abort_requested.load(std::memory_order_relaxed)) return 0;
  t.last_activity = Clock::now();
  t.header_bytes += len;
  if (t.header_bytes > kMaxHeaderBytes) {
    t.failure = make_error(
        t, ErrorKind::too_large,
        "response headers from " + t.target.where() + " are larger than " + std::to_string(kMaxHeaderBytes) + " bytes");
    return 0;
  }
  if (t.head_done) return len;  // trailers after a chunked body
  std::string_view line(buffer, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new status line: an interim response came before
    t.head.headers.items.clear();
    return len;
  }
  if (!line.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.items.empty()) {
      auto& value = t.head.headers.items.back().second;  // an obsolete folded line
      value.push_back(' ');
      value.append(trim(line));
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;  // not a header: ignore it
    t.head.headers.items.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    return len;
  }

  // The blank line that ends a header block.
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) {
    t.head.headers.items.clear();
    return len;
  }
  if (t.request.max_redirects > 0 && is_redirect(status) && t.head.headers.get("location")) {
    if (t.redirects_left == 0) {
      t.failure = make_error(
          t, ErrorKind::other,
          "too many redirects (more than " + std::to_string(t.request.max_redirects) + ") at " + t.target.where());
      return 0;
    }
    t.redirecting = true;
    t.head_done = true;
    return len;
  }
  t.head.status = static_cast<int>(status);
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  t.head.url = url ? url : t.request.url;
  t.head_done = true;
  if (t.request.method != "HEAD") {
    if (auto cl = t.head.headers.get("content-length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && p == cl->data() + cl->size() && n > t.request.max_response_bytes) {
        t.failure = make_error(t, ErrorKind::too_large,
                               "response from " + t.target.where() + " is larger than " +
                                   std::to_string(t.request.max_response_bytes) + " bytes");
        return 0;
      }
    }
  }
  if (t.handlers.on_head) {
    bool ok = guarded(t, [&] {
      t.handlers.on_head(t.head);
      return true;
    });
    if (!ok) return 0;
  }
  return len;
}

std::size_t on_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<TransferState*>(user);
  std::size_t len = size * count;
  if (t.abort_requested.load(std::memory_order_relaxed)) return len == 0 ? 1 : 0;
  if (t.redirecting) {  // the body of a redirect we follow is nobody's
    t.last_activity = Clock::now();
    return len;
  }
  // The receiver has all it will keep unread: these bytes wait in curl until it has room
  // (release_held), and the server waits behind them.
  if (len > 0 && t.handlers.on_chunk && t.handlers.full) {
    bool full = false;
    if (!guarded(t, [&] {
          full = t.handlers.full();
          return true;
        }))
      return 0;
    if (full) {
      t.held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  t.last_activity = Clock::now();
  if (t.body_bytes + len > t.request.max_response_bytes) {
    t.failure = make_error(t, ErrorKind::too_large,
                           "response from " + t.target.where() + " is larger than " +
                               std::to_string(t.request.max_response_bytes) + " bytes");
    return len == 0 ? 1 : 0;
  }
  t.body_bytes += len;
  if (t.handlers.on_chunk) {
    bool go_on = guarded(t, [&] { return t.handlers.on_chunk(std::string_view(buffer, len)); });
    if (!go_on) {
      if (!t.failure) {
        t.failure = make_error(t, ErrorKind::cancelled, "request to " + t.target.where() + " was cancelled",
                               "stopped by its receiver");
      }
      return len == 0 ? 1 : 0;
    }
  } else {
    t.body.append(buffer, len);
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<TransferState*>(user);
  if (t.abort_requested.load(std::memory_order_relaxed)) return 1;
  if (uploaded != t.uploaded) {  // a slow upload is not idle
    t.uploaded = uploaded;
    t.last_activity = Clock::now();
  }
  return 0;
}

// Called for every new TLS connection, on the context's fresh store: the CA directory is
// looked in on demand, certificate by certificate, and the extra CAs are added. curl then
// fills that store from its CA bundle and keeps it for the multi handle, or puts the store
// it kept in its place; that one got the same additions from the connection that filled it.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto& engine = *static_cast<Engine*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!engine.ca_directory.empty() && X509_STORE_load_path(store, engine.ca_directory.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  for (X509* cert : engine.extra_cas) X509_STORE_add_cert(store, cert);  // a duplicate is fine
  return CURLE_OK;
}

std::string get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

Expected<Target> parse_uncached(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::unexpected(Error{ErrorKind::other, "out of memory"});
  Target t;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) {
    t.scheme = get_part(u, CURLUPART_SCHEME);
    t.host = get_part(u, CURLUPART_HOST);
    std::string port = get_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    t.port = std::strtol(port.c_str(), nullptr, 10);
    for (auto part : {CURLUPART_QUERY, CURLUPART_USER, CURLUPART_PASSWORD}) {
      std::string s = get_part(u, part);
      if (!s.empty()) t.hidden.push_back(std::move(s));
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK || t.host.empty()) return std::unexpected(Error{ErrorKind::other, "invalid URL"});
  if (t.scheme != "http" && t.scheme != "https") {
    return std::unexpected(Error{ErrorKind::other, "unsupported URL scheme (only http and https)"});
  }
  return t;
}

// A thread's requests go to the same few endpoints again and again, and libcurl's parser
// with its five part copies costs more than the rest of starting a transfer: the last URL
// parsed on each thread is kept with its result (a function of the text alone). Long URLs
// are parsed each time rather than kept.
constexpr std::size_t kKeptUrlLimit = 2048;

// curl hands a request body to the socket through its upload buffer, 64 KiB unless told
// otherwise, one pass of its loop (a poll, a copy, a send) per buffer: a long conversation's
// request of megabytes took some thirty. A larger buffer for a large body sends it in a few.
constexpr std::size_t kUploadBuffer = 512 * 1024;
constexpr std::size_t kDefaultUploadBuffer = 64 * 1024;

struct KeptTarget {
  std::string url;
  Target target;
};

}  // namespace

Expected<Target> parse_target(const std::string& url) {
  thread_local std::optional<KeptTarget> kept;
  if (kept && kept->url == url) return kept->target;
  auto parsed = parse_uncached(url);
  if (parsed && url.size() <= kKeptUrlLimit)
    kept.emplace(KeptTarget{url, *parsed});
  else
    kept.reset();
  return parsed;
}

Error make_error(const TransferState& t, ErrorKind kind, std::string summary, std::string_view detail) {
  std::string text = std::move(summary);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  // A last line of defence: whatever produced the detail, no secret leaves in it.
  auto scrub = [&](const std::string& secret) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8)) {
      text.replace(at, secret.size(), "[secret]");
    }
  };
  for (const auto& h : t.request.headers) {
    if (h.secret) scrub(h.value);
  }
  for (const auto& s : t.target.hidden) scrub(s);
  return Error{kind, std::move(text)};
}

Error error_from_curl(const TransferState& t, CURLcode code) {
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '.')) detail.pop_back();
  const std::string where = t.target.where();
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return make_error(t, ErrorKind::connect, "could not connect to " + where, detail);
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(t, ErrorKind::timeout, "request to " + where + " timed out", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return make_error(t, ErrorKind::tls, "TLS failure with " + where, detail);
    case CURLE_FILESIZE_EXCEEDED:
      return make_error(
          t, ErrorKind::too_large,
          "response from " + where + " is larger than " + std::to_string(t.request.max_response_bytes) + " bytes");
    case CURLE_ABORTED_BY_CALLBACK:
      return make_error(t, ErrorKind::cancelled, "request to " + where + " was cancelled");
    default: return make_error(t, ErrorKind::other, "request to " + where + " failed", detail);
  }
}

Expected<void> Engine::configure(TransferState& t) {
  const Request& r = t.request;
  auto refuse = [&](std::string why) { return std::unexpected(make_error(t, ErrorKind::other, std::move(why))); };
  if (!is_token(r.method)) return refuse("invalid request method");
  for (const auto& h : r.headers) {
    if (!is_token(h.name)) return refuse("invalid request header name");
    if (!is_header_value(h.value)) {
      return refuse(h.secret ? "invalid value for a secret request header"
                             : "invalid value for request header " + h.name);
    }
  }

  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);            // redirects are followed here, not by curl
  curl_easy_setopt(e, CURLOPT_PROXY, options.proxy.c_str());  // "" also ignores proxy variables
  if (!options.proxy.empty()) curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (pins) curl_easy_setopt(e, CURLOPT_RESOLVE, pins);
  // HTTP/2 only where TLS negotiates it; plain http stays HTTP/1.1, where a transfer owns
  // its connection. A second transfer to an https host waits for the connection being
  // set up rather than opening its own, so they share it once it turns out to multiplex.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (t.target.scheme == "https") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  // curl keeps the store it built from its CA bundle for the multi handle's next connections
  // only when no CA directory is named, and Debian's curl names one by default: the
  // directory goes to OpenSSL in on_ssl_context instead, the same on-demand lookup curl
  // would have set up, so the bundle is read once per multi handle and again after
  // kRootsKept. Every transfer of this handle adds the same extra CAs, so the store kept
  // with them serves only transfers that trust them anyway.
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, static_cast<long>(kRootsKept.count()));
  if (!extra_cas.empty() || !ca_directory.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }

  if (r.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (t.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*t.deadline - Clock::now()).count();
    if (left <= 0) {
      return std::unexpected(make_error(t, ErrorKind::timeout, "request to " + t.target.where() + " timed out"));
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }

  bool with_body = !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET" && !with_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (with_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      if (r.body.size() > kDefaultUploadBuffer)
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::min(r.body.size(), kUploadBuffer)));
    }
  }

  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next) t.header_list = next;
    return next != nullptr;
  };
  for (const auto& h : r.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return refuse("out of memory");
  }
  // No 100-continue round trip, and no form content type nobody asked for.
  if (!has_header(r.headers, "expect")) add("Expect:");
  if (with_body && !has_header(r.headers, "content-type")) add("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return {};
}

void Engine::begin(const std::shared_ptr<TransferState>& t) {
  auto now = Clock::now();
  t->last_activity = now;
  if (t->request.total_timeout.count() > 0) t->deadline = now + t->request.total_timeout;
  t->redirects_left = std::max(0, t->request.max_redirects);
  if (t->abort_requested.load()) {
    finish(t,
           std::unexpected(make_error(*t, ErrorKind::cancelled, "request to " + t->target.where() + " was cancelled")));
    return;
  }
  t->easy = curl_easy_init();
  if (!t->easy) {
    finish(t, std::unexpected(make_error(*t, ErrorKind::other, "out of memory")));
    return;
  }
  if (auto ok = configure(*t); !ok) {
    finish(t, std::unexpected(ok.error()));
    return;
  }
  running.emplace(t->easy, t);
  curl_multi_add_handle(multi, t->easy);
}

void Engine::release_held() {
  std::vector<std::shared_ptr<TransferState>> ready;
  for (auto& [easy, t] : running) {
    if (!t->held) continue;
    bool full = false;
    // A throwing check reads on: on_body asks again and fails the transfer.
    guarded(*t, [&] {
      full = t->handlers.full();
      return true;
    });
    if (!full) ready.push_back(t);
  }
  for (auto& t : ready) {
    t->held = false;
    t->last_activity = Clock::now();
    // May hand the kept bytes to on_body at once, which may hold the transfer again.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }
}

void Engine::completed(CURL* easy, CURLcode code) {
  auto it = running.find(easy);
  if (it == running.end()) return;
  auto t = it->second;
  if (t->failure) return finish(t, std::unexpected(*t->failure));
  if (t->abort_requested.load()) {
    return finish(
        t, std::unexpected(make_error(*t, ErrorKind::cancelled, "request to " + t->target.where() + " was cancelled")));
  }
  if (code != CURLE_OK) return finish(t, std::unexpected(error_from_curl(*t, code)));

  if (!t->redirecting) {
    Response r;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
    r.headers = std::move(t->head.headers);
    r.url = t->head.url.empty() ? t->request.url : std::move(t->head.url);
    r.body = std::move(t->body);
    return finish(t, std::move(r));
  }

  // A redirect we follow: the same transfer starts again at the new address.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* next_url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next_url);
  if (!next_url) {
    return finish(t, std::unexpected(make_error(*t, ErrorKind::other,
                                                "redirect from " + t->target.where() + " without a usable location")));
  }
  std::string url = next_url;
  auto target = parse_target(url);
  if (!target) {
    return finish(t, std::unexpected(make_error(*t, ErrorKind::other, "redirect from " + t->target.where() + " refused",
                                                target.error().message)));
  }
  if (target->origin() != t->target.origin()) {
    // Credentials meant for one origin are not handed to another.
    std::erase_if(t->request.headers, [](const Header& h) { return h.secret; });
  }
  if (status == 303 || ((status == 301 || status == 302) && t->request.method == "POST")) {
    if (t->request.method != "HEAD") t->request.method = "GET";
    t->request.body.clear();
    std::erase_if(t->request.headers, [](const Header& h) {
      return text::ascii_iequal(h.name, "content-type") || text::ascii_iequal(h.name, "content-length");
    });
  }
  // The old URL's hidden parts stay scrubbed too: they may still be quoted.
  for (auto& h : t->target.hidden) target->hidden.push_back(std::move(h));
  t->target = std::move(*target);
  t->request.url = std::move(url);
  --t->redirects_left;
  t->redirecting = false;
  t->head_done = false;
  t->head = {};
  t->header_bytes = 0;
  t->errbuf[0] = 0;
  curl_multi_remove_handle(multi, easy);
  curl_easy_reset(easy);
  if (auto ok = configure(*t); !ok) return finish(t, std::unexpected(ok.error()));
  curl_multi_add_handle(multi, easy);
}

void Engine::finish(const std::shared_ptr<TransferState>& t, Expected<Response> result) {
  if (t->easy) {
    running.erase(t->easy);
    // Removing a transfer that has not completed closes its connection at once.
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  curl_slist_free_all(t->header_list);
  t->header_list = nullptr;
  t->registration.reset();
  // The caller's handlers may hold references into its frame: they go before it resumes.
  t->handlers = {};
  active.fetch_sub(1);
  auto done = std::move(t->done);
  if (!done) return;
  try {
    done(std::move(result));
  } catch (...) {
    fatal("an HTTP completion handler threw");
  }
}

}  // namespace tovira::platform::http::detail
