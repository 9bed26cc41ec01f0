#include "agent_server/chat_model/prepare.hpp"

namespace tovira_app_server::chat_model {

namespace json = tovira::platform::json;

std::expected<void, std::string> check_prepare(const providers::ResolvedModel& model, const Json&, const Json&) {
  auto base = json::get_str(model.spec, "baseUrl");
  if (!base || base->empty()) return std::unexpected(std::string("模型服务地址未配置"));
  return {};
}

}  // namespace tovira_app_server::chat_model
