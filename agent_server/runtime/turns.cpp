// Turn start and reservation: at most one turn runs per session; later messages wait.
#include "agent_server/mcp/config.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/turn/admission.hpp"
#include "agent_server/turn/run.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;

Dispatch TurnControl::start(const Json& id, turn::StartParams&& params) const {
  const std::string session_id = params.input.session_id;
  // A chat cannot review its session on the desktop, so a chat's message is not held back by
  // a turn of it that was cut short; the desktop still lists that turn as interrupted.
  if (rt_.config().channel_mark() && session_id.starts_with("c_")) params.input.past_interrupted = true;
  std::lock_guard queue_lock(shared_->queue_lock);
  bool busy;
  {
    std::lock_guard lock(shared_->active_turns_lock);
    busy = shared_->active_turns.contains(session_id);
  }
  // The first request leaves once the admission's statements have run and travels while its
  // COMMIT flushes; the reply still follows the commit. A commit that fails drops the turn,
  // and the cancelled token closes the request's connection at once.
  async::CancellationToken cancel;
  auto admitted = turn::admit(rt_.home(), rt_.database(), rt_.turn_services(), std::move(params.input), *params.params,
                              busy, false, turn::sends_ahead(cancel, rt_.stores().mcp_config()));
  if (!admitted) {
    cancel.cancel();
    return queue_result(id, std::unexpected(admitted.error()));
  }
  if (auto* existing = std::get_if<turn::Existing>(&*admitted)) {
    Json result = Json::object({{"turnId", existing->turn_id}});
    if (existing->queued) result["queued"] = true;
    return queue_result(id, std::move(result));
  }
  if (auto* queued = std::get_if<turn::Queued>(&*admitted)) {
    {
      std::lock_guard lock(shared_->active_turns_lock);
      auto it = shared_->active_turns.find(session_id);
      if (it == shared_->active_turns.end()) tovira::platform::fatal("admission holds the active turn");
      // A turn that was already stopped starts nothing more unless a message was steered in.
      if (it->second.stop || it->second.next) it->second.queue.push_back(queued->request_id);
    }
    return queue_result(id, Json::object({{"turnId", queued->turn_id}, {"queued", true}}), std::string(session_id));
  }
  return launch(id, std::move(std::get<turn::Prepared>(*admitted).turn), false, std::move(cancel));
}

// A turn of a session with a goal sends nothing ahead (its first round adds the goal), and
// the runtime attaches no mail or tool servers to a run, so nothing before the first round
// edits the body the request sent ahead carries.
Dispatch TurnControl::launch(const Json& id, turn::Turn turn, bool notify, async::CancellationToken cancel,
                             std::vector<std::string> queue) const {
  reserve(turn, std::move(queue), cancel);
  Dispatch d = queue_result(id, Json::object({{"turnId", turn.turn_id}}),
                            notify ? std::optional<std::string>(turn.session_id) : std::nullopt);
  auto impl = std::make_unique<PendingTurn::Impl>(PendingTurn::Impl{std::nullopt, cancel, rt_, turn.session_id});
  impl->turn = std::move(turn);
  d.pending.emplace(std::move(impl));
  return d;
}

void TurnControl::reserve(const turn::Turn& turn, std::vector<std::string> queue,
                          const async::CancellationToken& cancel) const {
  ActiveTurn entry;
  entry.turn_id = turn.turn_id;
  entry.stop.emplace(cancel);
  entry.queue = std::move(queue);
  entry.running =
      std::make_shared<tovira::platform::sqlite::RunningMark>(session_store::database_path(turn.home), turn.session_id);
  std::lock_guard lock(shared_->active_turns_lock);
  // A replaced entry's sender is dropped, which stops its turn.
  shared_->active_turns.insert_or_assign(turn.session_id, std::move(entry));
  shared_->hub.entered(turn.session_id);
}

bool TurnControl::session_live(std::string_view session_id) const {
  std::lock_guard lock(shared_->active_turns_lock);
  auto it = shared_->active_turns.find(session_id);
  return it != shared_->active_turns.end() && !it->second.retired->load();
}

const collaboration::Hub& TurnControl::agents() const { return shared_->hub; }
const approval::Approvals& TurnControl::approvals() const { return shared_->approvals; }
const question::Registry& TurnControl::questions() const { return shared_->questions; }
const attachments::mobile::Mobile* TurnControl::phone_reads() const {
  return shared_->mobile ? &*shared_->mobile : nullptr;
}

void TurnControl::track(std::string_view session_id, ActiveTurn entry) const {
  std::lock_guard lock(shared_->active_turns_lock);
  shared_->active_turns.insert_or_assign(std::string(session_id), std::move(entry));
}

std::unique_lock<std::mutex> TurnControl::hold_queue() const { return std::unique_lock(shared_->queue_lock); }

PendingTurn::Impl::~Impl() {
  if (!turn) return;
  std::string turn_id = turn->turn_id;
  {
    std::lock_guard queue_lock(shared_state(runtime).queue_lock);
    turn::abandon(std::move(*turn));
    turn.reset();
    std::lock_guard lock(shared_state(runtime).active_turns_lock);
    shared_state(runtime).active_turns.erase(session_id);
  }
  // A scheduled run whose turn never ran is recorded as not started; nobody listens now.
  if (scheduled)
    runtime.turns().complete_schedule(session_id, turn_id, std::string(texts::kNotStarted), [](const auto&) {});
}

}  // namespace tovira_app_server::runtime
