// How every host (the stdio loop, the desktop bridge) serves a frame, in one order: the
// frame waits in the lane its method's row declares (HostRequests::serving), is dispatched
// on the blocking pool, its queue change is announced, then its reply goes out, and only
// then does the turn it admitted start, so a reply always precedes its turn's own
// notifications. An answer that comes later is given once its job is done. Only where the
// reply and the notifications go is the host's.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

// Where a host sends a reply envelope.
using Reply = std::function<void(Json envelope)>;

// What a host gives the serving of one frame.
struct HostSide {
  EventSink events;  // the request's notifications: the queue view, a later answer's progress, the turn's
  Reply reply;       // the reply envelope
  // The reply as text, for a host that takes replies printed (the frame's `printed_replies`);
  // may be empty otherwise.
  std::function<void(std::string)> printed;
  // A request that got no reply at all (none for a notification or the page's answer); may
  // be empty.
  std::function<void()> unanswered;
  // Called with the outcome before anything of it is sent (the desktop keeps its session
  // groups in step, the stdio host notes a shutdown); may be empty.
  std::function<void(Dispatch&)> dispatched;
};

// Dispatches the frame on the calling thread and serves its outcome as above. Blocking.
void serve_frame(tovira::platform::async::Runtime& executor, const Runtime& runtime, const rpc::Frame& frame,
                 const HostSide& host);

// Runs a request's later answer on `executor` and replies what it yields. `events` take
// what the job streams meanwhile (a search's partial results).
void serve_later(tovira::platform::async::Runtime& executor, Later job, EventSink events, Reply reply);

// Starts the turn the request admitted, when its reply is a result; an unrun turn is
// given up otherwise. Clears `d.pending` either way.
void start_admitted(tovira::platform::async::Runtime& executor, Dispatch& d, const EventSink& events);

// Jobs served on the blocking pool, one lane each: a lane runs its jobs one at a time in the
// order they came, while the lanes run beside each other, so a long request of one session
// never holds the frames of another.
class Lanes {
 public:
  explicit Lanes(tovira::platform::async::Runtime& executor) : executor_(executor) {}
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  void push(std::string lane, std::function<void()> job);
  // Runs `job` once every job handed over before it has run, and before any handed over
  // after it (which wait meanwhile, in their order).
  void push_barrier(std::function<void()> job);
  // Waits until every job handed over so far has run.
  void drain();

 private:
  struct Held {
    bool barrier = false;
    std::string lane;
    std::function<void()> job;
  };
  static tovira::platform::async::Task<void> run(Lanes* self, std::string lane, std::function<void()> next);
  std::function<void()> take_next(const std::string& lane);
  // With the lock held: starts what waits behind a barrier once nothing runs.
  void release_held();
  void start(std::string lane, std::function<void()> job);

  tovira::platform::async::Runtime& executor_;
  std::mutex mutex_;
  std::condition_variable idle_;
  // A lane is present while it runs; its queue holds the jobs waiting behind.
  std::map<std::string, std::deque<std::function<void()>>> lanes_;
  // Jobs handed over while a barrier waits or runs, in their order, the barrier first.
  std::deque<Held> held_;
  bool barrier_running_ = false;
};

}  // namespace tovira_app_server::runtime
