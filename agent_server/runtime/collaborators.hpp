// The runtime's side of sub-agents: the operations a turn's collaboration tools call, the
// start of a sub-agent turn as a task of its own, and stopping an agent's descendants.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "agent_server/runtime/runtime.hpp"
#include "agent_server/turn/collaborators.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/turn.hpp"

namespace tovira_app_server::runtime {

std::shared_ptr<turn::Collaborators> collaborators(const Runtime& rt, EventSink events);
// Reserves the session for the prepared sub-agent turn and runs it in the background.
void launch_collaborator(const Runtime& rt, turn::Turn turn, EventSink events);
// Stops the running turns of every descendant of `session` (and of `session` when `self`)
// and drops their waiting follow-up tasks; plain messages stay.
void stop_agents(const Runtime& rt, std::string_view session, bool self);
// Tells the page a sub-agent's state as the hub now has it ("session/agentUpdated" with the
// session, its parent, its path and its status); nothing for a session that is no sub-agent,
// nor for a retired one.
void announce_agent(const Runtime& rt, std::string_view session, const EventSink& events,
                    const std::shared_ptr<std::atomic<bool>>& retired = nullptr);
// Raises the policy floor of a sub-agent's later turns to `policy` where that is stricter;
// answers the floor now in force.
approval::Policy raise_floor(const Runtime& rt, std::string_view session, approval::Policy policy);
// The turn services of a sub-agent's turn, with its policy floor.
turn::TurnServices agent_turn_services(const Runtime& rt, std::string_view session);
void forget_floors(const Runtime& rt, const std::vector<std::string>& sessions);
// Each round's waiting mail of a session, rendered for its model.
turn::MailIntake mail_intake(const Runtime& rt);

}  // namespace tovira_app_server::runtime
