// One item of the conversation handed to ChatModel::prepare: a text message (with
// checked images), an assistant answer with tool calls, or a tool result.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "agent_server/chat_model/image.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model {

using Json = tovira::platform::json::Json;

struct TextMessage {
  std::string role;  // "system", "user", "assistant", ...
  std::string text;
  std::vector<image::Image> images;
};

struct CallMessage {
  std::string text;
  std::vector<ToolCall> calls;
  Json provider_state;  // null when none was stored
};

struct ToolOutput {
  std::string call_id;
  std::string output;
  bool is_error = false;
};

struct Message {
  std::variant<TextMessage, CallMessage, ToolOutput> item;

  static Message text(std::string role, std::string text, std::vector<image::Image> images = {}) {
    return Message{TextMessage{std::move(role), std::move(text), std::move(images)}};
  }
  static Message calls(std::string text, std::vector<ToolCall> calls, Json provider_state = nullptr) {
    return Message{CallMessage{std::move(text), std::move(calls), std::move(provider_state)}};
  }
  static Message tool_output(std::string call_id, std::string output, bool is_error = false) {
    return Message{ToolOutput{std::move(call_id), std::move(output), is_error}};
  }
};

}  // namespace tovira_app_server::chat_model
