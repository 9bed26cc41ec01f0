// Streams a scripted model server answers with: chat-completions tool calls, and reasoning
// without end in each protocol's own form.
#pragma once

#include <string>

#include "platform/json/json.hpp"
#include "tests/support/scripted_model_server.hpp"

namespace tovira::testing {

// One tool call, finished with "tool_calls"; with `usage`, a usage event of 5/3/8 follows.
inline std::string tool_stream(const std::string& id, const std::string& name, const std::string& arguments,
                               bool usage = false) {
  namespace json = tovira::platform::json;
  using Json = json::Json;
  Json call = {
      {"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  Json first = {
      {"id", "c1"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", Json::array({call})}}}}})}};
  std::string out = "data: " + json::dump(first) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  if (usage)
    out += R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})"
           "\n\n";
  return out + "data: [DONE]\n\n";
}
// The same with the call named "call_1".
inline std::string tool_stream(const std::string& name, const std::string& arguments) {
  return tool_stream("call_1", name, arguments);
}

// Reasoning that never ends: the opening events of a reply in `protocol`, then `pieces`
// events of `piece` bytes of reasoning each (completions "reasoning_content", Responses
// summary deltas, Anthropic thinking deltas, Gemini thought parts), with no answer and no end.
// A scripted reply then holds the connection open (stall_after = the stream's size).
inline std::string endless_reasoning(WireProtocol protocol, std::size_t pieces, std::size_t piece) {
  namespace json = tovira::platform::json;
  using Json = json::Json;
  std::string text(piece, 'r');
  auto event = [](const Json& data) { return "data: " + json::dump(data) + "\n\n"; };
  std::string out;
  Json each;
  switch (protocol) {
    case WireProtocol::openai_chat:
      each = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"reasoning_content", text}}}}})}};
      break;
    case WireProtocol::openai_responses:
      out += event({{"type", "response.created"}, {"response", {{"id", "resp_1"}, {"status", "in_progress"}}}});
      each = {{"type", "response.reasoning_summary_text.delta"},
              {"output_index", 0},
              {"summary_index", 0},
              {"delta", text}};
      break;
    case WireProtocol::anthropic_messages:
      out += event({{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"role", "assistant"}}}});
      out += event(
          {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
      each = {
          {"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", text}}}};
      break;
    case WireProtocol::gemini:
      each = {{"candidates",
               Json::array({{{"content",
                              {{"role", "model"}, {"parts", Json::array({{{"text", text}, {"thought", true}}})}}}}})}};
      break;
  }
  std::string one = event(each);
  out.reserve(out.size() + pieces * one.size());
  for (std::size_t i = 0; i < pieces; ++i) out += one;
  return out;
}

}  // namespace tovira::testing
