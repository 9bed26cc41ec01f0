// The stored conversation as the model client's wire messages.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/chat_model/message.hpp"
#include "agent_server/turn/error.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;

// The system text first, every stored record the model should see, replayed tool images,
// and the current message last (or where `current_id` stands in the history).
std::expected<std::vector<chat_model::Message>, TurnError> wire_messages(const Json& history,
                                                                         std::string_view system_text,
                                                                         std::string_view current_text,
                                                                         const std::vector<std::string>& current_images,
                                                                         bool direct_images, const Json& profile,
                                                                         const std::optional<std::string>& current_id);

// A stored `Images` array as image references; every entry must be a string.
std::expected<std::vector<std::string>, TurnError> history_images(const Json& images);

}  // namespace tovira_app_server::turn
