// The page's plugin requests. A request about one plugin goes to the owner its uuid names,
// found once: Computer Use, a chat channel, an installed plugin bundle, or else the built-in
// e-mail plugin (whose service refuses a uuid that is not its own). The listing and the
// contributions gather every owner's part: the listing shows the e-mail plugin, the chat
// channels, Computer Use, then the installed plugins.
#include "agent_server/channels/channels.hpp"
#include "agent_server/computer/desktop.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/internal/plugins.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/workspace/workspace.hpp"

namespace tovira_app_server::runtime {

using tovira::platform::Result;

namespace {

namespace json = tovira::platform::json;
namespace installed = desktop_plugins;
using rpc::optional;
using rpc::required;
namespace ptexts = desktop_plugins::texts;

enum class Owner { ComputerUse, Channel, Installed, Mail };

template <typename T>
rpc::Answer<T> refused_as_invalid(Result<T> out) {
  if (!out) return std::unexpected(rpc::Error::invalid_params(std::move(out.error().message)));
  return std::move(*out);
}

// The owners after the chat channels. A channel plugin that does not have what the request
// names (a connection it does not know) leaves the request to them, as it always has: the
// page's stored replies rely on that answer.
rpc::Answer<Owner> owner_after_channel(const Runtime& rt, std::string_view uuid) {
  if (TRY(refused_as_invalid(installed::owns(*rt.database(), uuid)))) return Owner::Installed;
  return Owner::Mail;
}

rpc::Answer<Owner> owner_of(const Runtime& rt, std::string_view uuid) {
  if (const auto& computer = rt.devices().computer())
    if (TRY(refused_as_invalid(computer->owns(uuid)))) return Owner::ComputerUse;
  if (const auto& channels = rt.stores().channels())
    if (TRY(refused_as_invalid(channels->owns(uuid)))) return Owner::Channel;
  return owner_after_channel(rt, uuid);
}

// A change of the installed plugins changes the servers they contribute: it runs under the
// MCP configuration's lock and the pooled connections of the changed rows are retired.
template <typename F>
auto changing_servers(const Runtime& rt, F change) {
  if (const auto& config = shared_state(rt).mcp) return config->change_plugins(change);
  return change();
}

// A request about one plugin: its uuid, and the connection it names (a channel plugin's
// settings belong to one of its connections). The whole params go to the e-mail plugin,
// which reads them itself.
struct PluginParams {
  std::string_view uuid;
  std::string_view connection;
  const Json* params = nullptr;
  static rpc::Answer<PluginParams> read(rpc::Reader& r) {
    PluginParams p;
    p.params = &r.value();
    p.uuid = TRY(r.text("uuid", ptexts::kMissingUuid));
    p.connection = r.text_or_empty("connectionId");
    return p;
  }
};

struct ToggleParams {
  std::string_view uuid;
  bool enabled = false;
  const Json* params = nullptr;
  static rpc::Answer<ToggleParams> read(rpc::Reader& r) {
    ToggleParams p;
    p.params = &r.value();
    p.uuid = TRY(r.text("uuid", ptexts::kMissingUuid));
    p.enabled = TRY(r.flag("enabled", ptexts::kMissingState));
    return p;
  }
};

struct SetConfigParams {
  std::string_view uuid;
  std::string_view connection;
  std::string_view key;
  std::string_view value;
  static rpc::Answer<SetConfigParams> read(rpc::Reader& r) {
    SetConfigParams p;
    p.uuid = TRY(r.text("uuid", ptexts::kMissingUuid));
    p.connection = r.text_or_empty("connectionId");
    p.key = TRY(r.text("key", ptexts::kMissingKey));
    p.value = TRY(r.text("value", ptexts::kMissingValue));
    return p;
  }
};

struct InstallParams {
  std::string_view path;
  static rpc::Answer<InstallParams> read(rpc::Reader& r) {
    return InstallParams{TRY(r.text("path", ptexts::kMissingPath))};
  }
};

struct DeleteParams {
  std::string_view uuid;
  static rpc::Answer<DeleteParams> read(rpc::Reader& r) {
    return DeleteParams{TRY(r.text("uuid", ptexts::kMissingUuid))};
  }
};

// The e-mail plugin's own requests, read by the mail service itself.
struct SaveEmailParams {
  Json params;
  static rpc::Answer<SaveEmailParams> read(rpc::Reader& r) {
    return SaveEmailParams{
        r.whole(Shape::object({required("uuid", Shape::of(kString)), optional("connectionId", Shape::of(kString)),
                               required("changes", Shape::of(kObject))}))};
  }
};

struct EmailTestParams {
  Json params;
  static rpc::Answer<EmailTestParams> read(rpc::Reader& r) {
    return EmailTestParams{r.whole(Shape::object({required("uuid", Shape::of(kString))}))};
  }
};

Json ok() { return Json::object({{"ok", true}}); }

// Appends the plugins of `more` to the listing gathered so far.
void append(Json& listed, Json more) {
  for (Json& p : more["plugins"]) listed["plugins"].push_back(std::move(p));
}

rpc::Answer<Json> plugin_list(const Call& c, const rpc::NoParams&) {
  // A runtime without a plugin store knows none.
  if (!c.rt.database()) return Json::object();
  const Path& database = *c.rt.database();
  Json listed = Json::object({{"plugins", TRY(plugins::mail_listing(database))["plugins"]}});
  if (const auto& channels = c.rt.stores().channels())
    for (Json& view : TRY(refused_as_invalid(channels->views()))) listed["plugins"].push_back(std::move(view));
  if (const auto& computer = c.rt.devices().computer())
    listed["plugins"].push_back(TRY(refused_as_invalid(computer->view())));
  append(listed, TRY(refused_as_invalid(installed::list_view(database))));
  return listed;
}

// What the installed plugins contribute to every turn, and whether Computer Use is on.
rpc::Answer<Json> plugin_contributions(const Call& c, const rpc::NoParams&) {
  const auto& computer = c.rt.devices().computer();
  Json out = Json::object({{"computerUse", computer && computer->enabled()}});
  if (!c.rt.database()) return out;
  Json contributed = TRY(refused_as_invalid(installed::contributions_view(*c.rt.database())));
  for (auto& [key, value] : contributed.items())
    if (key != "computerUse") out[key] = std::move(value);
  return out;
}

rpc::Answer<Json> plugin_toggle(const Call& c, const ToggleParams& p) {
  const Path& database = *c.rt.database();
  Owner owner = TRY(owner_of(c.rt, p.uuid));
  if (owner == Owner::Channel) {
    if (TRY(refused_as_invalid(c.rt.stores().channels()->toggle(p.uuid, p.enabled)))) return ok();
    owner = TRY(owner_after_channel(c.rt, p.uuid));
  }
  switch (owner) {
    case Owner::ComputerUse:
      if (auto done = c.rt.devices().computer()->toggle(p.uuid, p.enabled); !done)
        return std::unexpected(rpc::Error::invalid_params(done.error().message));
      return ok();
    case Owner::Channel: break;
    case Owner::Installed:
      return refused_as_invalid(
          changing_servers(c.rt, [&] { return installed::toggle_view(database, p.uuid, p.enabled); }));
    case Owner::Mail: break;
  }
  return plugins::mail_toggle(database, *p.params);
}

rpc::Answer<Json> plugin_config(const Call& c, const PluginParams& p) {
  const Path& database = *c.rt.database();
  Owner owner = TRY(owner_of(c.rt, p.uuid));
  if (owner == Owner::Channel) {
    if (auto fields = TRY(refused_as_invalid(c.rt.stores().channels()->fields(p.uuid, p.connection))))
      return std::move(*fields);
    owner = TRY(owner_after_channel(c.rt, p.uuid));
  }
  switch (owner) {
    case Owner::ComputerUse: return Json::object({{"fields", Json::array()}});
    case Owner::Channel: break;
    case Owner::Installed: return refused_as_invalid(installed::config_view(database, p.uuid, p.connection));
    case Owner::Mail: break;
  }
  return plugins::mail_config(database, *p.params);
}

// A channel plugin's settings are its connection's; every other plugin's are its own.
rpc::Answer<rpc::EmptyResult> plugin_set_config(const Call& c, const SetConfigParams& p) {
  const Path& database = *c.rt.database();
  if (TRY(owner_of(c.rt, p.uuid)) == Owner::Channel) {
    std::vector<std::pair<std::string, std::string>> entries{{std::string(p.key), std::string(p.value)}};
    if (TRY(refused_as_invalid(c.rt.stores().channels()->set_many(p.uuid, p.connection, entries))))
      return rpc::EmptyResult{};
  }
  TRY(refused_as_invalid(installed::set_config_view(database, p.uuid, p.connection, p.key, p.value)));
  return rpc::EmptyResult{};
}

bool with_store(const Call& c) { return c.rt.database().has_value(); }

Shape plugin_entry() {
  return Shape::open_object({required("uuid", Shape::of(kString)), required("pluginId", Shape::of(kString)),
                             required("source", Shape::of(kString)), required("name", Shape::of(kString | kNull)),
                             required("enabled", Shape::of(kBoolean)),
                             required("missingConfig", Shape::array_of(Shape::of(kString)))});
}

// An installed bundle as its install answers it: its manifest always names it.
Shape installed_entry() {
  return Shape::open_object({required("uuid", Shape::of(kString)), required("pluginId", Shape::of(kString)),
                             required("source", Shape::of(kString)), required("name", Shape::of(kString)),
                             required("enabled", Shape::of(kBoolean)),
                             required("missingConfig", Shape::array_of(Shape::of(kString)))});
}

Shape fields() { return Shape::object({required("fields", Shape::array_of(Shape::of(kObject)))}); }

Shape done() { return Shape::object({required("ok", Shape::of(kBoolean))}); }

}  // namespace

void bind_plugin_methods(Rows& rows) {
  rows.bind<rpc::NoParams, Json>("plugin/list", plugin_list)
      .answers(Shape::object({optional("plugins", Shape::array_of(plugin_entry()))}));
  rows.bind<rpc::NoParams, Json>("plugin/contributions", plugin_contributions)
      .answers(Shape::object({required("computerUse", Shape::of(kBoolean)), optional("mcpServers", Shape::of(kObject)),
                              optional("mcpConflicts", Shape::array_of(Shape::of(kString))),
                              optional("skills", Shape::of(kArray)), optional("email", Shape::of(kBoolean))}));
  rows.bind<ToggleParams, Json>("plugin/toggle", plugin_toggle).needs(with_store).answers(done());
  rows.bind<PluginParams, Json>("plugin/config", plugin_config).needs(with_store).answers(fields());
  rows.bind<SetConfigParams, rpc::EmptyResult>("plugin/setConfig", plugin_set_config).needs(with_store);
  rows.bind<InstallParams, Json>(
          "plugin/install",
          [](const Call& c, const InstallParams& p) {
            return refused_as_invalid(installed::install_view(
                *c.rt.database(), p.path,
                agent_tools::Workspace::protections(c.rt.home(), c.rt.database(), c.rt.config().protected_paths())));
          })
      .needs(with_store)
      .answers(installed_entry());
  rows.bind<DeleteParams, Json>("plugin/delete",
                                [](const Call& c, const DeleteParams& p) {
                                  return refused_as_invalid(changing_servers(
                                      c.rt, [&] { return installed::delete_view(*c.rt.database(), p.uuid); }));
                                })
      .needs(with_store)
      .answers(done());
  rows.bind<SaveEmailParams, Json>(
          "plugin/saveEmail",
          [](const Call& c, const SaveEmailParams& p) { return plugins::mail_save(*c.rt.database(), p.params); })
      .needs(with_store)
      .answers(Shape::object({}));
  rows.bind<EmailTestParams, Json>(
          "plugin/emailTest",
          [](const Call& c, const EmailTestParams& p) { return plugins::mail_test(*c.rt.database(), p.params); })
      .needs(with_store)
      .answers(Shape::open_object({required("ok", Shape::of(kBoolean))}));
}

}  // namespace tovira_app_server::runtime
