// Inside the HTTP client: the transfer thread and the state of one transfer. Included only
// by the client's own .cpp files, so curl and OpenSSL stay out of everything else.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>
#include <openssl/x509.h>

#include "platform/http/http.hpp"
#include "platform/intake/intake.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::http::detail {

using Clock = std::chrono::steady_clock;

// How long the store built from the CA bundle serves a multi handle's new connections before
// the bundle is read again, so a changed bundle takes effect within this time.
inline constexpr std::chrono::seconds kRootsKept{300};

// What error texts may say about where a request went, and what they must never repeat.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // as in the URL ("[::1]" for IPv6)
  long port = 0;
  std::string origin() const { return scheme + "://" + host + ":" + std::to_string(port); }
  std::string where() const { return host + ":" + std::to_string(port); }
  // Query, user and password of the URL: scrubbed from error texts.
  std::vector<std::string> hidden;
};

// Parses an http(s) URL. The error text never repeats the URL.
Expected<Target> parse_target(const std::string& url);

struct Engine;

struct TransferState {
  std::weak_ptr<Engine> engine;
  Request request;
  StreamHandlers handlers;
  std::move_only_function<void(Expected<Response>)> done;
  Target target;
  std::atomic<bool> abort_requested{false};
  // Steady-clock nanoseconds after which the transfer is aborted; 0 for none.
  std::atomic<Clock::rep> abort_at{0};
  async::CancelRegistration registration;

  // Owned by the transfer thread from submission on.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  int redirects_left = 0;
  bool redirecting = false;  // this response is a redirect we follow: its body is dropped
  bool head_done = false;    // the final header block has ended (later lines are trailers)
  ResponseHead head;
  std::string body;
  std::uint64_t body_bytes = 0;
  // Every byte of the body goes through here: counted against max_response_bytes, with an
  // abort seen between pieces however fast they come.
  intake::Intake intake;
  std::size_t header_bytes = 0;
  std::optional<Error> failure;  // decided by a callback; wins over curl's own code
  bool held = false;             // paused because handlers.full said so
  std::optional<Clock::time_point> deadline;
  Clock::time_point last_activity;
  curl_off_t uploaded = 0;
};

struct Engine {
  explicit Engine(ClientOptions o) : options(std::move(o)) {}
  ~Engine();

  ClientOptions options;
  std::vector<X509*> extra_cas;
  // curl's built-in CA directory (empty when it has none), looked in by on_ssl_context.
  std::string ca_directory;
  curl_slist* pins = nullptr;  // CURLOPT_RESOLVE entries of options.pinned
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<std::size_t> active{0};

  std::mutex mutex;  // guards the four fields below; never held while calling out
  std::vector<std::shared_ptr<TransferState>> incoming;
  bool aborts_pending = false;
  bool stopping = false;
  bool closed = false;  // the multi handle is gone: no more wake-ups

  // Transfer thread only.
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> running;
  bool closes_itself = false;  // shut down from its own thread, which closes it on the way out

  void submit(std::shared_ptr<TransferState> t);
  void request_abort();
  void wake();
  void run();
  void shutdown();
  void close();  // once the thread is gone: ends what is left and frees the multi handle

  // Transfer thread: add, complete and end transfers (transfer.cpp).
  void begin(const std::shared_ptr<TransferState>& t);
  // Reads on every held transfer whose receiver has room again.
  void release_held();
  void completed(CURL* easy, CURLcode code);
  void finish(const std::shared_ptr<TransferState>& t, Expected<Response> result);
  Expected<void> configure(TransferState& t);
};

// Builds an error of `kind` whose text is `summary` plus curl's detail, with every secret
// of the request scrubbed from it.
Error make_error(const TransferState& t, ErrorKind kind, std::string summary, std::string_view detail = {});
Error error_from_curl(const TransferState& t, CURLcode code);

}  // namespace tovira::platform::http::detail
