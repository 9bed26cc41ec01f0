// WeChat messages taken in but not answered yet, kept in the application database beside the
// cursor. The cursor moves past a message as soon as its batch is accepted, long before it
// is answered; a worker that stops in order gives such messages back to the relay, but a
// process killed outright cannot. So each accepted message is also written here, in the
// batch's own transaction, and removed once its delivery has ended (or it was given back).
// A worker that starts serves what it finds here first: a restart after a kill loses no
// taken-in message, and the request id of its earlier turn keeps an answered one from being
// answered again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/wechat/transport/message.hpp"

namespace tovira_app_server::channels::wechat::transport {

// Records one accepted message inside the caller's open write transaction.
Msg<void> add_pending(Connection& conn, std::string_view connection_id, std::string_view bot_key,
                      const Message& message);
// The unanswered messages of the connection's account, in the order they were accepted;
// none when there is no database. Rows of another account of the connection, and of
// connections that no longer exist, are dropped.
Msg<std::vector<Message>> load_pending(const Store& store, std::string_view connection_id, std::string_view bot_key);
// Forgets one message once its delivery has ended.
Msg<void> remove_pending(const Store& store, std::string_view connection_id, std::string_view bot_key,
                         std::string_view event_key);
// The same inside the caller's open write transaction.
Msg<void> remove_pending(Connection& conn, std::string_view connection_id, std::string_view bot_key,
                         std::string_view event_key);

// A message as its row keeps it, and back; a row that cannot be read is none.
std::string pending_record(const Message& message);
std::optional<Message> read_pending_record(std::string_view record);

}  // namespace tovira_app_server::channels::wechat::transport
