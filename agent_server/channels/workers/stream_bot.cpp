#include "agent_server/channels/workers/stream_bot.hpp"

#include "agent_server/channels/texts.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::workers {

namespace plugin_settings = desktop_plugins::settings;
namespace text = tovira::platform::text;
using tovira::platform::Result;

Result<std::optional<StreamCredentials>> load_credentials(const Store& store, Connection& conn,
                                                          std::string_view connection_id, std::string_view channel_id,
                                                          std::string_view id_key, std::string_view secret_key) {
  auto row = TRY(account(conn, connection_id));
  if (!row) return std::nullopt;
  auto plugin = TRY(lookup(&conn, row->plugin_uuid));
  if (!plugin || !plugin->enabled || plugin->bundle->channel() != channel_id) return std::nullopt;
  auto definitions = TRY(plugin_settings::definitions(plugin->bundle->manifest()));
  auto values = plugin_settings::Values::read_scope(conn, plugin->uuid, row->uuid, definitions);
  if (!values) return std::unexpected(std::string(texts::kStoreError));
  auto id = values->value(store.path(), id_key);
  if (!id || text::trim(*id).empty()) return std::nullopt;
  auto secret = values->value(store.path(), secret_key);
  if (!secret || text::trim(*secret).empty()) return std::nullopt;
  return StreamCredentials{plugin->uuid, row->uuid, row->name, std::move(*id), std::move(*secret)};
}

}  // namespace tovira_app_server::channels::workers
