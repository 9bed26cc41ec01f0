// The runtime table's rows: what a handler is given, and the bind function each part of the
// runtime gives its own rows with (method_table.cpp gathers them). A row whose service the
// runtime lacks is not offered (`needs`), and the frame goes on to the server front.
#pragma once

#include <string>
#include <string_view>

#include "agent_server/rpc/bind.hpp"
#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

// What a handler of this table is given.
struct Call {
  using Out = Dispatch;
  using Deferred = runtime::Deferred;
  const Runtime& rt;
  const rpc::Frame& frame;
  const Json& id;
  const Json& params;
  bool repeated_keys = false;
  std::string_view session_id;  // `params.sessionId` when it is a string, else empty
  // The frame, unchanged, answered by the server front.
  Dispatch front() const;
};

using Rows = rpc::Rows<Call>;

// A job of the asynchronous runtime the handler has made already, handed out as the answer.
template <typename Task>
Deferred deferred(Task task) {
  auto taken = std::make_shared<Task>(std::move(task));
  return [taken](tovira::platform::async::Runtime&, EventSink) { return std::move(*taken); };
}

// The rows of each part of the runtime.
void bind_session_methods(Rows& rows);        // method_table.cpp: turns, sessions, the queue
void bind_page_answer_methods(Rows& rows);    // host_requests.cpp: approvals and questions
void bind_workspace_methods(Rows& rows);      // workspace_requests.cpp: files, changes, memory
void bind_provider_methods(Rows& rows);       // provider_requests.cpp: model catalogs, ChatGPT
void bind_configuration_methods(Rows& rows);  // configuration.cpp: the configuration cards
void bind_skill_methods(Rows& rows);          // host_requests.cpp: installed skills
void bind_plugin_methods(Rows& rows);         // plugin_requests.cpp: every plugin's requests
void bind_channel_methods(Rows& rows);        // channel_requests.cpp: chat channels, WeChat sign-in
void bind_schedule_methods(Rows& rows);       // schedules.cpp: scheduled tasks
void bind_mcp_methods(Rows& rows);            // mcp_requests.cpp: the MCP server rows
void bind_mcp_oauth_methods(Rows& rows);      // mcp_oauth.cpp: the MCP servers' sign-ins
void bind_search_methods(Rows& rows);         // search_requests.cpp: search engines
void bind_goal_methods(Rows& rows);           // goals.cpp: the page's goal edits

}  // namespace tovira_app_server::runtime
