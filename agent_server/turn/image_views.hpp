// Images the tools hand to the model: sent with the tool result to a model that takes
// images, described by the vision role model for one that does not.
#pragma once

#include <optional>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/turn/tool_context.hpp"

namespace tovira_app_server::turn {

// `vision`: the role model that describes the image; none sends it with the result.
tovira::platform::async::Task<AdapterResult> show_viewed_image(ToolCallScope& scope, agent_tools::ViewedImage viewed,
                                                               std::optional<providers::RoleModel> vision);

}  // namespace tovira_app_server::turn
