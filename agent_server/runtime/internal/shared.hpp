// The state every clone of a Runtime shares, guarded by the locks named beside each part.
// Only the runtime's own sources reach it; other modules go through its services.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent_server/approval/approvals.hpp"
#include "agent_server/attachments/mobile.hpp"
#include "agent_server/code_mode/state.hpp"
#include "agent_server/collaboration/hub.hpp"
#include "agent_server/host_request/calls.hpp"
#include "agent_server/question/question.hpp"
#include "agent_server/runtime/active_turn.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/shell_sessions/shell_sessions.hpp"
#include "agent_server/timeline/timeline.hpp"
#include "agent_server/turn/loop_services.hpp"

namespace tovira_app_server::runtime {

struct SharedState {
  // Serialises spawning, messaging and interrupting sub-agents, the page's goal edits and
  // the expiry of a goal's time budget; taken before queue_lock and active_turns.
  std::mutex collaborator_lock;
  collaboration::Hub hub;  // the sub-agent trees of every conversation, in memory only
  // Per sub-agent session, the policy its later turns may not run weaker than: the strictest
  // of those who started or tasked it. A queued follow-up starts from it. Its own lock, held
  // alone, for a lookup or an update.
  std::mutex agent_floors_lock;
  std::map<std::string, approval::Policy, std::less<>> agent_floors;
  std::mutex queue_lock;  // taken before active_turns, never while holding it
  std::mutex active_turns_lock;
  std::map<std::string, ActiveTurn, std::less<>> active_turns;
  std::atomic<bool> user_input{false};
  std::atomic<bool> live_timeline{false};
  // Every request put to the page that waits for its answer, by id (host_request/calls.hpp).
  std::shared_ptr<host_request::Calls> calls = std::make_shared<host_request::Calls>();
  approval::Approvals approvals;  // approval requests, the desktop policy, write grants
  question::Registry questions;   // "userInput/request" questions waiting for the page
  // Phone-side attachment reads waiting for the page; set only when a phone bridge runs.
  std::optional<attachments::mobile::Mobile> mobile;
  shell_sessions::Pool shells;  // persistent shells of every session
  mutable std::shared_mutex command_sandbox_lock;
  std::optional<bool> command_sandbox;
  mutable std::shared_mutex roles_lock;
  std::optional<Json> desktop_roles;
  mutable std::shared_mutex preferences_lock;
  std::optional<DesktopChatPreferences> chat_preferences;
  timeline::Timeline timeline;  // the live turns, shared by every clone
  tovira::platform::async::Runtime* executor = nullptr;
  std::shared_ptr<mcp::Config> mcp;  // made with the executor
  // What each session's page was last told of its tools.
  std::shared_ptr<turn::ToolsShown> tools_shown = std::make_shared<turn::ToolsShown>();
  std::shared_ptr<mcp::oauth::Manager> mcp_oauth;  // made with the executor, before mcp
  std::shared_ptr<session_search::Searches> searches;
  std::mutex code_states_lock;  // most recently used last
  std::vector<std::pair<std::string, code_mode::State>> code_states;
  // The workers those sessions keep waiting between turns (a few at most); closed when the
  // runtime stops.
  std::shared_ptr<code_mode::process::Shelf> code_shelf;
  std::shared_ptr<CopilotSlot> copilot;  // the one Copilot sign-in in progress, if any
  // Set once while the runtime is built, before any clone is handed out.
  std::shared_ptr<computer::Desktop> computer;
  std::shared_ptr<const browser::BrowserHost> browser;
  // Handing freed memory back after a burst of turns (idle_memory.hpp).
  struct IdleMemory {
    std::mutex lock;
    bool pending = false;   // a hand-back waits for the runtime to go idle
    std::size_t turns = 0;  // ended since the last hand-back
    std::chrono::steady_clock::time_point last{};
  } idle_memory;
};

// The shared state of a runtime, for the runtime's own helpers that are no member of it.
inline SharedState& shared_state(const Runtime& rt) { return *rt.shared_; }

// Lists the approvals and the questions put to the page in its table of waiting requests,
// with the readers of their answers; the phone's attachment reads once the bridge is there
// (host_requests.cpp).
void attach_page_requests(SharedState& shared);
void attach_phone_reads(SharedState& shared);

}  // namespace tovira_app_server::runtime
