#include "tests/support/loopback_http_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http_server/http_server.hpp"
#include "tests/support/certs/test_ca.hpp"

namespace tovira::testing {

namespace net = boost::asio;
namespace hs = platform::http_server;
using namespace std::chrono_literals;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Long enough to mean "until the client or the server gives up".
constexpr std::chrono::milliseconds kForever = 24h;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

struct LoopbackHttpServer::State {
  struct Route {
    std::function<bool(const RecordedRequest&)> match;
    Handler handler;
  };

  Options options;
  // Destroyed on purpose before the rest (see the destructor): the connections' coroutines
  // still suspended in it go with it, and on their way out they touch the state below.
  std::unique_ptr<net::io_context> own_io = std::make_unique<net::io_context>();
  net::io_context& io = *own_io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<hs::Listener> listener;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  Handler fallback;
  // Each request is kept once, shared by its record and its exchange: a model request can
  // be megabytes, and the server's thread is part of what a bench times.
  using Kept = std::shared_ptr<const RecordedRequest>;
  struct Ended {
    Kept request;
    Ending ending;
    std::size_t sent;
  };
  std::vector<Kept> requests;
  std::vector<Ended> exchanges;
  std::size_t connections = 0;
  std::size_t too_large = 0;
  std::size_t serving = 0;  // connections whose coroutine has not ended
  std::atomic<bool> keep_bodies{true};
  bool accepting = true;

  // Server thread only.
  std::set<hs::Connection*> live;
  bool stopping = false;

  template <typename Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(); });
  }

  Reply answer(const RecordedRequest& r) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      for (const auto& route : routes) {
        if (route.match(r)) {
          h = route.handler;
          break;
        }
      }
      if (!h) h = fallback;
    }
    if (!h) return Reply::text(404, "no route");
    try {
      return h(r);
    } catch (const std::exception& e) {
      return Reply::text(500, std::string("handler threw: ") + e.what());
    }
  }

  void ended(Kept r, Ending ending, std::size_t sent) {
    std::lock_guard lock(mutex);
    exchanges.push_back(Ended{std::move(r), stopping ? Ending::stopped : ending, sent});
    changed.notify_all();
  }

  // Sleeps `d`, watching the connection: true if the client closed meanwhile.
  static platform::async::Task<bool> pause(hs::Connection& c, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return c.peer_closed();
    co_return co_await c.wait_peer_closed(d);
  }

  platform::async::Task<std::pair<Ending, std::size_t>> respond(hs::Connection& c, Reply reply) {
    if (reply.wake) {
      auto until = std::chrono::steady_clock::now() + reply.head_delay;
      for (;;) {
        if (auto woken = reply.wake()) {
          reply = std::move(*woken);
          reply.head_delay = std::chrono::milliseconds(0);
          break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        bool closed = co_await pause(c, std::min(left, std::chrono::milliseconds(2)));
        if (closed) co_return std::pair{Ending::client_closed, std::size_t{0}};
      }
      reply.head_delay = std::chrono::milliseconds(0);
      reply.wake = nullptr;
    }
    // (g++ 12 miscompiles a co_await used directly as a condition: bind it first.)
    bool gone = co_await pause(c, reply.head_delay);
    if (gone) co_return std::pair{Ending::client_closed, std::size_t{0}};
    if (reply.stall_before_head) {
      co_await c.wait_peer_closed(kForever);
      co_return std::pair{Ending::client_closed, std::size_t{0}};
    }
    const std::string& body = reply.body;
    bool pieces = reply.chunk_size > 0 || reply.stall_after || reply.close_after || reply.chunk_delay.count() > 0;
    if (!pieces) {
      hs::Response whole{reply.status, std::move(reply.headers), body};
      auto w = co_await c.write(std::move(whole));
      if (!w) co_return std::pair{Ending::client_closed, std::size_t{0}};
      co_return std::pair{Ending::completed, body.size()};
    }
    std::optional<std::uint64_t> length;
    if (!reply.chunked) length = body.size();
    auto writer = co_await c.start_body(reply.status, std::move(reply.headers), length);
    if (!writer) co_return std::pair{Ending::client_closed, std::size_t{0}};
    std::size_t sent = 0;
    for (;;) {
      if (reply.stall_after && sent >= *reply.stall_after) {
        co_await c.wait_peer_closed(kForever);
        co_return std::pair{Ending::client_closed, sent};
      }
      if (reply.close_after && sent >= *reply.close_after) {
        c.close();
        co_return std::pair{Ending::server_closed, sent};
      }
      if (sent >= body.size()) break;
      std::size_t n = reply.chunk_size ? std::min(reply.chunk_size, body.size() - sent) : body.size() - sent;
      if (reply.stall_after) n = std::min(n, *reply.stall_after - sent);
      if (reply.close_after) n = std::min(n, *reply.close_after - sent);
      if (sent > 0) {
        bool left = co_await pause(c, reply.chunk_delay);
        if (left) co_return std::pair{Ending::client_closed, sent};
      }
      auto w = co_await writer->write(std::string_view(body).substr(sent, n));
      if (!w) co_return std::pair{Ending::client_closed, sent};
      sent += n;
      if (c.peer_closed()) co_return std::pair{sent == body.size() ? Ending::completed : Ending::client_closed, sent};
    }
    auto f = co_await writer->finish();
    if (!f) co_return std::pair{Ending::client_closed, sent};
    co_return std::pair{Ending::completed, sent};
  }

  static hs::Response refusal() {
    hs::Response r;
    r.status = 413;
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = "request too large";
    r.close = true;
    return r;
  }

  // Marks a connection's coroutine as ended, however it ends.
  struct Leave {
    Leave(State* state, hs::Connection* conn) : s(state), c(conn) {}
    ~Leave() {
      s->live.erase(c);
      std::lock_guard lock(s->mutex);
      --s->serving;
      s->changed.notify_all();
    }
    State* s;
    hs::Connection* c;
  };

  platform::async::Task<void> serve(hs::Connection c, std::size_t number) {
    live.insert(&c);
    Leave leave(this, &c);
    for (;;) {
      auto read = co_await c.read_request(options.max_request_bytes);
      if (!read) {
        if (read.error().kind == hs::ErrorKind::too_large && c.is_open()) {
          {
            std::lock_guard lock(mutex);
            ++too_large;
            changed.notify_all();
          }
          co_await c.write(refusal());
        }
        break;
      }
      RecordedRequest whole{std::move(read->method),
                            std::move(read->target),
                            std::move(read->path),
                            std::move(read->query),
                            std::move(read->headers),
                            std::move(read->body),
                            number,
                            std::chrono::steady_clock::now()};
      bool keep = keep_bodies.load();
      Kept r =
          keep ? std::make_shared<const RecordedRequest>(std::move(whole))
               : std::make_shared<const RecordedRequest>(RecordedRequest{
                     whole.method, whole.target, whole.path, whole.query, whole.headers, {}, number, whole.received});
      {
        std::lock_guard lock(mutex);
        requests.push_back(r);
        changed.notify_all();
      }
      Reply reply = answer(keep ? *r : whole);
      // Freed before the next request is read, so its body reuses the memory.
      std::string().swap(whole.body);
      auto outcome = co_await respond(c, std::move(reply));
      ended(std::move(r), outcome.first, outcome.second);
      if (outcome.first != Ending::completed || !c.is_open()) break;
    }
  }

  platform::async::Task<void> accept_loop() {
    for (;;) {
      auto c = co_await listener->accept();
      if (!c) break;  // the listener was closed
      std::size_t number;
      {
        std::lock_guard lock(mutex);
        number = ++connections;
        ++serving;
        changed.notify_all();
      }
      net::co_spawn(io, serve(std::move(*c), number), net::detached);
    }
    std::lock_guard lock(mutex);
    accepting = false;
    changed.notify_all();
  }
};

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer(Options{}) {}

LoopbackHttpServer::LoopbackHttpServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  hs::ListenOptions listen;
  if (options.tls) {
    const auto& certs = options.other_ca ? other_test_certificates() : test_certificates();
    listen.tls = hs::TlsConfig{certs.server_chain_pem, certs.server_key_pem};
  }
  auto listener = hs::Listener::bind(state_->io.get_executor(), listen);
  if (!listener) {
    std::fprintf(stderr, "LoopbackHttpServer: %s\n", listener.error().message.c_str());
    std::abort();
  }
  state_->listener.emplace(std::move(*listener));
  state_->work.emplace(state_->io.get_executor());
  net::co_spawn(state_->io, state_->accept_loop(), net::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  auto* s = state_.get();
  net::post(s->io, [s] {
    s->stopping = true;
    s->listener->close();
    for (auto* c : s->live) c->close();
  });
  // Every connection's coroutine sees its closed socket at its next step (stalls poll
  // every few milliseconds) and records how its exchange ended.
  s->wait(s->options.stop_wait, [&] { return s->serving == 0 && !s->accepting; });
  s->work.reset();
  s->io.stop();
  s->thread.join();
  // A connection that outlasted the wait leaves its coroutine suspended in the io_context,
  // which destroys it, and its record of leaving touches the connection set and the lock:
  // the io_context goes now, while those are still there.
  s->listener.reset();
  s->own_io.reset();
}

void LoopbackHttpServer::route(std::string method, std::string path, Handler handler) {
  route_if([method = std::move(method), path = std::move(path)](
               const RecordedRequest& r) { return (method == "*" || r.method == method) && r.path == path; },
           std::move(handler));
}

void LoopbackHttpServer::route_if(std::function<bool(const RecordedRequest&)> match, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes.push_back({std::move(match), std::move(handler)});
}

void LoopbackHttpServer::fallback(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(handler);
}

std::uint16_t LoopbackHttpServer::port() const { return state_->listener->port(); }
bool LoopbackHttpServer::tls() const { return state_->options.tls; }

void LoopbackHttpServer::keep_bodies(bool keep) { state_->keep_bodies.store(keep); }

std::string LoopbackHttpServer::base_url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string LoopbackHttpServer::url(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

std::filesystem::path LoopbackHttpServer::ca_file() { return test_certificates().ca_file; }

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  out.reserve(state_->requests.size());
  for (const auto& r : state_->requests) out.push_back(*r);
  return out;
}

std::size_t LoopbackHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

bool LoopbackHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->requests.size() >= count; });
}

std::vector<Exchange> LoopbackHttpServer::exchanges() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Exchange> out;
  out.reserve(state_->exchanges.size());
  for (const auto& e : state_->exchanges) out.push_back(Exchange{*e.request, e.ending, e.sent});
  return out;
}

bool LoopbackHttpServer::wait_for_exchanges(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->exchanges.size() >= count; });
}

std::size_t LoopbackHttpServer::client_closes() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->exchanges.begin(), state_->exchanges.end(),
                                                [](const auto& e) { return e.ending == Ending::client_closed; }));
}

bool LoopbackHttpServer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->exchanges.begin(), state_->exchanges.end(),
                                                  [](const auto& e) { return e.ending == Ending::client_closed; })) >=
           count;
  });
}

std::size_t LoopbackHttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t LoopbackHttpServer::refused_too_large() const {
  std::lock_guard lock(state_->mutex);
  return state_->too_large;
}

}  // namespace tovira::testing
