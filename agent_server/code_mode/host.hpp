// The cell host: the agent-side end of every host request of one cell. It checks tool calls
// against the cell's catalog and limits, hands them to the waiting turn as events, keeps
// the results of a parallel batch until the script collects them, forwards output and
// media under the media allowances, and serves the session's script store.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <variant>

#include "agent_server/code_mode/catalog.hpp"
#include "agent_server/code_mode/events.hpp"
#include "agent_server/code_mode/request.hpp"
#include "agent_server/code_mode/state.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/task.hpp"

namespace tovira_app_server::code_mode {

inline constexpr uint64_t kHostRequestLimit = 4096;
inline constexpr uint64_t kToolCallLimit = 200;
inline constexpr std::size_t kMediaCountLimit = 16;
inline constexpr std::size_t kMediaBytesLimit = 16777216;
inline constexpr std::size_t kReplySuccessCap = 4194304;
inline constexpr std::size_t kReplyFailureCap = 1048576;

// A tool call after its checks: the raw tool name and the untouched arguments.
struct PreparedCall {
  std::string name;
  std::string arguments;
  bool parallel_read = false;
};
// What preparing one call gives: a call to run, or an answer already settled (the catalog's
// own answer as success, or a refusal as failure).
using Prepared = std::variant<PreparedCall, Reply>;

class Host {
 public:
  Host(Catalog catalog, State state, tovira::platform::async::Sender<Event> events);

  tovira::platform::async::Task<Reply> handle(Request request);
  Prepared prepare(const Invocation& call);

 private:
  tovira::platform::async::Task<Reply> invoke(request::Invoke r);
  tovira::platform::async::Task<Reply> invoke_batch(request::InvokeBatch r);
  tovira::platform::async::Task<Reply> output(request::Output r);
  tovira::platform::async::Task<Reply> emit_media(request::Media r);

  std::deque<Reply> pending_;
  State state_;
  Catalog catalog_;
  tovira::platform::async::Sender<Event> events_;
  std::shared_ptr<tovira::platform::async::Semaphore> media_count_;
  std::shared_ptr<tovira::platform::async::Semaphore> media_bytes_;
  uint64_t tool_calls_ = 0;
  uint64_t requests_ = 0;
};

// Size limits on a reply that comes back from the turn.
Reply bounded_tool_result(Reply result);

}  // namespace tovira_app_server::code_mode
