#include "agent_server/runtime/serve.hpp"

#include "agent_server/runtime/pending_turn.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;

namespace {

async::Task<void> answer_later(async::Runtime& executor, Later job, EventSink events, Reply reply) {
  // Named first: a temporary in the same full-expression as a co_await is destroyed twice by g++ 12.
  auto answer = job(executor, std::move(events));
  Json envelope = co_await std::move(answer);
  reply(std::move(envelope));
}

}  // namespace

void serve_later(async::Runtime& executor, Later job, EventSink events, Reply reply) {
  executor.spawn(answer_later(executor, std::move(job), std::move(events), std::move(reply)));
}

void start_admitted(async::Runtime& executor, Dispatch& d, const EventSink& events) {
  if (d.pending && d.response && d.response->contains("result"))
    executor.spawn(run_pending_turn(std::move(*d.pending), events));
  d.pending.reset();
}

}  // namespace tovira_app_server::runtime
