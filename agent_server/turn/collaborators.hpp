// What a turn's collaboration tools need of the runtime around it: the shared hub of
// sub-agents and the operations that start, message and stop them. A turn without one
// (no runtime) refuses the tools.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent_server/approval/policy.hpp"
#include "agent_server/collaboration/hub.hpp"
#include "agent_server/collaboration/spawn.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

class Collaborators {
 public:
  virtual ~Collaborators() = default;
  virtual collaboration::Hub& hub() = 0;
  // Each answers its result object or a refusal text. `policy` is the caller's effective
  // approval policy: a sub-agent never runs under a weaker one.
  virtual tovira::platform::Result<collaboration::Json> spawn(std::string_view caller,
                                                              const collaboration::Spawn& spawn,
                                                              approval::Policy policy) = 0;
  virtual tovira::platform::Result<collaboration::Json> message(std::string_view caller, std::string_view target,
                                                                std::string_view message, bool followup,
                                                                approval::Policy policy) = 0;
  virtual tovira::platform::Result<collaboration::Json> interrupt(std::string_view caller, std::string_view target) = 0;
  virtual tovira::platform::Result<collaboration::Json> models() = 0;
};

// The stricter of two policies: bypass, then auto, on-write, always, never.
approval::Policy stricter(approval::Policy a, approval::Policy b);

}  // namespace tovira_app_server::turn
