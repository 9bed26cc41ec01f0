// The stored conversation as the model client's wire messages.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_server/chat_model/message.hpp"
#include "agent_server/turn_error/error.hpp"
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

// The current message's images as wire_messages reads them (none unless `direct_images`).
std::expected<std::vector<chat_model::image::Image>, TurnError> current_images_read(
    const std::vector<std::string>& current_images, bool direct_images);

// The wire messages of `records` alone, as wire_messages gives them for a history with no
// tool images to replay and no current message among them; nullopt when a record's images
// are read for the model (their files are read anew every turn, so nothing is reused).
std::expected<std::optional<std::vector<chat_model::Message>>, TurnError> record_messages(std::span<const Json> records,
                                                                                          bool direct_images);

// Whether any of `records` offers a tool image wire_messages might replay (for a model that
// reads images). When none of a history does, nothing is replayed anywhere in it.
bool offers_tool_images(std::span<const Json> records, bool direct_images);

// A stored `Images` array as image references; every entry must be a string.
std::expected<std::vector<std::string>, TurnError> history_images(const Json& images);

}  // namespace tovira_app_server::turn
