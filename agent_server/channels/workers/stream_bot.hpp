// The bot of a WeCom, Feishu or DingTalk connection, loaded the same way for the three
// kinds: the connection, its enabled built-in plugin of the kind, and the kind's two
// credential settings (an id and a secret), sealed values opened with the key beside the
// database. The kinds differ only in their channel id and the names of the two settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent_server/channels/channels.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::workers {

struct StreamCredentials {
  std::string plugin_uuid;
  std::string connection_id;
  std::string connection_name;
  std::string id;
  std::string secret;
};

// None when the connection is not an enabled connection of the kind with both credentials
// set (a blank one counts as missing); they are kept as stored, not trimmed.
tovira::platform::Result<std::optional<StreamCredentials>> load_credentials(const Store& store, Connection& conn,
                                                                            std::string_view connection_id,
                                                                            std::string_view channel_id,
                                                                            std::string_view id_key,
                                                                            std::string_view secret_key);

// A kind's bot `B` (its plugin, connection id and name, then its id and secret) from the
// connection's stored credentials; none as load_credentials gives none.
template <typename B>
tovira::platform::Result<std::optional<B>> load_bot(const Store& store, Connection& conn,
                                                    std::string_view connection_id, std::string_view channel_id,
                                                    std::string_view id_key, std::string_view secret_key) {
  auto loaded = TRY(load_credentials(store, conn, connection_id, channel_id, id_key, secret_key));
  if (!loaded) return std::nullopt;
  return B{std::move(loaded->plugin_uuid), std::move(loaded->connection_id), std::move(loaded->connection_name),
           std::move(loaded->id), std::move(loaded->secret)};
}

}  // namespace tovira_app_server::channels::workers
