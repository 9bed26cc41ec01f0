// The Client and its transfer thread: one curl multi handle, woken by curl_multi_wakeup
// whenever a transfer is submitted or aborted.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <utility>

#include <openssl/pem.h>

#include "platform/http/engine.hpp"

namespace tovira::platform::http {

namespace detail {

namespace {

bool global_init() {
  // curl_global_init is not safe to race with itself; a function-local static runs it once.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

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

Engine::~Engine() {
  for (X509* c : extra_cas) X509_free(c);
  curl_slist_free_all(pins);
}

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
  t->registration.reset();
  auto done = std::move(t->done);
  done(std::unexpected(make_error(*t, ErrorKind::cancelled, "request to " + t->target.where() + " was cancelled",
                                  "the client is shutting down")));
}

void Engine::request_abort() {
  std::lock_guard lock(mutex);
  if (closed) return;
  aborts_pending = true;
  curl_multi_wakeup(multi);
}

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
    for (auto& t : fresh) begin(t);

    auto now = Clock::now();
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
    auto wait = std::chrono::milliseconds(1000);
    std::vector<std::shared_ptr<TransferState>> overdue;
    for (auto& [easy, t] : running) {
      if (auto at = t->abort_at.load(); at != 0) {
        auto left = Clock::time_point(Clock::duration(at)) - now;
        if (left <= Clock::duration::zero()) {
          overdue.push_back(t);
          continue;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      auto idle = t->request.idle_timeout;
      if (idle.count() <= 0) continue;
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

    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) completed(msg->easy_handle, msg->data.result);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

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
  if (thread.joinable()) thread.join();
  close();
}

void Engine::close() {
  // Transfers submitted after the thread's last look at `incoming` end here.
  std::vector<std::shared_ptr<TransferState>> left;
  {
    std::lock_guard lock(mutex);
    left.swap(incoming);
  }
  for (auto& t : left) {
    t->registration.reset();
    active.fetch_sub(1);
    auto done = std::move(t->done);
    done(std::unexpected(make_error(*t, ErrorKind::cancelled, "request to " + t->target.where() + " was cancelled",
                                    "the client is shutting down")));
  }
  std::lock_guard lock(mutex);
  closed = true;
  curl_multi_cleanup(multi);
  multi = nullptr;
}

}  // namespace detail

void Transfer::abort() const {
  auto s = state_;
  if (!s || s->abort_requested.exchange(true)) return;
  if (auto engine = s->engine.lock()) engine->request_abort();
}

void Transfer::abort_after(std::chrono::milliseconds grace) const {
  auto s = state_;
  if (!s || s->abort_requested.load()) return;
  if (grace.count() <= 0) return abort();
  auto at = (detail::Clock::now() + grace).time_since_epoch().count();
  if (at == 0) at = 1;
  auto expected = detail::Clock::rep{0};
  if (!s->abort_at.compare_exchange_strong(expected, at)) return;  // an earlier grace holds
  if (auto engine = s->engine.lock()) engine->wake();
}

Expected<Client> Client::create(ClientOptions options) {
  if (!detail::global_init()) return std::unexpected(Error{ErrorKind::other, "the HTTP library failed to start"});
  auto engine = std::make_shared<detail::Engine>(std::move(options));
  if (engine->options.extra_ca_file) {
    auto cas = detail::load_cas(*engine->options.extra_ca_file);
    if (!cas) return std::unexpected(cas.error());
    engine->extra_cas = std::move(*cas);
  }
  for (const PinnedHost& pin : engine->options.pinned) {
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
    curl_slist* next = curl_slist_append(engine->pins, entry.c_str());
    if (!next) return std::unexpected(Error{ErrorKind::other, "the HTTP library failed to start"});
    engine->pins = next;
  }
  engine->multi = curl_multi_init();
  if (!engine->multi) return std::unexpected(Error{ErrorKind::other, "the HTTP library failed to start"});
  // Idle connections kept for reuse, whatever is running at the moment.
  curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, 32L);
  engine->thread = std::thread([e = engine] {
    e->run();
    if (e->closes_itself) e->close();
  });
  return Client(std::move(engine));
}

Client::Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (engine_) engine_->shutdown();
    engine_ = std::move(other.engine_);
  }
  return *this;
}
Client::~Client() {
  if (engine_) engine_->shutdown();
}

std::size_t Client::active() const { return engine_ ? engine_->active.load() : 0; }

Transfer Client::start(Request request, StreamHandlers handlers,
                       std::move_only_function<void(Expected<Response>)> done) {
  auto t = std::make_shared<detail::TransferState>();
  t->engine = engine_;
  t->request = std::move(request);
  t->handlers = std::move(handlers);
  t->done = std::move(done);
  auto target = detail::parse_target(t->request.url);
  if (!target) {
    auto d = std::move(t->done);
    d(std::unexpected(target.error()));
    return Transfer(t);
  }
  t->target = std::move(*target);
  if (!engine_) {
    auto d = std::move(t->done);
    d(std::unexpected(Error{ErrorKind::other, "the HTTP client was moved from"}));
    return Transfer(t);
  }
  std::weak_ptr<detail::TransferState> weak = t;
  // Runs at once when the token is already cancelled; the transfer thread then ends the
  // transfer before it opens a connection.
  t->registration = t->request.cancel.on_cancel([weak] {
    if (auto s = weak.lock()) Transfer(s).abort();
  });
  engine_->submit(t);
  return Transfer(t);
}

Expected<std::shared_ptr<Client>> shared_client(const ClientOptions& options) {
  // Destroyed at exit after every runtime has stopped, which ends the transfer threads
  // while the TLS library is still there.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Client>> clients;
  std::string key = options.extra_ca_file ? options.extra_ca_file->string() : std::string();
  key += '\0';
  key += options.proxy;
  key += '\0';
  key += options.user_agent;
  // A pinned client belongs to the one caller that checked those addresses.
  if (!options.pinned.empty()) {
    auto client = Client::create(options);
    if (!client) return std::unexpected(client.error());
    return std::make_shared<Client>(std::move(*client));
  }
  std::lock_guard lock(mutex);
  if (auto it = clients.find(key); it != clients.end()) return it->second;
  auto client = Client::create(options);
  if (!client) return std::unexpected(client.error());
  auto shared = std::make_shared<Client>(std::move(*client));
  clients.emplace(std::move(key), shared);
  return shared;
}

Expected<Response> Client::send(Request request, StreamHandlers handlers) {
  if (engine_ && std::this_thread::get_id() == engine_->thread.get_id()) {
    // Waiting here would wait for ourselves.
    return std::unexpected(Error{ErrorKind::other, "blocking HTTP call from inside an HTTP handler"});
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Expected<Response>> out;
  };
  auto wait = std::make_shared<Wait>();
  start(std::move(request), std::move(handlers), [wait](Expected<Response> r) {
    std::lock_guard lock(wait->mutex);
    wait->out.emplace(std::move(r));
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->out.has_value(); });
  return std::move(*wait->out);
}

}  // namespace tovira::platform::http
