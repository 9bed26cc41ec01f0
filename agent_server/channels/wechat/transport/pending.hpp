// A WeChat message as the channels' delivery keeps it while its work is not over: the
// sender is the chat, the event key its key, and the record holds what answering needs, the
// relay's context token and the media references still to download.
#pragma once

#include <optional>

#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/wechat/transport/message.hpp"

namespace tovira_app_server::channels::wechat::transport {

delivery::Pending pending_of(const Message& message);
// The message again; none when the record cannot be read.
std::optional<Message> message_of(const delivery::Pending& pending);

}  // namespace tovira_app_server::channels::wechat::transport
