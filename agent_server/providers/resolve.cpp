#include "agent_server/providers/resolve.hpp"

#include <cstdlib>

#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::providers {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;

std::expected<ResolvedModel, std::string> resolve(const std::optional<std::filesystem::path>& database,
                                                  const Json& reference) {
  int64_t provider_id = 0;
  if (const Json* id = json::get(reference, "providerId"))
    if (auto v = json::as_i64(*id)) provider_id = *v;
  if (provider_id < 1) {
    ResolvedModel inline_model;
    inline_model.spec = reference;
    if (const char* key = std::getenv("TOVIRA_LLM_KEY"); key && tovira::platform::text::valid_utf8(key))
      inline_model.key = key;
    return inline_model;
  }
  if (!database) return std::unexpected(std::string("模型服务配置库未启用"));
  auto conn = sqlite::Connection::open(*database, sqlite::Open::ReadOnly);
  if (!conn) return std::unexpected(std::string("读取模型服务配置失败"));
  auto st = conn->prepare("SELECT id FROM providers WHERE id = ?");
  if (!st || !st->bind(1, provider_id)) return std::unexpected(std::string("读取模型服务配置失败"));
  auto row = st->step();
  if (!row) return std::unexpected(std::string("读取模型服务配置失败"));
  if (!*row) return std::unexpected("模型服务不存在（id=" + std::to_string(provider_id) + "）");
  // Provider rows are resolved by the providers module; until it is attached they cannot be used.
  return std::unexpected(std::string("读取模型服务配置失败"));
}

std::optional<RoleModel> RoleModel::configured(const Json& value) {
  auto id = json::as_i64(json::get(value, "providerId") ? value["providerId"] : Json());
  auto model = json::get_str(value, "model");
  if (!id || *id < 1 || !model) return std::nullopt;
  auto trimmed = tovira::platform::text::trim(*model);
  if (trimmed.empty() || trimmed.size() > 512) return std::nullopt;
  return RoleModel{*id, std::string(trimmed)};
}

}  // namespace tovira_app_server::providers
