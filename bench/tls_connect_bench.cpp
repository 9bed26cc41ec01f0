// A new TLS connection's setup through the process's HTTP client, to a loopback TLS server,
// against two references in the same run, rounds interleaved: the floor is the same
// handshake by plain libcurl with only the test CA to trust (no system roots to read); the
// other is plain libcurl as Debian's curl sets itself up (its CA bundle and CA directory),
// where the system roots are read for every new connection. Every request asks for the
// connection to be closed, so each one sets up a connection of its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "platform/http/http.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

namespace http = tovira::platform::http;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr int kPerRound = 10;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

size_t drop(char*, size_t size, size_t n, void*) { return size * n; }

CURLcode trust_test_ca(CURL*, void* ctx, void* cert) {
  X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx)), static_cast<X509*>(cert));
  return CURLE_OK;
}

// One easy handle used again for every request, as a program that keeps one would.
struct PlainCurl {
  CURL* easy = curl_easy_init();
  curl_slist* close = curl_slist_append(nullptr, "Connection: close");
  X509* ca = nullptr;

  // `system_roots`: curl's own CA bundle and directory and its own cache setting (with a
  // directory named, it keeps no store), and the test CA added to them; otherwise the test
  // CA file alone.
  PlainCurl(const std::string& url, bool system_roots) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, close);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (system_roots) {
      if (std::FILE* f = std::fopen(LoopbackHttpServer::ca_file().c_str(), "rb")) {
        ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
      }
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, trust_test_ca);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, ca);
    } else {
      curl_easy_setopt(easy, CURLOPT_CAINFO, LoopbackHttpServer::ca_file().c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
  }
  ~PlainCurl() {
    curl_slist_free_all(close);
    curl_easy_cleanup(easy);
    X509_free(ca);
  }
  bool fetch() {
    long status = 0;
    return curl_easy_perform(easy) == CURLE_OK &&
           curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }
};

// Milliseconds per request of `n` requests made by `fetch`; negative when one failed.
template <typename F>
double per_request_ms(F&& fetch, int n) {
  auto started = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!fetch()) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count() / n;
}

void BM_NewTlsConnection(benchmark::State& state) {
  LoopbackHttpServer::Options tls;
  tls.tls = true;
  LoopbackHttpServer server(tls);
  server.keep_bodies(false);
  server.route("GET", "/", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  const std::string url = server.url("/");

  http::ClientOptions options;
  options.extra_ca_file = LoopbackHttpServer::ca_file();
  auto client = http::Client::create(options);
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  http::Request request;
  request.url = url;
  request.headers.push_back({"Connection", "close"});
  auto ours = [&] {
    auto r = client->fetch(request);
    return r && r->status == 200;
  };
  PlainCurl floor(url, false), system(url, true);
  auto floor_fetch = [&] { return floor.fetch(); };
  auto system_fetch = [&] { return system.fetch(); };
  // The first connection of each reads what it trusts; the rounds time the ones after.
  if (!ours() || !floor_fetch() || !system_fetch()) {
    state.SkipWithError("a warm-up request failed");
    return;
  }

  std::vector<double> ours_ms, floor_ms, system_ms, ratios, system_ratios;
  for (auto _ : state) {
    double f = per_request_ms(floor_fetch, kPerRound);
    double o = per_request_ms(ours, kPerRound);
    double s = per_request_ms(system_fetch, kPerRound);
    if (f <= 0 || o < 0 || s < 0) {
      state.SkipWithError("a request failed");
      return;
    }
    floor_ms.push_back(f);
    ours_ms.push_back(o);
    system_ms.push_back(s);
    ratios.push_back(o / f);
    system_ratios.push_back(s / f);
    state.SetIterationTime(o / 1000.0);
  }
  double o = median(ours_ms), f = median(floor_ms), s = median(system_ms);
  state.counters["ours_ms"] = o;
  state.counters["floor_ms"] = f;
  state.counters["system_roots_ms"] = s;
  state.counters["ratio"] = o / f;
  state.counters["system_roots_ratio"] = s / f;
  std::printf(
      "new TLS connection: ours %.3f ms, floor %.3f ms, system roots read each time %.3f ms; ratio %.2fx (rounds "
      "%.2f-%.2f), system roots %.2fx (rounds %.2f-%.2f)\n",
      o, f, s, o / f, *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
      s / f, *std::min_element(system_ratios.begin(), system_ratios.end()),
      *std::max_element(system_ratios.begin(), system_ratios.end()));
}
BENCHMARK(BM_NewTlsConnection)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
