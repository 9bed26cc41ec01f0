#include "agent_server/providers/list.hpp"

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/providers/chatgpt.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/routes.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::providers {

using tovira::platform::Result;
namespace {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

std::unexpected<std::string> failure(const char* message) { return std::unexpected(std::string(message)); }

}  // namespace

Json Provider::public_view(const Path& database) const {
  std::optional<std::string> key;
  auto opened = credentials::open_credential(database, api_key);
  if (opened) key = std::move(*opened);
  // A key is stored though it cannot be opened now (a damaged or other master key): the view
  // says it is set, and using it says why it cannot be opened.
  const bool unopened = !opened && !api_key.empty();

  RouteContext routes(*this, key);
  Json model_routes = Json::object();
  for (const auto& entry : models) {
    std::string name = mutations::split_model(entry).name;
    model_routes[name] = routes.route(name);
  }
  Json default_route = routes.route("");
  auto default_protocol = json::get_str(default_route, "apiProtocol");

  bool key_set;
  if (unopened) {
    key_set = true;
  } else if (type == types::kChatgptPlan) {
    auto account = chatgpt::decode_account(database, api_key);
    key_set = account && !account->access_token.empty() && !account->refresh_token.empty();
  } else {
    key_set = key && !text::trim(*key).empty();
  }

  Json view = Json::object();
  view["id"] = id;
  view["name"] = name;
  view["type"] = type;
  view["apiProtocol"] = api_protocol;
  view["baseUrl"] = base_url;
  view["defaultBaseUrl"] = default_endpoint(default_protocol ? *default_protocol : std::string_view());
  view["apiKeySet"] = key_set;
  view["apiKeyOptional"] = is_local(type);
  view["googleCloudAuth"] = vertex::uses_adc(type);
  view["enabled"] = enabled;
  view["models"] = models;
  view["serviceProfile"] = routes.profile();
  view["routingMode"] = manual_routing ? "manual" : "auto";
  view["modelOverrides"] = model_overrides;
  view["capabilityOverrides"] = capability_overrides;
  view["modelRoutes"] = std::move(model_routes);
  return view;
}

Result<std::vector<Json>> list(const std::optional<Path>& database) {
  if (!database) return failure(texts::kNoDatabase);
  std::error_code ec;
  bool present = std::filesystem::exists(*database, ec);
  if (!ec && !present) return std::vector<Json>();
  auto conn = TRY(open(*database));
  auto exists = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='providers')");
  if (!exists) return failure(texts::kReadFailed);
  auto answered = exists->step();
  if (!answered || !*answered) return failure(texts::kReadFailed);
  if (exists->i64(0) == 0) return std::vector<Json>();

  auto st = conn.prepare("SELECT * FROM providers ORDER BY id");
  if (!st) return failure(texts::kReadFailed);
  std::vector<Json> views;
  for (;;) {
    auto row = st->step();
    if (!row) return failure(texts::kReadFailed);
    if (!*row) break;
    auto provider = read_provider(*st);
    if (!provider) return failure(texts::kReadFailed);
    views.push_back(provider->public_view(*database));
  }
  return views;
}

}  // namespace tovira_app_server::providers
