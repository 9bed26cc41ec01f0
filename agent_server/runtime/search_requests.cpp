// The page's search engine requests and the answers to search configuration cards, served
// off the request tables: the store on the blocking pool, the engine test and the card's
// connection test on the asynchronous runtime.
#include <exception>
#include <functional>

#include "agent_server/app_config/search_card.hpp"
#include "agent_server/app_server/server.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;

namespace {

Json result_of(Json id, Json result) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  response["result"] = std::move(result);
  return response;
}

async::Task<Json> store_answer(async::Runtime* pool, Path database, Json id, std::string method, Json params) {
  std::function<search::Msg<Json>()> job = [database, method, params] {
    return search::store_request(database, method, params);
  };
  std::optional<search::Msg<Json>> answer;
  try {
    if (pool)
      answer = co_await pool->spawn_blocking(std::move(job));
    else
      answer = job();
  } catch (const std::exception&) {
    answer.reset();
  }
  if (!answer) co_return app_server::error(id, -32603, search::texts::kStoreTaskFailed);
  if (!*answer) co_return app_server::error(id, -32602, answer->error());
  co_return result_of(std::move(id), std::move(**answer));
}

async::Task<Json> test_answer(async::Runtime* pool, Path database, Json id, Json params) {
  auto answer = co_await search::test(pool, std::move(database), std::move(params));
  if (!answer) co_return app_server::error(id, -32603, answer.error());
  co_return result_of(std::move(id), std::move(*answer));
}

async::Task<Json> card_answer(std::shared_ptr<const app_config::Cards> cards, async::Runtime* pool, Json id,
                              Json params) {
  auto answer = co_await app_config::search_card::respond(std::move(cards), pool, std::move(params));
  if (!answer) co_return app_server::error(id, answer.error().code, answer.error().message);
  co_return result_of(std::move(id), Json::object({{"text", *answer}}));
}

async::Task<Json> refused(Json id, int code, std::string message) { co_return app_server::error(id, code, message); }

}  // namespace

std::optional<async::Task<Json>> HostRequests::search_request(const rpc::Frame& frame) const {
  if (frame.kind != rpc::FrameKind::Request || !frame.request) return std::nullopt;
  const rpc::Request& request = *frame.request;
  const std::string method(request.method);
  if (method == "configuration/respond") {
    // Only a pending search card is answered here; every other card keeps its table route.
    if (!rt_.desktop() || !rt_.cards() || !app_config::search_card::owns(*rt_.cards(), request.params))
      return std::nullopt;
    return card_answer(rt_.cards(), rt_.executor(), request.id_json(), request.params);
  }
  bool test = method == "search/test";
  if (!test && !search::is_store_method(method)) return std::nullopt;
  // Without a database there is no engine to test: the probe still checks its params first.
  if (test) return test_answer(rt_.executor(), rt_.database().value_or(Path()), request.id_json(), request.params);
  if (!rt_.database()) return refused(request.id_json(), -32603, search::texts::kNoStore);
  return store_answer(rt_.executor(), *rt_.database(), request.id_json(), method, request.params);
}

}  // namespace tovira_app_server::runtime
