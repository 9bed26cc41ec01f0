// Admitted Telegram messages that have not been handled yet, kept in the application
// database beside the stored offset. Telegram forgets an update as soon as the poller asks
// for a later offset, and the offset moves past a message when it is admitted, long before
// it is answered; so the message itself is written in the same admission transaction and
// removed only once its delivery has ended. A worker that starts again serves what it finds
// here first: a restart loses no admitted message and answers no handled one again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/channels/telegram/inbound.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::sqlite {
class Connection;
}

namespace tovira_app_server::channels::telegram {

using PendingMessage = std::pair<std::int64_t, Inbound>;  // update id, message

// The table, created when missing (idempotent).
tovira::platform::Result<void> ensure_pending_table(tovira::platform::sqlite::Connection& db);
// Records one admitted message inside the caller's open write transaction.
tovira::platform::Result<void> add_pending(tovira::platform::sqlite::Connection& db, std::string_view connection_id,
                                           std::string_view bot_key, std::int64_t update_id, const Inbound& message);
// The unhandled messages of the connection's bot, in update order; none when the database
// or the table is missing. Rows left by another token of the connection, and rows of
// connections that no longer exist, are dropped.
tovira::platform::Result<std::vector<PendingMessage>> load_pending(const std::filesystem::path& database,
                                                                   std::string_view connection_id,
                                                                   std::string_view bot_key);
// Forgets one message once its delivery has ended, in a transaction of its own.
tovira::platform::Result<void> remove_pending(const std::filesystem::path& database, std::string_view connection_id,
                                              std::string_view bot_key, std::int64_t update_id);

}  // namespace tovira_app_server::channels::telegram
