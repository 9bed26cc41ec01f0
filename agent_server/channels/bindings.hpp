// Chat bindings: every chat that wrote to a channel bot is one row of channel_bindings,
// recorded as not allowed until the user approves it with a provider and a model. A route
// is what an approved chat's message is served with; before every later step (attach the
// session, send a piece) it is read afresh, or known to be as last read because nothing was
// committed to the store since, and the step goes on only while it equals the route read
// when the message arrived.
//
// A group chat is answered only for the senders on its allow-list, and never under the
// "bypass" approval policy. The approval policy and the tool restriction are part of the
// route, so changing either mid-delivery stops the delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/channels.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::bindings {

struct Route {
  std::string plugin_uuid;
  std::string connection_id;
  std::string channel_id;
  std::string external_key;
  std::string thread_uuid;  // empty until a message was admitted into a session
  int64_t provider_id = 0;  // always above 0
  std::string model_name;
  std::string title;            // the session title: connection name · chat
  std::string approval_policy;  // "never" or "bypass" ("bypass" never for a group chat)
  // The tools the chat's turns may use; none: no restriction.
  std::optional<std::vector<std::string>> allowed_tools;
  bool group = false;
  std::string sender;  // a group chat's sender the route was read for; empty for a direct chat
  friend bool operator==(const Route&, const Route&) = default;
};

// A route as a delivery last read it (none: the chat was not routable), and the store's
// version taken just before that read: while the store's version is still that one, nothing
// was committed to the store since, and a read now gives this same route.
struct Seen {
  std::optional<Route> route;
  std::string at;  // Store::version(); empty: never taken for the store as it is now
};

// Who wrote the message, as the transport reports it. A direct chat leaves it empty.
struct Sender {
  bool group = false;
  std::string_view id;    // the sender in the group
  std::string_view name;  // shown to the user when approving senders
};

// The route of the chat when it is routable now: allowed, connection of the same plugin
// present, plugin enabled, provider and model set; for a group chat, `sender` on its list.
tovira::platform::Result<std::optional<Route>> read_route(Connection& conn, std::string_view plugin_uuid,
                                                          std::string_view channel_id, std::string_view connection_id,
                                                          std::string_view external_key, std::string_view sender = {});
// The route read again for the chat and sender of `route`.
tovira::platform::Result<std::optional<Route>> reread(Connection& conn, const Route& route);

// Records an inbound message of the chat (a new chat starts not allowed, policy "never"),
// then reads its route. Runs inside the caller's write transaction.
tovira::platform::Result<std::optional<Route>> observe_binding(
    Connection& conn, std::string_view plugin_uuid, std::string_view channel_id, std::string_view connection_id,
    std::string_view external_key, std::string_view display_name, const Sender& sender = {});

// "channel/bindings": {"bindings": [...]}.
tovira::platform::Result<Json> view(const Store& store);
// "channel/authorize" (allow) and "channel/revoke": {}.
tovira::platform::Result<Json> update(const Store& store, const Json& params, bool allow);

}  // namespace tovira_app_server::channels::bindings
