#include "agent_server/runtime/dispatch.hpp"

#include "agent_server/runtime/pending_turn.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;
using tovira::platform::Result;

PendingTurn::PendingTurn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PendingTurn::PendingTurn(PendingTurn&&) noexcept = default;
PendingTurn& PendingTurn::operator=(PendingTurn&&) noexcept = default;
PendingTurn::~PendingTurn() = default;

namespace {

tovira::platform::async::Task<Json> enveloped(Json id, Deferred job, tovira::platform::async::Runtime& executor,
                                              EventSink events) {
  // Named first: a temporary in the same full-expression as a co_await is destroyed twice by g++ 12.
  auto task = job(executor, std::move(events));
  rpc::Answer<Json> answer = co_await std::move(task);
  co_return rpc::answer_envelope(id, std::move(answer));
}

}  // namespace

Dispatch Dispatch::of_deferred(const Json& id, Deferred job) {
  Dispatch d;
  d.later = [id, job = std::move(job)](tovira::platform::async::Runtime& executor, EventSink events) {
    return enveloped(id, job, executor, std::move(events));
  };
  return d;
}

Dispatch queue_result(const Json& id, std::expected<Json, turn::TurnError> result, std::optional<std::string> session) {
  Dispatch d;
  if (result) {
    d.response = rpc::reply(id, std::move(*result));
    d.queue = std::move(session);
  } else {
    d.response = rpc::failure_of(id, result.error());
  }
  return d;
}

Result<Json> local_result(const Dispatch& dispatch) {
  if (!dispatch.response) return std::unexpected(std::string(texts::kNoResponse));
  const Json& response = *dispatch.response;
  if (const Json* error = json::get(response, "error"))
    if (auto message = json::get_str(*error, "message")) return std::unexpected(std::string(*message));
  if (const Json* result = json::get(response, "result")) return *result;
  return std::unexpected(std::string(texts::kNoResult));
}

}  // namespace tovira_app_server::runtime
