// The page's search engine requests, answered off the request tables: the store on the
// blocking pool, the engine test on the asynchronous runtime.
#include <exception>
#include <functional>

#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;
using tovira::platform::Result;

namespace {

using rpc::optional;
using rpc::required;

// An engine's settings, read by the store: absent members keep what is stored.
Shape engine_changes() {
  return Shape::object({optional("id", Shape::of(kInteger)), optional("provider", Shape::of(kString)),
                        optional("name", Shape::of(kString)), optional("baseUrl", Shape::of(kString)),
                        optional("apiKey", Shape::of(kString)), optional("enabled", Shape::of(kBoolean))});
}

struct ChangesParams {
  Json changes;
  static rpc::Answer<ChangesParams> read(rpc::Reader& r) { return ChangesParams{r.whole(engine_changes())}; }
};

// The engine to delete: an id that is not an integer names none (0), which the store refuses.
struct DeleteParams {
  int64_t id = 0;
  static rpc::Answer<DeleteParams> read(rpc::Reader& r) { return DeleteParams{r.integer("id").value_or(0)}; }
};

// The test's own params, read by the probe's reader: params it cannot read are the page's to mend.
struct TestParams {
  search::Probe probe;
  static rpc::Answer<TestParams> read(rpc::Reader& r) {
    const Json& params =
        r.whole(Shape::object({required("id", Shape::of(kInteger)), required("query", Shape::of(kString))}));
    if (r.describing()) return TestParams{};
    auto probe = search::Probe::read(params);
    TRY(rpc::readable(probe));
    return TestParams{std::move(*probe)};
  }
};

// A store step on the blocking pool: the store's refusal is the page's to mend, a step that
// could not run at all is the application's failure.
async::Task<rpc::Answer<Json>> on_store(async::Runtime& pool, std::function<Result<Json>()> job) {
  std::optional<Result<Json>> answer;
  try {
    answer = co_await pool.spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    answer.reset();
  }
  if (!answer) co_return std::unexpected(rpc::Error::internal(search::texts::kStoreTaskFailed));
  if (!*answer) co_return std::unexpected(rpc::Error::invalid_params(answer->error().message));
  co_return std::move(**answer);
}

Deferred store_step(std::function<Result<Json>()> job) {
  return [job = std::move(job)](async::Runtime& executor, EventSink) { return on_store(executor, job); };
}

async::Task<rpc::Answer<Json>> test_answer(async::Runtime* pool, Path database, search::Probe probe) {
  auto answer = co_await search::test(pool, std::move(database), std::move(probe));
  if (!answer) co_return std::unexpected(rpc::Error::internal(answer.error().message));
  co_return std::move(*answer);
}

std::optional<rpc::Error> without_store(const Call& c) {
  if (c.rt.database()) return std::nullopt;
  return rpc::Error::internal(search::texts::kNoStore);
}

Shape engine_view() {
  return Shape::object({required("id", Shape::of(kInteger)), required("provider", Shape::of(kString)),
                        required("name", Shape::of(kString)), required("baseUrl", Shape::of(kString)),
                        required("apiKeySet", Shape::of(kBoolean)), required("enabled", Shape::of(kBoolean))});
}

}  // namespace

void bind_search_methods(Rows& rows) {
  rows.bind<rpc::NoParams, Json>("search/list",
                                 [](const Call& c, const rpc::NoParams&) {
                                   return store_step([database = *c.rt.database()] { return search::list(database); });
                                 })
      .refuses(without_store)
      .answers(Shape::object({required("engines", Shape::array_of(engine_view()))}));
  rows.bind<ChangesParams, Json>("search/create",
                                 [](const Call& c, ChangesParams&& p) {
                                   return store_step([database = *c.rt.database(), changes = std::move(p.changes)] {
                                     return search::save(database, changes, false);
                                   });
                                 })
      .refuses(without_store)
      .answers(engine_view());
  rows.bind<ChangesParams, Json>("search/update",
                                 [](const Call& c, ChangesParams&& p) {
                                   return store_step([database = *c.rt.database(), changes = std::move(p.changes)] {
                                     return search::save(database, changes, true);
                                   });
                                 })
      .refuses(without_store)
      .answers(engine_view());
  rows.bind<DeleteParams, rpc::EmptyResult>(
          "search/delete",
          [](const Call& c, const DeleteParams& p) {
            return store_step([database = *c.rt.database(), id = p.id] { return search::remove(database, id); });
          })
      .refuses(without_store);
  // Without a database there is no engine to test: the params are still checked first.
  rows.bind<TestParams, Json>("search/test",
                              [](const Call& c, TestParams&& p) -> Deferred {
                                return [database = c.rt.database().value_or(Path()), probe = std::move(p.probe)](
                                           async::Runtime& executor, EventSink) {
                                  return test_answer(&executor, database, probe);
                                };
                              })
      .answers(Shape::object({required("provider", Shape::of(kString)), required("results", Shape::of(kArray))}));
}

}  // namespace tovira_app_server::runtime
