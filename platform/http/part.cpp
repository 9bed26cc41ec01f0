// The Client and Transfer of http.hpp over the HTTP part's table, and what needs no engine
// of its own: the process's shared clients and the blocking send.
#include "platform/http/part.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/module/module.hpp"

// Weak: a program that links the engine in defines it; the agent server's part does not,
// and opens the file instead.
extern "C" const tovira::platform::http::detail::HttpTable* tovira_http_engine() __attribute__((weak));

namespace tovira::platform::http {

namespace detail {

Result<const HttpTable*> http_part() {
  static module::Part<HttpTable> part(kHttpPartFile, kHttpPartEntry, "HTTP", &tovira_http_engine);
  return part.get();
}

namespace {

// The table, or null when the part cannot be opened (the caller reports why).
const HttpTable* table() {
  auto part = http_part();
  return part ? *part : nullptr;
}

Error missing_part() {
  auto part = http_part();
  return Error{ErrorKind::other, part ? std::string() : part.error().message};
}

}  // namespace

}  // namespace detail

void Transfer::abort() const {
  if (auto* t = detail::table()) t->abort(state_);
}

void Transfer::abort_after(std::chrono::milliseconds grace) const {
  if (auto* t = detail::table()) t->abort_after(state_, grace);
}

void Transfer::resume() const {
  if (auto* t = detail::table()) t->resume(state_);
}

Expected<Client> Client::create(ClientOptions options) {
  auto* t = detail::table();
  if (!t) return std::unexpected(detail::missing_part());
  auto engine = t->create(std::move(options));
  if (!engine) return std::unexpected(engine.error());
  return Client(std::move(*engine));
}

Client::Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    // An engine exists only where the part was opened.
    if (engine_) detail::table()->shutdown(*engine_);
    engine_ = std::move(other.engine_);
  }
  return *this;
}
Client::~Client() {
  if (engine_) detail::table()->shutdown(*engine_);
}

std::size_t Client::active() const { return engine_ ? detail::table()->active(*engine_) : 0; }

Transfer Client::start(Request request, StreamHandlers handlers,
                       std::move_only_function<void(Expected<Response>)> done) {
  if (!engine_) {
    done(std::unexpected(Error{ErrorKind::other, "the HTTP client was moved from"}));
    return Transfer();
  }
  return Transfer(detail::table()->start(engine_, std::move(request), std::move(handlers), std::move(done)));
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
  if (engine_ && detail::table()->on_engine_thread(*engine_)) {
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

std::string describe(const Request& request) {
  if (auto* t = detail::table()) return t->describe(request);
  return request.method + " (the HTTP part is missing)";
}

}  // namespace tovira::platform::http
