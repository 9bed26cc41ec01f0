// The four wire protocols a model is reached through, and their names on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovira_app_server::chat_model {

using Json = nlohmann::ordered_json;

enum class WireProtocol : uint8_t { ChatCompletions = 0, Responses = 1, AnthropicMessages = 2, Gemini = 3 };

// "chat-completions", "responses", "anthropic-messages", "gemini"
std::string_view wire_name(WireProtocol protocol);
// The exact wire name; nullopt for any other text.
std::optional<WireProtocol> protocol_named(std::string_view name);
// Where a request body keeps its conversation: "messages", "input" or "contents".
std::string_view list_key(WireProtocol protocol);
// Anthropic Messages and Gemini are built by the native codec.
inline bool is_native(WireProtocol p) { return p == WireProtocol::AnthropicMessages || p == WireProtocol::Gemini; }

}  // namespace tovira_app_server::chat_model
