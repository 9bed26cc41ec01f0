// The page's requests on the built-in e-mail plugin, answered from the application
// database's plugin settings. Dispatch runs on a blocking thread, so the account test's
// network work (at most its time limit) holds only that thread.
#include "agent_server/mail/desktop.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

std::optional<Dispatch> mail_plugin_request(const Runtime& rt, const Json& id, const rpc::Request& request) {
  if (!rt.database()) return std::nullopt;  // no e-mail plugin: the request tables answer
  mail::desktop::Desktop desktop(*rt.database());
  auto result = request.method == "plugin/emailTest"
                    ? desktop.email_test(request.params)
                    : desktop.request_checked(request.method, request.params, std::nullopt, false);
  Dispatch d;
  d.response =
      result ? reply(id, std::move(*result)) : failure(id, rpc::ErrorCode::InvalidParams, result.error().message);
  return d;
}

std::optional<Dispatch> mail_plugin_list(const Runtime& rt, const Json& id, const rpc::Request& request,
                                         std::optional<Dispatch> others) {
  if (!rt.database()) return others;
  if (others && others->response && !others->response->contains("result")) return others;  // its failure stands
  auto mine =
      mail::desktop::Desktop(*rt.database()).request_checked("plugin/list", request.params, std::nullopt, false);
  if (!mine) {
    Dispatch d;
    d.response = failure(id, rpc::ErrorCode::InvalidParams, mine.error().message);
    return d;
  }
  Json plugins = Json::array();
  if (others && others->response) {
    const Json& listed = (*others->response)["result"];
    if (listed.contains("plugins") && listed["plugins"].is_array()) plugins = listed["plugins"];
  }
  for (auto& entry : (*mine)["plugins"]) plugins.push_back(std::move(entry));
  Dispatch d;
  d.response = reply(id, Json::object({{"plugins", std::move(plugins)}}));
  return d;
}

}  // namespace tovira_app_server::runtime
