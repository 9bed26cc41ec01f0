// A turn admitted but not yet running, and the task that runs a session's chain of turns.
#pragma once

#include <optional>
#include <string>

#include "agent_server/runtime/runtime.hpp"
#include "agent_server/turn/turn.hpp"
#include "platform/async/task.hpp"

namespace tovira_app_server::runtime {

struct PendingTurn::Impl {
  std::optional<turn::Turn> turn;  // taken when the run starts
  std::optional<tovira::platform::async::CancellationToken> cancel;
  Runtime runtime;
  std::string session_id;
  bool scheduled = false;
  bool fresh_session = false;

  // Dropping an unrun turn gives it up and frees the session.
  ~Impl();
};

// Runs the turn, then every message queued behind it in the same session, one after the
// other, until the session has nothing more to run.
tovira::platform::async::Task<void> run_pending_turn(PendingTurn pending, EventSink events);

namespace texts {
inline constexpr const char* kSessionIdRequired = "需要会话 ID";
inline constexpr const char* kInterruptedExecution = "上次执行意外中断，请核对当前结果。";
inline constexpr const char* kWaitForTurn = "请等待当前轮次结束";
inline constexpr const char* kNothingToRecover = "这次执行已无需恢复处理";
inline constexpr const char* kNeedRequestId = "需要待处理消息的请求 ID";
inline constexpr const char* kBadQueueAction = "无效的队列操作";
inline constexpr const char* kNoComputer = "当前桌面不支持电脑操作";
inline constexpr const char* kBadComputerWord = "无效的桌面控制操作";
inline constexpr const char* kInterrupted = "已中断";
inline constexpr const char* kGoalSpent = "目标预算已用尽";
inline constexpr const char* kNotStarted = "任务未启动";
}  // namespace texts

}  // namespace tovira_app_server::runtime
