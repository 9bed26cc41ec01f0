#include "agent_server/mcp/secrets.hpp"

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/mcp/texts.hpp"

namespace tovira_app_server::mcp {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

constexpr const char* kSecretMaps[] = {"headers", "env"};

const Json* stored_value(const std::vector<Json>& stored, const Json& id, const char* map, const std::string& name) {
  for (const Json& row : stored) {
    if (!row.is_object() || json::get(row, "id") == nullptr || *json::get(row, "id") != id) continue;
    const Json* m = json::get(row, map);
    if (!m || !m->is_object()) return nullptr;
    return json::get(*m, name);
  }
  return nullptr;
}

}  // namespace

Json row_for_page(const Json& row) {
  Json out = row;
  if (!out.is_object()) return out;
  for (const char* map : kSecretMaps) {
    auto it = out.find(map);
    if (it == out.end() || !it->is_object()) continue;
    for (auto v = it->begin(); v != it->end(); ++v)
      if (v.value().is_string() && !v.value().get_ref<const std::string&>().empty()) v.value() = kKeptSecret;
  }
  return out;
}

Result<Json> row_from_page(const Json& row, const std::vector<Json>& stored, const std::filesystem::path& store) {
  Json out = row;
  if (!out.is_object()) return out;
  Json id = out.contains("id") ? out["id"] : Json();
  for (const char* map : kSecretMaps) {
    auto it = out.find(map);
    if (it == out.end() || !it->is_object()) continue;
    for (auto v = it->begin(); v != it->end(); ++v) {
      if (!v.value().is_string()) continue;
      const std::string& value = v.value().get_ref<const std::string&>();
      if (value == kKeptSecret) {
        const Json* kept = stored_value(stored, id, map, v.key());
        if (!kept || !kept->is_string()) return std::unexpected(std::string(texts::kRowInvalid));
        v.value() = *kept;
        continue;
      }
      if (value.empty() || value.starts_with(credentials::kSealedPrefix)) continue;
      std::error_code ec;
      std::filesystem::create_directories(store.parent_path(), ec);
      auto sealed = credentials::seal_credential(store, value, true);
      if (!sealed) return std::unexpected(std::string(texts::kWriteFailed));
      v.value() = *sealed;
    }
  }
  return out;
}

Result<Server> opened(Server server, const std::filesystem::path& store) {
  for (auto* list : {&server.headers, &server.env}) {
    for (auto& [name, value] : *list) {
      if (!value.starts_with(credentials::kSealedPrefix)) continue;
      auto plain = credentials::open_credential(store, value);
      if (!plain) return std::unexpected(std::string(texts::kRowInvalid));
      value = std::move(*plain);
    }
  }
  return server;
}

}  // namespace tovira_app_server::mcp
