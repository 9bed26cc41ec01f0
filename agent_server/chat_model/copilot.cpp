#include "agent_server/chat_model/copilot.hpp"

#include "agent_server/chat_model/texts.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model::copilot {

Task<std::expected<Round, ModelError>> infer(const Json&, const Json&, TokenUsage&, DeltaCallback) {
  co_return std::unexpected(ModelError::from(texts::kCopilotNotConnected));
}

}  // namespace tovira_app_server::chat_model::copilot
