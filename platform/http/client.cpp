// The Client and its transfer thread: one curl multi handle, woken by curl_multi_wakeup
// whenever a transfer is submitted or aborted.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <utility>

#include <openssl/pem.h>

#include "platform/http/engine.hpp"
#include "platform/http/part.hpp"

namespace tovira::platform::http {

namespace detail {

namespace {

bool global_init() {
  // curl_global_init is not safe to race with itself; a function-local static runs it once.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  // A failed first attempt is remembered as well: each later call gets the same false, and
  // engine_create fails.
  return ok;
}

// The caller owns the returned certificates; engine_create hands them to the engine, whose
// destructor frees them. Reading ends at the first null from PEM_read_X509, and a file that gave
// none is an error, not an empty list.
Expected<std::vector<X509*>> load_cas(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::unexpected(Error{ErrorKind::tls, "cannot read the CA file " + file.string()});
  std::vector<X509*> certs;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(cert);
  std::fclose(f);
  if (certs.empty()) return std::unexpected(Error{ErrorKind::tls, "no certificate in the CA file " + file.string()});
  return certs;
}

}  // namespace

// Also the cleanup for an engine_create that fails halfway: whatever certificates and pins it had
// gathered are released here. The multi handle is not; close() does that.
Engine::~Engine() {
  for (X509* c : extra_cas) X509_free(c);
  curl_slist_free_all(pins);
}

// The check of `stopping` and the push share one lock, so an accepted transfer is seen either by
// the loop in run() or by the final sweep in close().
void Engine::submit(std::shared_ptr<TransferState> t) {
  {
    std::lock_guard lock(mutex);
    if (!stopping) {
      incoming.push_back(std::move(t));
      active.fetch_add(1);
      curl_multi_wakeup(multi);
      return;
    }
  }
  // Refused: `active` was never raised for this transfer. The mutex is already released here, so
  // `done` may call back into the engine.
  t->registration.reset();
  auto done = std::move(t->done);
  done(std::unexpected(make_error(*t, ErrorKind::cancelled, "request to " + t->target.where() + " was cancelled",
                                  "the client is shutting down")));
}

void Engine::request_abort() {
  std::lock_guard lock(mutex);
  // After close() the multi handle is null, so it must not be woken.
  if (closed) return;
  aborts_pending = true;
  curl_multi_wakeup(multi);
}

// Sets no flag: the loop merely goes round once more, which recomputes its deadlines and runs
// release_held.
void Engine::wake() {
  std::lock_guard lock(mutex);
  if (!closed) curl_multi_wakeup(multi);
}

void Engine::run() {
  for (;;) {
    std::vector<std::shared_ptr<TransferState>> fresh;
    bool scan_aborts = false;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      fresh.swap(incoming);
      scan_aborts = std::exchange(aborts_pending, false);
      stop = stopping;
    }
    // Begun before the scans below, so that a stop also ends the transfers taken in this pass.
    for (auto& t : fresh) begin(t);

    auto now = Clock::now();
    // Gathered first and ended afterwards, so finish never runs while `running` is being iterated.
    std::vector<std::shared_ptr<TransferState>> ending;
    for (auto& [easy, t] : running) {
      if (stop || (scan_aborts && t->abort_requested.load())) ending.push_back(t);
    }
    for (auto& t : ending) {
      finish(t,
             std::unexpected(make_error(*t, ErrorKind::cancelled, "request to " + t->target.where() + " was cancelled",
                                        stop ? "the client is shutting down" : "")));
    }
    if (stop) break;

    // Idle timeouts are ours: curl's low-speed limit only counts whole seconds.
    ending.clear();
    // The longest sleep of one pass; the nearest deadline shortens it. With an idle timeout of 300
    // ms and data last seen 100 ms ago, 200 ms are left and the wait drops to 200.
    auto wait = std::chrono::milliseconds(1000);
    std::vector<std::shared_ptr<TransferState>> overdue;
    for (auto& [easy, t] : running) {
      if (auto at = t->abort_at.load(); at != 0) {
        auto left = Clock::time_point(Clock::duration(at)) - now;
        if (left <= Clock::duration::zero()) {
          overdue.push_back(t);
          // Skips the idle check, so a transfer overdue on both counts lands in one list and is
          // finished once, as cancelled.
          continue;
        }
        // Rounded up: 0.4 ms left becomes 1 ms. Rounding down would give 0 and make the loop spin
        // until the deadline.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      auto idle = t->request.idle_timeout;
      // An idle timeout of zero or less means none, and a held transfer is not timed out for
      // receiving nothing.
      if (idle.count() <= 0 || t->held) continue;
      auto left = t->last_activity + idle - now;
      if (left <= Clock::duration::zero()) {
        ending.push_back(t);
      } else {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
    }
    for (auto& t : overdue) {
      finish(t, std::unexpected(
                    make_error(*t, ErrorKind::cancelled, "request to " + t->target.where() + " was cancelled")));
    }
    for (auto& t : ending) {
      finish(t, std::unexpected(make_error(*t, ErrorKind::timeout,
                                           "no data from " + t->target.where() + " for " +
                                               std::to_string(t->request.idle_timeout.count()) + " ms")));
    }

    release_held();
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      // The handle and result are passed by value because the message itself may not survive the
      // removal of its handle from the multi.
      if (msg->msg == CURLMSG_DONE) completed(msg->easy_handle, msg->data.result);
    }
    // A wakeup sent since the top of the loop makes this return at once, so a submission or abort
    // arriving during the pass does not wait out the timeout.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

// The first call does the work; a later one returns immediately, without waiting for the thread to
// end.
void Engine::shutdown() {
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    stopping = true;
    curl_multi_wakeup(multi);
  }
  if (std::this_thread::get_id() == thread.get_id()) {
    // The last owner let go from inside one of this engine's own callbacks: the thread cannot
    // wait for itself. Its loop ends once the callback returns and closes the engine then; the
    // thread keeps the engine alive until it has.
    closes_itself = true;
    thread.detach();
    return;
  }
  // Joining before close() means the loop no longer uses the multi handle when it is freed.
  if (thread.joinable()) thread.join();
  close();
}

// Runs once the loop has ended: on the thread that called shutdown(), or on the engine's own
// thread when `closes_itself` is set.
void Engine::close() {
  // Transfers submitted after the thread's last look at `incoming` end here.
  std::vector<std::shared_ptr<TransferState>> left;
  {
    std::lock_guard lock(mutex);
    left.swap(incoming);
  }
  // `done` is called without the lock. A callback that submits again is refused by submit, since
  // `stopping` is already set, so `incoming` stays empty.
  for (auto& t : left) {
    t->registration.reset();
    active.fetch_sub(1);
    auto done = std::move(t->done);
    done(std::unexpected(make_error(*t, ErrorKind::cancelled, "request to " + t->target.where() + " was cancelled",
                                    "the client is shutting down")));
  }
  std::lock_guard lock(mutex);
  // Set under the same lock that request_abort and wake take, so neither can touch the handle
  // during or after its cleanup.
  closed = true;
  curl_multi_cleanup(multi);
  multi = nullptr;
}

// What the part offers (part.hpp): the Client's and Transfer's work on the engine.
void transfer_abort(const std::shared_ptr<TransferState>& s) {
  // The transfer's own flag is set before the engine's `aborts_pending`, so the scan that flag
  // triggers finds it. Repeated aborts do nothing.
  if (!s || s->abort_requested.exchange(true)) return;
  if (auto engine = s->engine.lock()) engine->request_abort();
}

void transfer_abort_after(const std::shared_ptr<TransferState>& s, std::chrono::milliseconds grace) {
  if (!s || s->abort_requested.load()) return;
  if (grace.count() <= 0) return transfer_abort(s);
  auto at = (Clock::now() + grace).time_since_epoch().count();
  // Zero in `abort_at` stands for no deadline, so a computed zero is moved by one tick.
  if (at == 0) at = 1;
  auto expected = Clock::rep{0};
  // The first deadline stands: after a grace of 500 ms, a second call with 100 ms changes nothing.
  // transfer_abort still ends the transfer without waiting for it.
  if (!s->abort_at.compare_exchange_strong(expected, at)) return;  // an earlier grace holds
  // The loop may be asleep for up to a second and has to work out its wait again with the new
  // deadline.
  if (auto engine = s->engine.lock()) engine->wake();
}

void transfer_resume(const std::shared_ptr<TransferState>& s) {
  if (!s) return;
  if (auto engine = s->engine.lock()) engine->wake();
}

Expected<std::shared_ptr<Engine>> engine_create(ClientOptions options) {
  if (!global_init()) return std::unexpected(Error{ErrorKind::other, "the HTTP library failed to start"});
  auto engine = std::make_shared<Engine>(std::move(options));
  if (engine->options.extra_ca_file) {
    auto cas = load_cas(*engine->options.extra_ca_file);
    if (!cas) return std::unexpected(cas.error());
    engine->extra_cas = std::move(*cas);
  }
  for (const PinnedHost& pin : engine->options.pinned) {
    // The host must not contain the characters that separate the parts of the entry built below.
    bool plain = !pin.host.empty() && pin.host.find_first_of(":,[] \t\r\n") == std::string::npos && pin.port != 0 &&
                 !pin.addresses.empty();
    if (!plain) return std::unexpected(Error{ErrorKind::other, "invalid pinned host"});
    std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
      const std::string& a = pin.addresses[i];
      if (a.empty() || a.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos)
        return std::unexpected(Error{ErrorKind::other, "invalid pinned address"});
      if (i) entry += ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    // A failed append returns null and leaves the old list intact, so `pins` is replaced only on
    // success and the destructor can still free it.
    curl_slist* next = curl_slist_append(engine->pins, entry.c_str());
    if (!next) return std::unexpected(Error{ErrorKind::other, "the HTTP library failed to start"});
    engine->pins = next;
  }
  // The CA directory curl would look in, to be looked in by our own hook (transfer.cpp).
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected(Error{ErrorKind::other, "the HTTP library failed to start"});
  char* directory = nullptr;
  if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &directory) == CURLE_OK && directory) engine->ca_directory = directory;
  curl_easy_cleanup(probe);
  engine->multi = curl_multi_init();
  if (!engine->multi) return std::unexpected(Error{ErrorKind::other, "the HTTP library failed to start"});
  // Idle connections kept for reuse, whatever is running at the moment.
  curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, 32L);
  // Started last, so no failure above leaves a thread behind. The captured pointer keeps the
  // engine alive until the loop ends, so dropping other references does not stop it; shutdown()
  // must be called.
  engine->thread = std::thread([e = engine] {
    e->run();
    if (e->closes_itself) e->close();
  });
  return engine;
}

void engine_shutdown(Engine& engine) { engine.shutdown(); }

// Counts transfers from their acceptance by submit, including those still waiting in `incoming`.
std::size_t engine_active(const Engine& engine) { return engine.active.load(); }

bool on_engine_thread(const Engine& engine) { return std::this_thread::get_id() == engine.thread.get_id(); }

std::shared_ptr<TransferState> engine_start(const std::shared_ptr<Engine>& engine, Request request,
                                            StreamHandlers handlers,
                                            std::move_only_function<void(Expected<Response>)> done) {
  auto t = std::make_shared<TransferState>();
  t->engine = engine;
  t->request = std::move(request);
  t->handlers = std::move(handlers);
  t->done = std::move(done);
  auto target = parse_target(t->request.url);
  if (!target) {
    // An unusable URL is reported through `done` on the calling thread, before this function
    // returns; the transfer never reaches the engine.
    auto d = std::move(t->done);
    d(std::unexpected(target.error()));
    return t;
  }
  t->target = std::move(*target);
  // The registration is stored in the transfer itself, so a strong pointer in its callback would
  // keep the transfer alive through itself.
  std::weak_ptr<TransferState> weak = t;
  // Runs at once when the token is already cancelled; the transfer thread then ends the
  // transfer before it opens a connection.
  t->registration = t->request.cancel.on_cancel([weak] {
    if (auto s = weak.lock()) transfer_abort(s);
  });
  // Submitted only when fully set up: from here the transfer thread may use the state at the same
  // time.
  engine->submit(t);
  return t;
}

std::string describe_request(const Request& request) {
  std::string out = request.method + " ";
  if (auto target = parse_target(request.url)) {
    // Only what an error text would show: no query, no user info.
    out += target->origin();
    std::string_view url = request.url;
    auto scheme_end = url.find("://");
    auto path_at = url.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
    if (path_at != std::string_view::npos) {
      auto path = url.substr(path_at);
      path = path.substr(0, path.find_first_of("?#"));
      out += path;
    }
  } else {
    out += "(invalid URL)";
  }
  for (const auto& h : request.headers) {
    // A secret header keeps its name but not its value; of the body only the size is given.
    out += "\n" + h.name + ": " + (h.secret ? std::string("[secret]") : h.value);
  }
  out += "\n(body " + std::to_string(request.body.size()) + " bytes)";
  return out;
}

}  // namespace detail

}  // namespace tovira::platform::http
