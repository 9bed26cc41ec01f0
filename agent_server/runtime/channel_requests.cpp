// The page's requests on the chat channels: the "channel/…" methods, and the plugin
// methods for the five channel plugins, answered by the channel store. Dispatch runs on a
// blocking thread, so the store's SQLite work holds only that thread.
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/channels/workers/builtin.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;
namespace ch = tovira_app_server::channels;

std::expected<Runtime, std::string> Runtime::with_desktop_channels() && {
  if (!database_) return std::move(*this);
  auto store = std::make_shared<ch::Store>(*database_);
  if (auto migrated = store->migrate_existing(); !migrated) return std::unexpected(migrated.error());
  channels_ = std::move(store);
  // Supervisors given before (tests) are kept; otherwise those of the built transports.
  if (!channel_supervisors_)
    channel_supervisors_ =
        std::make_shared<const std::vector<ChannelSupervisor>>(channels::workers::builtin_supervisors());
  return std::move(*this);
}

namespace {

Dispatch answer(const Json& id, const std::expected<Json, std::string>& result) {
  Dispatch d;
  d.response = result ? reply(id, *result) : failure(id, rpc::ErrorCode::InvalidParams, result.error());
  return d;
}

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

}  // namespace

// A "channel/…" request; none without a channel store (the front refuses the method).
std::optional<Dispatch> channel_request(const Runtime& rt, const Json& id, std::string_view method,
                                        const Json& params) {
  if (!rt.channels() || !ch::is_channel_method(method)) return std::nullopt;
  return answer(id, rt.channels()->request(method, params));
}

// "plugin/config", "plugin/toggle" and "plugin/setConfig" for a channel plugin; none for
// every other plugin, which the other owners then answer.
std::optional<Dispatch> channel_plugin_request(const Runtime& rt, const Json& id, std::string_view method,
                                               const Json& params) {
  const auto& store = rt.channels();
  if (!store) return std::nullopt;
  if (method != "plugin/config" && method != "plugin/toggle" && method != "plugin/setConfig") return std::nullopt;
  auto uuid = json::get_str(params, "uuid");
  if (!uuid) return std::nullopt;
  auto owned = store->owns(*uuid);
  if (!owned) return answer(id, std::unexpected(owned.error()));
  if (!*owned) return std::nullopt;
  std::string connection(json::get_str(params, "connectionId").value_or(""));
  auto result = [&]() -> std::expected<std::optional<Json>, std::string> {
    if (method == "plugin/config") return TRY(store->fields(*uuid, connection));
    if (method == "plugin/toggle") {
      const Json* enabled = json::get(params, "enabled");
      if (!enabled || !enabled->is_boolean()) return fail(ch::texts::kMissingEnabled);
      if (!TRY(store->toggle(*uuid, enabled->get<bool>()))) return std::nullopt;
      return Json::object({{"ok", true}});
    }
    auto key = json::get_str(params, "key");
    if (!key) return fail(ch::texts::kMissingKey);
    auto value = json::get_str(params, "value");
    if (!value) return fail(ch::texts::kMissingValue);
    std::vector<std::pair<std::string, std::string>> entries{{std::string(*key), std::string(*value)}};
    if (!TRY(store->set_many(*uuid, connection, entries))) return std::nullopt;
    return Json::object();
  }();
  if (!result) return answer(id, std::unexpected(result.error()));
  if (!*result) return std::nullopt;
  return answer(id, std::move(**result));
}

// "plugin/list": the five channel plugins' views appended to the listing gathered so far.
std::optional<Dispatch> channel_plugin_list(const Runtime& rt, const Json& id, std::optional<Dispatch> others) {
  if (!rt.channels()) return others;
  if (others && others->response && !others->response->contains("result")) return others;  // its failure stands
  auto views = rt.channels()->views();
  if (!views) return answer(id, std::unexpected(views.error()));
  Json listed = others && others->response ? (*others->response)["result"] : Json::object();
  if (!listed.is_object()) listed = Json::object();
  if (!listed.contains("plugins") || !listed["plugins"].is_array()) listed["plugins"] = Json::array();
  for (Json& v : *views) listed["plugins"].push_back(std::move(v));
  return answer(id, std::move(listed));
}

}  // namespace tovira_app_server::runtime

namespace tovira_app_server::runtime {

namespace {

tovira::platform::async::Task<Json> answer_login(ch::Store store, Json id, std::string method, Json params) {
  // The task is made first: a temporary (the default endpoints) in the same full-expression
  // as a co_await is destroyed twice by g++ 12.
  ch::wechat::Endpoints endpoints;
  auto task = ch::wechat::login(std::move(store), std::move(method), std::move(params), std::move(endpoints));
  auto result = co_await std::move(task);
  if (!result) co_return failure(id, rpc::ErrorCode::Internal, result.error());
  co_return reply(id, std::move(*result));
}

}  // namespace

// "wechat/loginStart" and "wechat/loginPoll": the relay is asked off the server's loop; an
// error text is answered with the internal-error code. None without a channel store.
std::optional<Dispatch> wechat_login_request(const Runtime& rt, const Json& id, std::string_view method,
                                             const Json& params) {
  if (!rt.channels() || !ch::wechat::is_login_method(method)) return std::nullopt;
  auto job = std::make_shared<tovira::platform::async::Task<Json>>(
      answer_login(*rt.channels(), id, std::string(method), params));
  Dispatch d;
  d.later = [job](tovira::platform::async::Runtime&, EventSink) { return std::move(*job); };
  return d;
}

}  // namespace tovira_app_server::runtime
