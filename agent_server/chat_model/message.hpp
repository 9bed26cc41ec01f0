// One item of the conversation handed to ChatModel::prepare: a text message (with
// checked images), an assistant answer with tool calls, or a tool result.
#pragma once

#include <cstdint>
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

// Conversation items already in one protocol's wire form (chat completions or Responses,
// for one origin), with their compact texts joined by commas and their token estimate: the
// stored part of a long conversation, rendered once and reused by the following turns.
struct EncodedRun {
  Json items = Json::array();
  std::string text;
  uint64_t estimate = 0;
  // The calls whose tool failed: the wire form has no place for that, but the Copilot agent
  // imports a result as failed or succeeded.
  std::vector<std::string> failed_calls;
  // Adds one item with its text and estimate.
  void append(Json item);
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
