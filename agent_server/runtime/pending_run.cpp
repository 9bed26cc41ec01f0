// The task that runs a session's chain of turns: each turn, then its finishing step on the
// blocking pool, which claims the next queued message and reserves it under the queue lock.
#include <cstdio>

#include "agent_server/goal/texts.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/collaborators.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/runtime/idle_memory.hpp"
#include "agent_server/turn/admission.hpp"
#include "agent_server/turn/child.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/media_services.hpp"
#include "agent_server/turn/run.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;
namespace async = tovira::platform::async;

namespace {

using Next = std::optional<std::pair<turn::Turn, async::CancellationToken>>;

Json status_notification(const Runtime& rt) {
  return Json::object(
      {{"jsonrpc", "2.0"}, {"method", "computer/status"}, {"params", rt.desktop_services().computer_status()}});
}

// A claim that fails leaves the message visible as uncertain with its reason, so one bad
// message never stalls the rest of the session's queue.
void mark_unclaimable(const Runtime& rt, const std::string& session_id, const std::string& request_id,
                      const std::string& reason) {
  auto conn = turn::submission_db(rt.home());
  if (!conn) return turn::report_unmarked(session_id, conn.error().message());
  auto marked = conn->execute(
      "UPDATE submissions SET state='uncertain', payload=json_set(payload,'$.lastError',?) "
      "WHERE session_id=? AND request_id=? AND state='queued'",
      reason, session_id, request_id);
  if (!marked) turn::report_unmarked(session_id, marked.error().message);
}

Next finish(Runtime rt, std::string session_id, std::string turn_id, Json outcome, EventSink events) {
  auto& shared = shared_state(rt);
  std::lock_guard queue_lock(shared.queue_lock);
  ActiveTurn entry;
  {
    std::lock_guard lock(shared.active_turns_lock);
    auto it = shared.active_turns.find(session_id);
    // Only a dropped task, whose guard has freed the session already, finds its entry gone
    // (or another turn's): its closing step, still finishing on the pool, has nothing to end.
    if (it == shared.active_turns.end() || it->second.turn_id != turn_id) return std::nullopt;
    entry = std::move(it->second);
    shared.active_turns.erase(it);
  }
  const Json* params = json::get(outcome, "params");
  auto error = params ? json::get_str(*params, "error") : std::nullopt;
  bool failed = error.has_value();
  bool interrupted = error == std::string_view(texts::kInterrupted);
  if (entry.retired->load()) return std::nullopt;

  shared.timeline.publish(outcome, events);
  bool nothing_pending = entry.queue.empty() && !entry.next;

  // The next message: one steered in runs even after an interruption; the queue only after
  // a clean end. A restricted chat-reply runtime never starts queued messages.
  std::vector<std::string> candidates;
  if (!rt.config().channel_mark()) {
    if (entry.next) {
      if (!failed || interrupted) candidates.push_back(*entry.next);
    } else if (!failed) {
      candidates = entry.queue;
    }
  }
  Next next;
  std::vector<std::string> rest = entry.queue;
  for (const auto& request_id : candidates) {
    if (!entry.next) rest.erase(rest.begin());
    // Its first request leaves before the claim's commit, as a started turn's does.
    async::CancellationToken token;
    auto claimed = turn::claim(rt.home(), rt.database(), rt.turn_services(), session_id, request_id,
                               turn::sends_ahead(token, rt.stores().mcp_config()));
    if (claimed) {
      rt.turns().reserve(*claimed, rest, token);
      next.emplace(std::move(*claimed), token);
      break;
    }
    token.cancel();
    mark_unclaimable(rt, session_id, request_id, claimed.error().message());
    if (entry.next) break;
  }
  if (!(!failed && nothing_pending)) rt.turns().emit_queue(session_id, events);
  return next;
}

// A turn a schedule started records its run once it has ended, then tells the page.
void complete_scheduled(const Runtime& rt, const std::string& session_id, const std::string& turn_id,
                        const Json& outcome, const EventSink& events) {
  const Json* params = json::get(outcome, "params");
  auto error = params ? json::get_str(*params, "error") : std::nullopt;
  rt.turns().complete_schedule(session_id, turn_id, error ? std::optional<std::string>(*error) : std::nullopt, events);
}

// What the finishing step left for the task when it ran inside the turn's last job; read by
// the task after that job has handed its result back.
struct Closed {
  bool done = false;
  std::optional<std::string> error;
  Next next;
};

// A turn task that ends before its finishing step (dropped or aborted) still frees its
// session, so no session stays busy for ever; the turn's submission becomes "uncertain".
// This one write runs where the task's frame is destroyed, which may be an io thread: it is
// the last resort of a task that never reached its finishing step, and posting it to a pool
// that may already be shutting down could lose it, leaving the submission "running".
struct EntryGuard {
  Runtime rt;
  std::string session_id;
  std::string turn_id;
  bool armed = true;
  ~EntryGuard() {
    if (!armed) return;
    {
      std::lock_guard queue_lock(shared_state(rt).queue_lock);
      std::lock_guard lock(shared_state(rt).active_turns_lock);
      auto it = shared_state(rt).active_turns.find(session_id);
      if (it != shared_state(rt).active_turns.end() && it->second.turn_id == turn_id)
        shared_state(rt).active_turns.erase(it);
    }
    auto conn = turn::submission_db(rt.home());
    if (!conn) {
      turn::report_unmarked(session_id, conn.error().message());
      return;
    }
    auto marked =
        conn->execute("UPDATE submissions SET state='uncertain' WHERE session_id=? AND turn_id=? AND state='running'",
                      session_id, turn_id);
    if (!marked) turn::report_unmarked(session_id, marked.error().message);
  }
};

// Beside a running turn: each time its goal's time budget runs out, charges the time and,
// when the budget is spent, stops the turn.
async::Task<void> watch_deadline(Runtime rt, std::string session_id, std::string turn_id,
                                 std::shared_ptr<goal::Clock> clock, EventSink events,
                                 std::shared_ptr<std::atomic<bool>> expired) {
  for (;;) {
    co_await clock->wait_for_deadline();
    // The job owns what it touches: an abort of this task does not wait for it.
    auto expire = [rt, session_id, turn_id, clock, events] {
      return rt.turns().expire_goal(session_id, turn_id, *clock, events);
    };
    bool stopped = co_await rt.executor()->spawn_blocking(std::move(expire));
    if (stopped) {
      expired->store(true);
      co_return;
    }
    // A deadline still passed after the expiry ran belongs to a turn that is no longer this one.
    if (clock->due()) co_return;
  }
}

// The error text the turn ended with, read from its closing notification.
std::optional<std::string> closing_error(const Json& outcome) {
  const Json* params = json::get(outcome, "params");
  if (!params) return std::nullopt;
  auto error = json::get_str(*params, "error");
  return error ? std::optional<std::string>(*error) : std::nullopt;
}

// An interruption caused by the goal's spent time budget says so.
void name_expiry(Json& outcome, const std::atomic<bool>& expired) {
  if (!expired.load()) return;
  Json* params = outcome.contains("params") ? &outcome["params"] : nullptr;
  if (params && json::get_str(*params, "error") == std::string_view(texts::kInterrupted))
    (*params)["error"] = texts::kGoalSpent;
}

// A follow-up task that arrived while the sub-agent's turn ran becomes its next turn, with
// all its waiting mail as the input; a full tree leaves it waiting.
Next queued_collaborator_turn(const Runtime& rt, const std::string& session_id) {
  auto& shared = shared_state(rt);
  std::lock_guard lock(shared.collaborator_lock);
  if (!shared.hub.has_followup(session_id) || !shared.hub.check_followup_capacity(session_id)) return std::nullopt;
  auto mail = shared.hub.take_mail(session_id);
  auto prepared = turn::prepare_agent_followup(rt.home(), rt.database(), agent_turn_services(rt, session_id),
                                               session_id, collaboration::Mail::context(mail));
  if (!prepared) {
    // Taken under the lock every post holds, so the mail fits back where it was.
    for (auto& m : mail) tovira::platform::discard(shared.hub.post(session_id, std::move(m)));
    shared.hub.complete(session_id, prepared.error().message(), "");
    return std::nullopt;
  }
  async::CancellationToken token;
  {
    std::lock_guard queue_lock(shared.queue_lock);
    rt.turns().reserve(*prepared, {}, token);
  }
  return Next(std::in_place, std::move(*prepared), token);
}

// What the session's active entry shares with the turn that runs now.
struct EntryFlags {
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<std::atomic<bool>> retired;
  std::shared_ptr<ComputerActivities> activities;
  std::shared_ptr<goal::Clock> clock;
};

EntryFlags entry_flags(const Runtime& rt, const std::string& session_id) {
  std::lock_guard lock(shared_state(rt).active_turns_lock);
  auto it = shared_state(rt).active_turns.find(session_id);
  if (it == shared_state(rt).active_turns.end()) tovira::platform::fatal("active turn");
  return EntryFlags{it->second.stopped, it->second.retired, it->second.activities, it->second.goal};
}

// A sub-agent's answer: the text of its turn's last agent message.
using ChildAnswer = std::shared_ptr<std::pair<std::mutex, std::string>>;

// Where the turn's notifications go: the session's timeline, which tells the page.
turn::EventSink turn_event_sink(const Runtime& rt, const EventSink& events,
                                const std::shared_ptr<std::atomic<bool>>& retired, bool child,
                                const ChildAnswer& answer) {
  return [rt, events, retired, child, answer](Json notification) {
    auto method = json::get_str(notification, "method");
    if (child && method == "item/completed") {
      const Json* params = json::get(notification, "params");
      const Json* item = params ? json::get(*params, "item") : nullptr;
      auto text = item && json::get_str(*item, "kind") == "agentMessage" ? json::get_str(*item, "text") : std::nullopt;
      if (text && !text->empty()) {
        std::lock_guard lock(answer->first);
        answer->second = collaboration::cut_answer(*text);
      }
    }
    if (method == "computer/activityChanged") {
      events(status_notification(rt));
      return;
    }
    // A leaving session's turn winds down without telling the page, except withdrawals.
    shared_state(rt).timeline.publish(std::move(notification), events, retired);
  };
}

// What the turn runs with: the runtime's services, the session's sinks, flags and approvals.
turn::RunContext run_context(const Runtime& rt, turn::Turn& current, const std::string& session_id,
                             const EventSink& events, const EntryFlags& flags, const async::CancellationToken& cancel,
                             turn::EventSink turn_events, async::Runtime* executor) {
  turn::DeltaSink turn_deltas = [rt, events, retired = flags.retired](const timeline::Delta& delta) {
    shared_state(rt).timeline.publish_delta(delta, events, retired);
  };
  turn::RunContext ctx{rt.run_services(), std::move(turn_events),
                       [rt](std::string_view s) { return rt.turns().session_live(s); }, cancel, flags.stopped};
  ctx.deltas = std::move(turn_deltas);
  ctx.executor = executor;
  ctx.mcp = rt.stores().mcp_config();
  ctx.mail = mail_intake(rt);
  ctx.collaborators = collaborators(rt, events);
  // The media services read their role models when the turn needs them.
  ctx.audio =
      turn::transcriber(current.tools, turn::MediaOptions{rt.config().media_ca_file(), rt.config().transcribe_limit()});
  ctx.vision = turn::vision_describer(rt.database(), executor);
  ctx.approval = std::make_shared<approval::TurnApproval>(session_id, current.turn_id, rt.config().turn_approvals(),
                                                          flags.stopped, flags.activities);
  if (current.code_mode) current.code_state = rt.turns().code_state(session_id);
  return ctx;
}

// The finishing step, run right after the final save in the same job of the pool; what it
// leaves is read by the task from `closed`.
std::function<void(Json)> closing_step(std::shared_ptr<Closed> closed, const Runtime& rt, const std::string& session_id,
                                       const std::string& turn_id, const EventSink& events, bool scheduled,
                                       std::shared_ptr<std::atomic<bool>> expired) {
  return [closed, rt, session_id, turn_id, events, scheduled, expired](Json outcome) {
    name_expiry(outcome, *expired);
    closed->error = closing_error(outcome);
    Json kept = scheduled ? outcome : Json();
    closed->next = finish(rt, session_id, turn_id, std::move(outcome), events);
    if (scheduled) complete_scheduled(rt, session_id, turn_id, kept, events);
    closed->done = true;
  };
}

// A sub-agent's ended turn gives the hub its answer; unless a queued message follows, a
// failure drops its waiting follow-ups and a clean end takes the next one.
void complete_child(const Runtime& rt, const std::string& session_id, const EventSink& events,
                    const std::shared_ptr<std::atomic<bool>>& retired, const ChildAnswer& answer,
                    const std::optional<std::string>& error, Next& next) {
  std::string last;
  {
    std::lock_guard lock(answer->first);
    last = answer->second;
  }
  shared_state(rt).hub.complete(session_id, error, last);
  announce_agent(rt, session_id, events, retired);
  if (next) return;
  if (error)
    shared_state(rt).hub.cancel_followups(session_id);
  else
    next = queued_collaborator_turn(rt, session_id);
}

// The turn's time is folded into its goal, and a failed or interrupted turn leaves an
// active goal paused with its reason; the page is told the goal's new state.
async::Task<void> end_goal(Runtime rt, async::Runtime* executor, std::shared_ptr<goal::Clock> clock,
                           std::string session_id, std::optional<std::string> error, EventSink events,
                           std::shared_ptr<std::atomic<bool>> retired) {
  // A clock that timed nothing has nothing to fold in or pause (Clock::end).
  if (!clock->active()) co_return;
  auto end = [clock, home = rt.home(), session_id, error] { return clock->end(home, session_id, error); };
  auto ended = co_await executor->spawn_blocking(std::move(end));
  if (!ended) {
    std::fprintf(stderr, "%s\n",
                 tovira::platform::text::fill(goal::texts::kAccountFailed, ended.error().message()).c_str());
  } else if (*ended) {
    Json params = Json::object();
    params["sessionId"] = session_id;
    params["goal"] = goal::to_json(**ended);
    shared_state(rt).timeline.publish(
        Json::object({{"jsonrpc", "2.0"}, {"method", "session/workUpdated"}, {"params", std::move(params)}}), events,
        retired);
  }
}

}  // namespace

async::Task<void> run_pending_turn(PendingTurn pending, EventSink events) {
  auto& impl = pending.impl();
  if (!impl.turn) tovira::platform::fatal("unstarted turn");
  if (!impl.cancel) tovira::platform::fatal("unstarted turn cancellation");
  turn::Turn current = std::move(*impl.turn);
  impl.turn.reset();
  async::CancellationToken cancel = *impl.cancel;
  impl.cancel.reset();
  Runtime rt = impl.runtime;
  std::string session_id = impl.session_id;
  // Only the first turn of the chain is the scheduled run; queued messages are the user's.
  bool scheduled = impl.scheduled;
  impl.scheduled = false;
  auto* executor = rt.executor();
  if (!executor) tovira::platform::fatal("turn run without an executor");

  std::size_t turns = 0;
  while (true) {
    EntryFlags flags = entry_flags(rt, session_id);
    auto& clock = flags.clock;
    // A sub-agent's answer is the last agent message of its turn.
    bool child = shared_state(rt).hub.is_child(session_id);
    if (child) announce_agent(rt, session_id, events, flags.retired);
    auto answer = std::make_shared<std::pair<std::mutex, std::string>>();
    turn::EventSink turn_events = turn_event_sink(rt, events, flags.retired, child, answer);
    EntryGuard guard{rt, session_id, current.turn_id};
    turn::RunContext ctx =
        run_context(rt, current, session_id, events, flags, cancel, std::move(turn_events), executor);
    auto closed = std::make_shared<Closed>();
    auto expired = std::make_shared<std::atomic<bool>>(false);
    ctx.closed = closing_step(closed, rt, session_id, current.turn_id, events, scheduled, expired);
    std::string turn_id = current.turn_id;
    // The goal is timed from here; what begin finds is not used further. A session whose
    // admission found no goal has none to read: every change since went through this clock.
    // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
    auto begin = [clock, home = rt.home(), session_id] { tovira::platform::discard(clock->begin(home, session_id)); };
    if (current.has_goal || !clock->begin_without_goal()) co_await executor->spawn_blocking(std::move(begin));
    ctx.goal = turn::goal_clock(clock);
    async::TaskHandle watcher = executor->spawn(watch_deadline(rt, session_id, turn_id, clock, events, expired));
    Json outcome = co_await turn::run(std::move(current), std::move(ctx));
    watcher.abort();
    // Plain statements around the co_await: g++ 12 miscompiles one inside a conditional
    // expression.
    Next next;
    std::optional<std::string> error;
    if (closed->done) {
      next = std::move(closed->next);
      error = closed->error;
    } else {
      name_expiry(outcome, *expired);
      error = closing_error(outcome);
      // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
      auto finishing = [scheduled](Runtime rt, std::string session_id, std::string turn_id, Json outcome,
                                   EventSink events) {
        Json kept = scheduled ? outcome : Json();
        Next next = finish(rt, session_id, turn_id, std::move(outcome), events);
        if (scheduled) complete_scheduled(rt, session_id, turn_id, kept, events);
        return next;
      };
      next = co_await executor->spawn_blocking(std::move(finishing), rt, session_id, std::move(turn_id),
                                               std::move(outcome), events);
    }
    scheduled = false;
    guard.armed = false;
    if (child) complete_child(rt, session_id, events, flags.retired, answer, error, next);
    auto ending = end_goal(rt, executor, clock, session_id, error, events, flags.retired);
    co_await std::move(ending);
    ++turns;
    if (!next) {
      give_back_when_idle(rt, turns);
      co_return;
    }
    current = std::move(next->first);
    cancel = next->second;
  }
}

}  // namespace tovira_app_server::runtime
