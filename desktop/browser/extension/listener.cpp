// The bridge's listener: one listening period per token, started over on every change of
// the settings, with one task per accepted connection owned by the period that accepted
// it, so a restart ends them all together.
#include <boost/asio/this_coro.hpp>

#include "desktop/browser/extension/bridge.hpp"
#include "desktop/browser/extension/port_holder.hpp"
#include "desktop/browser/extension_texts.hpp"
#include "platform/async/cancelled.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/http_server/admission.hpp"
#include "platform/http_server/websocket.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_desktop::browser::extension {

namespace async = tovira::platform::async;
namespace http_server = tovira::platform::http_server;
namespace text = tovira::platform::text;

namespace {

// Accepts the upgrade only for the exact target and exactly one Origin header equal to the
// extension's origin. Web pages cannot forge Origin, so this keeps them out; it is not what
// authenticates the extension (the proofs are).
http_server::WebSocketOptions upgrade_options(const BridgeConfig& config) {
  http_server::WebSocketOptions options;
  options.handshake_limit = config.timings.handshake;
  options.check = [origin = "chrome-extension://" +
                            config.extension_id](const http_server::UpgradeRequest& request) -> std::optional<int> {
    if (request.target != "/extension") return 403;
    int seen = 0;
    bool matches = false;
    for (const auto& [name, value] : request.headers) {
      if (!text::ascii_iequal(name, "origin")) continue;
      ++seen;
      matches = value == origin;
    }
    if (seen != 1 || !matches) return 403;
    return std::nullopt;
  };
  return options;
}

async::Task<void> serve_socket(std::shared_ptr<Bridge> bridge, http_server::PendingSocket socket, std::string token,
                               http_server::Admission::Place* place) {
  auto ws = co_await http_server::WebSocket::accept(std::move(socket), upgrade_options(bridge->config()));
  if (!ws) co_return;
  co_await bridge->connection(std::move(*ws), std::move(token), [place] { place->establish(); });
}

// One connection in its place: until its peer proves itself a newcomer may push it out,
// which ends it at once.
async::Task<void> serve(std::shared_ptr<Bridge> bridge, http_server::PendingSocket socket, std::string token,
                        http_server::Admission::Place place) {
  auto evicted = place.evicted();
  auto work = serve_socket(std::move(bridge), std::move(socket), std::move(token), &place);
  tovira::platform::discard(co_await async::select(evicted, std::move(work)));  // served or pushed out, it is done
}

async::Task<void> wake_on_change(async::WatchReceiver<std::optional<std::string>> rx,
                                 async::CancellationToken changed) {
  tovira::platform::discard(co_await rx.changed());  // a change or the settings gone: both end the period
  changed.cancel();
}

}  // namespace

async::Task<void> Bridge::run(async::Runtime& runtime) {
  auto self = shared_from_this();
  auto rx = settings_.subscribe();
  for (;;) {
    auto token = rx.borrow_and_mark();
    if (!token) {
      bool more = co_await rx.changed();
      if (!more) co_return;
      continue;
    }
    async::CancellationToken changed;
    auto watcher = runtime.spawn(wake_on_change(settings_.subscribe(), changed));
    if (rx.has_changed()) changed.cancel();
    auto period = co_await async::select(changed, listen(runtime, *token));
    if (period.is_cancelled()) {
      watcher.abort();
      continue;
    }
    update_selected(*token, [](Active& a) { a.listening = false; });
    // A change of the settings or the pause over: either way the listener starts again.
    tovira::platform::discard(co_await async::select(changed, async::sleep(config_.timings.restart_pause)));
    watcher.abort();
  }
}

async::Task<void> Bridge::listen(async::Runtime& runtime, std::string token) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto bound = http_server::WebSocketListener::bind(executor, config_.port, 128);
  if (!bound) {
    std::string message = texts::kListenFailed;
    if (bound.error().address_in_use) {
      // Tovira itself may hold it (a second instance): telling the user to close "the
      // program" using it would send them looking for some other program.
      PortHolder holder = PortHolder::Unknown;
      try {
        holder = co_await runtime.spawn_blocking(&port_holder, config_.port);
      } catch (const std::exception&) {
      }
      const char* text = holder == PortHolder::ThisProgram   ? texts::kPortOtherInstance
                         : holder == PortHolder::ThisProcess ? texts::kPortStillOurs
                                                             : texts::kPortBusy;
      message = text::fill(text, std::to_string(config_.port));
    }
    update_selected(token, [&](Active& a) { a.error = message; });
    co_await async::sleep(config_.timings.bind_retry);
    co_return;
  }
  auto listener = std::move(*bound);
  bound_port_.store(listener.port());
  struct Unbind {
    std::atomic<std::uint16_t>& port;
    ~Unbind() { port.store(0); }
  } unbind{bound_port_};
  bool on = update_selected(token, [](Active& a) {
    a.listening = true;
    a.error.reset();
  });
  if (!on) {
    listener.close();
    co_return;
  }
  async::JoinSet<void> connections(runtime);
  // Connections are served side by side; one that comes while every place is taken pushes
  // out the oldest not yet proven, so idle local connections never lock the extension out.
  http_server::Admission places(config_.timings.max_connections);
  for (;;) {
    while (connections.try_join_next()) {
    }
    auto accepted = co_await listener.accept();
    if (!accepted) break;
    while (connections.try_join_next()) {
    }
    auto place = places.admit();
    // Every place holds a proven peer: the accepted socket is dropped at once (closing it).
    if (!place) continue;
    connections.spawn(serve(shared_from_this(), std::move(*accepted), token, std::move(*place)));
  }
  connections.abort_all();
  listener.close();
}

}  // namespace tovira_desktop::browser::extension
