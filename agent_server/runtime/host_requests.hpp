// Host requests: the frame entry points every host calls and the request entries the
// runtime's method table hands its rows to. A view of a Runtime (Runtime::requests()), valid
// while that runtime lives.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "platform/async/task.hpp"

namespace tovira_app_server::session_search {
struct Accepted;
}

namespace tovira_app_server::runtime {

class Runtime;
struct SharedState;

class HostRequests {
 public:
  explicit HostRequests(const Runtime& rt);

  // Whether the frame is a request this table answers later (Dispatch::later): one that
  // reaches outside services. Hosts serve those at once, off their queues of frames.
  static bool answers_later(const rpc::Frame& frame);
  // Every method name the runtime's table and the server front answer.
  static std::vector<std::string_view> method_names();
  // One frame in, its outcome out. Blocking: runs SQLite and file work on the caller's thread.
  Dispatch dispatch(std::string_view frame) const;
  // The same for a frame the host has decoded already (see rpc::decode).
  Dispatch dispatch(const rpc::Frame& frame) const;
  // The server front alone.
  Dispatch dispatch_base(std::string_view frame) const;
  // One method of the server front, called directly by the table's handlers.
  Dispatch dispatch_front(const Json& id, std::string_view method, const Json& params) const;
  // A request the server sends to itself, with id 1.
  Dispatch dispatch_local_request(std::string_view method, const Json& params) const;
  std::expected<Json, std::string> configuration_plugin(std::string_view method, const Json& params) const;

  // A "session/search" frame taken for the bridge (none: it follows the normal route); the
  // bridge awaits `session_search::answer` of the result on its asynchronous runtime.
  std::optional<session_search::Accepted> session_search_request(std::string_view frame, EventSink events) const;
  // An "mcp/read", "mcp/write" or "mcp/probe" request frame taken off the request tables
  // (none: not one of them). The answer is the whole JSON-RPC response.
  std::optional<tovira::platform::async::Task<Json>> mcp_request(const rpc::Frame& frame) const;
  // A "search/list", "search/create", "search/update", "search/delete" or "search/test"
  // request frame, or a "configuration/respond" for a pending search card, taken off the
  // request tables (none: not one of them). The answer is the whole JSON-RPC response.
  std::optional<tovira::platform::async::Task<Json>> search_request(const rpc::Frame& frame) const;
  // The page's plugin requests that concern the built-in Computer Use plugin; nullopt for
  // the others.
  std::optional<Dispatch> computer_plugin_request(const Json& id, std::string_view method, const Json& params) const;
  // The page's "schedule/..." requests; none for other methods.
  std::optional<Dispatch> schedule_method(std::string_view name, const Json& id, const Json& params) const;
  // "configuration/respond" and "configuration/pending", served on the desktop only.
  std::optional<Dispatch> configuration_method(const Json& id, std::string_view method, const Json& params) const;
  // "skills/list", "skills/toggle" and "skills/remove".
  Dispatch skills_request(const Json& id, std::string_view method, const Json& params) const;
  // The page's "plugin/…" requests over the installed desktop plugins of the database.
  // Starts from `others`, the answer of an owner asked first: a failure or a taken request
  // stands; a listing or the contributions gather it with the installed plugins' part. None
  // when the request is no installed plugin's.
  std::optional<Dispatch> plugins_request(const Json& id, std::string_view method, const Json& params,
                                          std::optional<Dispatch> others = std::nullopt) const;

 private:
  Dispatch dispatch_frame(const rpc::Frame& frame) const;
  Dispatch front(const rpc::Frame& frame) const;
  // Answers to the requests waiting for the page; none for other frames.
  std::optional<Dispatch> host_request_frame(const rpc::Frame& frame) const;

  const Runtime& rt_;
  SharedState* shared_;
};

}  // namespace tovira_app_server::runtime
