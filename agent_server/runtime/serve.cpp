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

void run_job(const std::function<void()>* job) { (*job)(); }

}  // namespace

void serve_later(async::Runtime& executor, Later job, EventSink events, Reply reply) {
  executor.spawn(answer_later(executor, std::move(job), std::move(events), std::move(reply)));
}

void start_admitted(async::Runtime& executor, Dispatch& d, const EventSink& events) {
  if (d.pending && d.response && d.response->contains("result"))
    executor.spawn(run_pending_turn(std::move(*d.pending), events));
  d.pending.reset();
}

void serve_frame(async::Runtime& executor, const Runtime& runtime, const rpc::Frame& frame, const HostSide& host) {
  Dispatch d = runtime.requests().dispatch(frame);
  if (host.dispatched) host.dispatched(d);
  if (d.queue) runtime.turns().notify_queue(*d.queue, host.events);
  if (d.later) {
    serve_later(executor, std::move(*d.later), host.events, host.reply);
    return;
  }
  if (d.printed && host.printed) {
    host.printed(std::move(*d.printed));
    start_admitted(executor, d, host.events);
    return;
  }
  if (!d.response) {
    d.pending.reset();  // dropping an unrun turn gives it up
    if (host.unanswered) host.unanswered();
    return;
  }
  // The reply first: the turn's own notifications follow it.
  Json response = *d.response;
  host.reply(std::move(response));
  start_admitted(executor, d, host.events);
}

// A barrier runs as a lane of its own, which no request names.
constexpr const char* kBarrierLane =
    "\x01"
    "barrier";

void Lanes::push(std::string lane, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!held_.empty() || barrier_running_) {
      held_.push_back(Held{false, std::move(lane), std::move(job)});
      return;
    }
    auto [it, idle] = lanes_.try_emplace(lane);
    if (!idle) {
      it->second.push_back(std::move(job));
      return;
    }
  }
  start(std::move(lane), std::move(job));
}

void Lanes::push_barrier(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!lanes_.empty() || barrier_running_ || !held_.empty()) {
      held_.push_back(Held{true, kBarrierLane, std::move(job)});
      return;
    }
    barrier_running_ = true;
    lanes_.try_emplace(kBarrierLane);
  }
  start(kBarrierLane, std::move(job));
}

void Lanes::start(std::string lane, std::function<void()> job) {
  executor_.spawn(run(this, std::move(lane), std::move(job)));
}

void Lanes::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return lanes_.empty() && held_.empty(); });
}

async::Task<void> Lanes::run(Lanes* self, std::string lane, std::function<void()> next) {
  while (next) {
    auto job = std::make_shared<std::function<void()>>(std::move(next));
    // Named first: g++ 12 destroys a temporary of the co_await's full-expression twice, and
    // the closure's second release of `job` would free it under the next frame's feet.
    auto ran = self->executor_.spawn_blocking([job] { run_job(job.get()); });
    co_await std::move(ran);
    next = self->take_next(lane);
  }
}

std::function<void()> Lanes::take_next(const std::string& lane) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(lane);
  if (it->second.empty()) {
    lanes_.erase(it);
    if (lane == kBarrierLane) barrier_running_ = false;
    release_held();
    if (lanes_.empty() && held_.empty()) idle_.notify_all();
    return nullptr;
  }
  auto next = std::move(it->second.front());
  it->second.pop_front();
  return next;
}

void Lanes::release_held() {
  while (!held_.empty() && !barrier_running_) {
    Held& first = held_.front();
    if (first.barrier) {
      if (!lanes_.empty()) return;
      barrier_running_ = true;
      lanes_.try_emplace(kBarrierLane);
      auto job = std::move(first.job);
      held_.pop_front();
      executor_.spawn(run(this, kBarrierLane, std::move(job)));
      return;
    }
    auto [it, idle] = lanes_.try_emplace(first.lane);
    if (idle) {
      executor_.spawn(run(this, first.lane, std::move(first.job)));
    } else {
      it->second.push_back(std::move(first.job));
    }
    held_.pop_front();
  }
}

}  // namespace tovira_app_server::runtime
