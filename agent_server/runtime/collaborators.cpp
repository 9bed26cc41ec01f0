// The runtime's sub-agent operations: spawning a child session and starting its first
// turn, messages and follow-up tasks, and stopping an agent with its descendants. All of
// them hold the collaborator lock, then the queue and active-turn locks, then the hub's.
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/collaborators.hpp"

#include "agent_server/collaboration/texts.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/turn/child.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;
namespace ctexts = collaboration::texts;
using tovira::platform::Result;

namespace {

enum class TurnState { Idle, Running, Stopping };

TurnState state_of(SharedState& shared, std::string_view session) {
  std::lock_guard lock(shared.active_turns_lock);
  auto it = shared.active_turns.find(session);
  if (it == shared.active_turns.end()) return TurnState::Idle;
  return it->second.stop && !it->second.stopped->load() ? TurnState::Running : TurnState::Stopping;
}

}  // namespace

approval::Policy raise_floor(const Runtime& rt, std::string_view session, approval::Policy policy) {
  auto& shared = shared_state(rt);
  std::lock_guard lock(shared.agent_floors_lock);
  auto [it, added] = shared.agent_floors.try_emplace(std::string(session), policy);
  if (!added) it->second = turn::stricter(it->second, policy);
  return it->second;
}

turn::TurnServices agent_turn_services(const Runtime& rt, std::string_view session) {
  turn::TurnServices services = rt.turn_services();
  auto& shared = shared_state(rt);
  std::lock_guard lock(shared.agent_floors_lock);
  if (auto it = shared.agent_floors.find(session); it != shared.agent_floors.end()) services.policy_floor = it->second;
  return services;
}

void forget_floors(const Runtime& rt, const std::vector<std::string>& sessions) {
  auto& shared = shared_state(rt);
  std::lock_guard lock(shared.agent_floors_lock);
  for (const auto& s : sessions)
    if (auto it = shared.agent_floors.find(s); it != shared.agent_floors.end()) shared.agent_floors.erase(it);
}

namespace {

class RuntimeCollaborators final : public turn::Collaborators {
 public:
  RuntimeCollaborators(Runtime rt, EventSink events) : rt_(std::move(rt)), events_(std::move(events)) {}

  collaboration::Hub& hub() override { return shared_state(rt_).hub; }

  Result<Json> spawn(std::string_view caller, const collaboration::Spawn& spawn, approval::Policy policy) override {
    auto count = spawn.history_turns();
    if (!count) return std::unexpected(count.error());
    auto& shared = shared_state(rt_);
    std::lock_guard lock(shared.collaborator_lock);
    if (state_of(shared, caller) != TurnState::Running) return std::unexpected(ctexts::kTurnStopped);
    auto node = shared.hub.reserve(caller, spawn.task_name);
    if (!node) return std::unexpected(node.error());
    std::string parent_path = shared.hub.path(caller);
    turn::SpawnRequest request{spawn.task_name, spawn.message, std::nullopt, spawn.reasoning_effort};
    if (spawn.model) request.model = turn::SpawnModel{spawn.model->provider_id, spawn.model->model};
    turn::HistoryChoice history;
    if (!*count)
      history.kind = turn::HistoryChoice::Kind::All;
    else if (**count == 0)
      history.kind = turn::HistoryChoice::Kind::None;
    else
      history = {turn::HistoryChoice::Kind::Last, **count};
    auto prepared = turn::prepare_child(rt_.home(), rt_.database(), under(policy),
                                        turn::ChildReservation{node->session, std::string(caller), node->path},
                                        parent_path, request, history);
    if (!prepared) {
      shared.hub.retire({node->session});
      return std::unexpected(prepared.error().message());
    }
    raise_floor(rt_, node->session, policy);
    launch_collaborator(rt_, std::move(*prepared), events_);
    return Json::object({{"task_name", node->path}, {"nickname", spawn.task_name}, {"sessionId", node->session}});
  }

  Result<Json> message(std::string_view caller, std::string_view target, std::string_view message, bool followup,
                       approval::Policy policy) override {
    if (tovira::platform::text::trim(message).empty() || message.size() > collaboration::kMaxMailBytes)
      return std::unexpected(ctexts::kBadMessage);
    auto& shared = shared_state(rt_);
    std::lock_guard lock(shared.collaborator_lock);
    auto node = shared.hub.target(caller, target);
    if (!node) return std::unexpected(node.error());
    if (node->session == caller || (followup && node->parent.empty())) return std::unexpected(ctexts::kBadReceiver);
    if (state_of(shared, caller) != TurnState::Running) return std::unexpected(ctexts::kTurnStopped);
    TurnState receiver = state_of(shared, node->session);
    collaboration::Mail mail{shared.hub.path(caller), std::string(message), followup};
    Json delivered = Json::object({{"target", node->path}, {"delivered", true}});
    if (!followup || receiver == TurnState::Running) {
      auto posted = shared.hub.post(node->session, std::move(mail));
      if (!posted) return std::unexpected(posted.error());
      // The follow-up turn this mail starts later runs under the sender's policy too.
      if (followup) raise_floor(rt_, node->session, policy);
      return delivered;
    }
    if (receiver == TurnState::Stopping) return std::unexpected(ctexts::kStopping);
    if (auto room = shared.hub.check_followup_capacity(node->session); !room) return std::unexpected(room.error());
    policy = raise_floor(rt_, node->session, policy);
    auto prepared = turn::prepare_agent_followup(rt_.home(), rt_.database(), under(policy), node->session,
                                                 collaboration::Mail::context({mail}));
    if (!prepared) return std::unexpected(prepared.error().message());
    launch_collaborator(rt_, std::move(*prepared), events_);
    return delivered;
  }

  Result<Json> interrupt(std::string_view caller, std::string_view target) override {
    auto& shared = shared_state(rt_);
    std::lock_guard lock(shared.collaborator_lock);
    auto node = shared.hub.target(caller, target);
    if (!node) return std::unexpected(node.error());
    if (node->parent.empty()) return std::unexpected(ctexts::kRootNotStoppable);
    stop_agents(rt_, node->session, true);
    return collaboration::Hub::previous_status(*node);
  }

  Result<Json> models() override { return providers::collaborator_models(rt_.database()); }

 private:
  // The turn services of a sub-agent turn started by a caller under `policy`: the child's
  // whole turn, its tool list included, is prepared under the stricter of the two.
  turn::TurnServices under(approval::Policy policy) const {
    turn::TurnServices services = rt_.turn_services();
    services.policy_floor = policy;
    return services;
  }

  Runtime rt_;
  EventSink events_;
};

}  // namespace

void stop_agents(const Runtime& rt, std::string_view session, bool self) {
  auto& shared = shared_state(rt);
  std::vector<std::string> sessions = shared.hub.descendants(session);
  if (self) sessions.emplace_back(session);
  {
    std::lock_guard queue_lock(shared.queue_lock);
    std::lock_guard lock(shared.active_turns_lock);
    for (const auto& s : sessions)
      if (auto it = shared.active_turns.find(s); it != shared.active_turns.end()) it->second.stop_turn();
  }
  for (const auto& s : sessions) shared.hub.cancel_followups(s);
}

void launch_collaborator(const Runtime& rt, turn::Turn turn, EventSink events) {
  async::CancellationToken cancel;
  {
    std::lock_guard queue_lock(shared_state(rt).queue_lock);
    rt.turns().reserve(turn, {}, cancel);
  }
  std::string session = turn.session_id;
  auto impl = std::make_unique<PendingTurn::Impl>(PendingTurn::Impl{std::nullopt, cancel, rt, session});
  impl->turn = std::move(turn);
  rt.executor()->spawn(run_pending_turn(PendingTurn(std::move(impl)), std::move(events)));
}

void announce_agent(const Runtime& rt, std::string_view session, const EventSink& events,
                    const std::shared_ptr<std::atomic<bool>>& retired) {
  auto node = shared_state(rt).hub.node(session);
  if (!node || !events) return;
  Json params = Json::object({{"sessionId", node->session},
                              {"parentId", node->parent},
                              {"agentPath", node->path},
                              {"agentStatus", node->status}});
  shared_state(rt).timeline.publish(
      Json::object({{"jsonrpc", "2.0"}, {"method", "session/agentUpdated"}, {"params", std::move(params)}}), events,
      retired);
}

std::shared_ptr<turn::Collaborators> collaborators(const Runtime& rt, EventSink events) {
  return std::make_shared<RuntimeCollaborators>(rt, std::move(events));
}

turn::MailIntake mail_intake(const Runtime& rt) {
  return [rt](std::string_view session) -> std::optional<std::string> {
    auto mail = shared_state(rt).hub.take_mail(session);
    if (mail.empty()) return std::nullopt;
    return collaboration::Mail::context(mail);
  };
}

}  // namespace tovira_app_server::runtime
