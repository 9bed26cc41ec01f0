// What every host (the stdio loop, the desktop bridge) does with a dispatched frame beyond
// sending its reply: the answers that come later, and the turn a request admitted. Both
// hosts use these; only where the reply goes is theirs.
#pragma once

#include <functional>

#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

// Where a host sends a reply envelope.
using Reply = std::function<void(Json envelope)>;

// Runs a request's later answer on `executor` and replies what it yields. `events` take
// what the job streams meanwhile (a search's partial results).
void serve_later(tovira::platform::async::Runtime& executor, Later job, EventSink events, Reply reply);

// Starts the turn the request admitted, when its reply is a result; an unrun turn is
// given up otherwise. Clears `d.pending` either way.
void start_admitted(tovira::platform::async::Runtime& executor, Dispatch& d, const EventSink& events);

}  // namespace tovira_app_server::runtime
