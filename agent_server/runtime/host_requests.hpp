// Host requests: the frame entry points every host calls, how a host serves each frame, and
// the request entries the runtime's method table hands its rows to. A view of a Runtime
// (Runtime::requests()), valid while that runtime lives.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/rpc/bind.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "platform/async/task.hpp"

namespace tovira_app_server::runtime {

class Runtime;
struct SharedState;

// Where a host serves a frame: its lane, and for a session lane the session (empty for the
// lane the frames without a session share).
struct Serving {
  rpc::Lane lane = rpc::Lane::Session;
  std::string session;
};

class HostRequests {
 public:
  explicit HostRequests(const Runtime& rt);

  // How a host serves the frame, as its method's row declares it: in its session's lane, at
  // once, or after every frame before it. Both hosts follow it.
  static Serving serving(const rpc::Frame& frame);
  // Whether the frame is a request this table answers later (Dispatch::later): one that
  // reaches outside services. Hosts serve those at once, off their queues of frames.
  static bool answers_later(const rpc::Frame& frame);
  // Every method name the runtime's table and the server front answer.
  static std::vector<std::string_view> method_names();
  // Every method's params and result shapes: {name: {"params", "result"}} (rpc::Shape::to_json).
  static Json method_shapes();
  // One frame the host has decoded (rpc::decode, or rpc::request_frame for a parsed call) in,
  // its outcome out. Blocking: runs SQLite and file work on the caller's thread.
  Dispatch dispatch(const rpc::Frame& frame) const;
  // The frame answered by the server front alone, unchanged.
  Dispatch front(const rpc::Frame& frame) const;
  // One method of the server front, called directly by the table's handlers.
  Dispatch dispatch_front(const Json& id, std::string_view method, const Json& params) const;
  // A request the server sends to itself, with id 1.
  Dispatch dispatch_local_request(std::string_view method, const Json& params) const;

 private:
  Dispatch dispatch_frame(const rpc::Frame& frame) const;
  // Answers to the requests waiting for the page; none for other frames.
  std::optional<Dispatch> host_request_frame(const rpc::Frame& frame) const;

  const Runtime& rt_;
  SharedState* shared_;
};

}  // namespace tovira_app_server::runtime
