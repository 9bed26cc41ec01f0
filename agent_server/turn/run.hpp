// Running a prepared turn: from "turn/started" through its phases and rounds to the final
// save, returning the closing "turn/completed" notification; and giving up a prepared
// turn that will never run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "agent_server/approval/approvals.hpp"
#include "agent_server/timeline/notice.hpp"
#include "agent_server/turn/collaborators.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/services.hpp"
#include "agent_server/turn/tool_context.hpp"
#include "agent_server/turn/turn.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::turn {

// One JSON-RPC notification, handed over by value so it travels to the page without a copy.
using EventSink = std::function<void(Json)>;
using DeltaSink = std::function<void(const timeline::Delta&)>;

struct RunContext {
  RuntimeServices runtime;                             // the runtime's shared parts
  EventSink events;                                    // every notification the turn emits goes here
  std::function<bool(std::string_view)> session_live;  // session id -> has a live (not retired) active turn
  tovira::platform::async::CancellationToken stop;     // the turn's interrupt signal; every wait polls it first
  std::shared_ptr<std::atomic<bool>> stopped;          // set when the turn was asked to stop
  std::shared_ptr<approval::TurnApproval> approval;    // the turn's view of the runtime's approvals

  // Services attached as their subsystems land; absent ones take their "not attached" path.
  tovira::platform::async::Runtime* executor = nullptr;  // blocking pool for store work; inline when absent
  std::shared_ptr<GoalClock> goal;
  MailIntake mail;
  std::shared_ptr<Collaborators> collaborators;  // the runtime's sub-agent operations
  std::shared_ptr<McpConfig> mcp;
  std::shared_ptr<Transcriber> audio;
  std::shared_ptr<VisionDescriber> vision;
  std::shared_ptr<Approvals> approvals;  // the turn's approval state; the policy alone when absent
  DeltaSink deltas;                      // streamed deltas in their printed form; to `events` when unset
  // When set, a turn whose rounds ran hands its closing notification to this on the thread
  // that ran its final save (the blocking pool), right after the save, and run() returns
  // null; a turn that ends before or without that save still returns its closing. It must
  // own what it touches, as any job of the pool.
  std::function<void(Json)> closed;
};

// Runs the prepared turn to its end; returns its closing "turn/completed" notification
// ({"jsonrpc":"2.0","method":"turn/completed","params":{sessionId, turnId, usage, error?, errorCode?}}).
tovira::platform::async::Task<Json> run(Turn turn, RunContext ctx);
// Right after the turn was admitted: sends its first model request ahead of the run when
// nothing the run does before that request can change it (no audio, image descriptions or
// scripts first, the context far from its window), so it travels while the turn is handed
// to its task. The first round takes it over; `cancel` (the turn's interrupt) or dropping
// the turn aborts it. False when nothing was sent.
// With MCP servers (`mcp`) it is sent only when the mount is done from connections already
// open and current, and then with their tools (Turn::mounted_ahead).
bool send_ahead(Turn& turn, const tovira::platform::async::CancellationToken& cancel, McpConfig* mcp = nullptr);
// The admission's (or claim's) hook that calls send_ahead with `cancel` before its COMMIT.
std::function<void(Turn&)> sends_ahead(const tovira::platform::async::CancellationToken& cancel,
                                       std::shared_ptr<McpConfig> mcp = nullptr);
// Gives up a prepared turn that will not run (blocking): submission "uncertain", no messages, no usage.
void abandon(Turn turn);

}  // namespace tovira_app_server::turn
