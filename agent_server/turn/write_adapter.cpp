#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"

namespace tovira_app_server::turn {

tovira::platform::async::Task<AdapterResult> write_adapter(ToolCallScope&) {
  co_return AdapterResult::failure(texts::kNoWritableWorkspace);
}

}  // namespace tovira_app_server::turn
