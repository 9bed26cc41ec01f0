// The page's model-provider requests that reach outside services: model catalogs, the
// capability marking from public catalogs, and the ChatGPT account sign-in and sign-out.
// The catalogs run on the blocking pool (SQLite and the HTTP exchange); the sign-ins wait
// on the asynchronous runtime.
#include "agent_server/providers/catalog.hpp"
#include "agent_server/providers/chatgpt_signin.hpp"
#include "agent_server/providers/public_catalog.hpp"
#include "agent_server/providers/texts.hpp"
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/params.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::runtime {

namespace {

namespace async = tovira::platform::async;
namespace catalog = providers::catalog;
namespace chatgpt = providers::chatgpt;
using rpc::optional;
using rpc::required;

// A saved provider, named by its id: a positive integer.
struct ProviderIdParams {
  int64_t id = 0;
  static rpc::Answer<ProviderIdParams> read(rpc::Reader& r) {
    auto id = r.integer("id");
    if (!id || *id < 1) return std::unexpected(rpc::Error::invalid_params(providers::texts::kBadId));
    return ProviderIdParams{*id};
  }
};

// The settings of a provider not saved yet, checked by the catalog's reader: settings it
// cannot read are the page's to mend.
struct DiscoverParams {
  Json settings;
  static rpc::Answer<DiscoverParams> read(rpc::Reader& r) {
    DiscoverParams out{r.whole(Shape::object({
        required("baseUrl", Shape::of(kString)),
        optional("type", Shape::of(kString)),
        optional("apiKey", Shape::of(kString)),
        optional("apiProtocol", Shape::of(kString)),
    }))};
    if (r.describing()) return out;
    TRY(rpc::readable(catalog::Discovery::read(out.settings)));
    return out;
  }
};

// The sign-in's own params, checked by the sign-in's reader before the browser is opened:
// params that name neither a provider nor a valid model are the page's to mend.
struct ConnectParams {
  Json params;
  static rpc::Answer<ConnectParams> read(rpc::Reader& r) {
    ConnectParams out{
        r.whole(Shape::object({optional("providerId", Shape::of(kInteger)), optional("model", Shape::of(kString))}))};
    if (r.describing()) return out;
    TRY(rpc::readable(chatgpt::ConnectRequest::read(out.params)));
    return out;
  }
};

struct DisconnectParams {
  int64_t provider_id = 0;
  static rpc::Answer<DisconnectParams> read(rpc::Reader& r) {
    auto id = r.integer("providerId");
    if (!id) return std::unexpected(rpc::Error::invalid_params(providers::texts::kBadId));
    return DisconnectParams{*id};
  }
};

rpc::Answer<Json> run_models(std::optional<Path> database, int64_t id) {
  return catalog::models_request(database, id, catalog::http_fetcher());
}

rpc::Answer<Json> run_auto_mark(std::optional<Path> database, int64_t id) {
  return catalog::auto_mark_request(database, id, providers::public_catalog::Sources{});
}

rpc::Answer<Json> run_discover(Json settings) { return catalog::discover_request(settings, catalog::http_fetcher()); }

// Each of these waits on the provider's server for up to its time limit: a server that
// never answers holds a thread of the peer waits, never one the store steps need.
template <typename F, typename... A>
Deferred waiting_on_peer(F fn, A... args) {
  return [fn, args...](async::Runtime& executor, EventSink) { return executor.spawn_peer_wait(fn, args...); };
}

async::Task<rpc::Answer<Json>> connect(async::Runtime& executor, std::optional<Path> database, Json params) {
  // Named first: a temporary in the same full-expression as a co_await is destroyed twice by g++ 12.
  auto open = chatgpt::system_opener();
  chatgpt::Service service;
  co_return co_await chatgpt::connect_request(executor, std::move(database), std::move(params), std::move(open),
                                              std::move(service));
}

async::Task<rpc::Answer<Json>> disconnect(async::Runtime& executor, std::optional<Path> database, int64_t id) {
  chatgpt::Service service;
  co_return co_await chatgpt::disconnect_request(executor, std::move(database), id, std::move(service));
}

Shape provider_view() { return Shape::open_object({required("id", Shape::of(kInteger))}); }

}  // namespace

void bind_provider_methods(Rows& rows) {
  rows.bind<ProviderIdParams, Json>(
          "provider/models",
          [](const Call& c, const ProviderIdParams& p) { return waiting_on_peer(&run_models, c.rt.database(), p.id); })
      .answers(Shape::object({required("models", Shape::array_of(Shape::of(kString))),
                              required("capabilities", Shape::of(kObject)), required("provider", provider_view())}));
  rows.bind<DiscoverParams, Json>(
          "provider/discover",
          [](const Call&, DiscoverParams&& p) { return waiting_on_peer(&run_discover, std::move(p.settings)); })
      .answers(Shape::object(
          {required("models", Shape::array_of(Shape::of(kString))), required("capabilities", Shape::of(kObject))}));
  rows.bind<ProviderIdParams, Json>("provider/autoMark",
                                    [](const Call& c, const ProviderIdParams& p) {
                                      return waiting_on_peer(&run_auto_mark, c.rt.database(), p.id);
                                    })
      .answers(Shape::object({required("provider", provider_view()), required("matched", Shape::any()),
                              required("unmatched", Shape::any()), required("guessed", Shape::any()),
                              required("note", Shape::of(kString))}));
  rows.bind<ConnectParams, Json>("provider/chatgpt/connect",
                                 [](const Call& c, ConnectParams&& p) -> Deferred {
                                   return [database = c.rt.database(), params = std::move(p.params)](
                                              async::Runtime& executor, EventSink) {
                                     return connect(executor, database, params);
                                   };
                                 })
      .answers(provider_view());
  rows.bind<DisconnectParams, Json>("provider/chatgpt/disconnect",
                                    [](const Call& c, const DisconnectParams& p) -> Deferred {
                                      return [database = c.rt.database(), id = p.provider_id](async::Runtime& executor,
                                                                                              EventSink) {
                                        return disconnect(executor, database, id);
                                      };
                                    })
      .answers(Shape::object({required("revoked", Shape::of(kBoolean))}));
}

}  // namespace tovira_app_server::runtime
