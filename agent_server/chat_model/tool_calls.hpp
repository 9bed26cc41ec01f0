// Tool calls in every wire protocol: the one form of a call, the Round a model request
// ends in, the limits every answer's calls meet, the tool wire forms of the two
// OpenAI-style protocols, the replay decision for stored provider output, and the
// chat-completions accumulator that assembles calls from streamed fragments.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_server/chat_model/protocol.hpp"
#include "agent_server/chat_model/sink.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::chat_model::tool_calls {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxCalls = 16;
inline constexpr std::size_t kMaxId = 256;
inline constexpr std::size_t kMaxName = 128;
inline constexpr std::size_t kMaxArguments = 65536;

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text exactly as the model sent it (not parsed)

  // A Responses "function_call" output item: call_id, name and arguments must be strings.
  static tovira::platform::Result<ToolCall> response(const Json& item);
  // {"id", "name", "arguments"}
  Json to_json() const;
  bool operator==(const ToolCall&) const = default;
};

// The stored "ToolCalls" form and back; reading accepts objects (other keys ignored) or
// three-element arrays, and fails with the JSON reader's message.
Json to_json(std::span<const ToolCall> calls);
tovira::platform::Result<std::vector<ToolCall>> read_list(const Json& list);

// The result of one successful model request.
struct Round {
  std::vector<ToolCall> tool_calls;  // in protocol order
  std::vector<Json> output;          // provider output items kept for replay (empty for chat completions)
  bool ended_normally = false;       // the protocol's normal stop
};

// At most 16 calls; id 1..256 bytes, name 1..128 bytes, arguments at most 65536 bytes;
// distinct ids.
tovira::platform::Result<void> validate(std::span<const ToolCall> calls);

// One tool definition ({name, description, parameters}) for chat completions or Responses.
Json definition(WireProtocol protocol, Json definition);

// Appends an earlier answer's assistant item(s) to `items`. For Responses a non-empty
// `replay` is appended verbatim in place of the text and calls.
void append_calls(Json& items, WireProtocol protocol, std::string_view text, std::span<const ToolCall> calls,
                  std::span<const Json> replay);

// The tool-result item of one call.
Json output(WireProtocol protocol, std::string_view call_id, std::string_view output);

// The stored `output` items of a provider state made by the same provider row, protocol,
// base URL and model as `route`; nullptr otherwise. An empty array counts as nothing.
const Json* replayable(const Json* state, const Json& route);

// The tool-call accumulator of one chat-completions stream.
class ChatCalls {
 public:
  // Applies one chunk: tool-call fragments by index, content text to the sink, the finish
  // reason. True when the chunk carried a finish reason.
  tovira::platform::Result<bool> apply(const Json& event, DeltaSink& sink);

  const std::map<uint64_t, ToolCall>& calls() const { return calls_; }
  bool tool_calls_finish() const { return tool_calls_finish_; }
  bool stop_finish() const { return stop_finish_; }

  // The finish step: the assembled calls (ascending index) go into `round`, checked;
  // `ended_normally` from the last finish reason. Calls that came with the finish reason
  // "stop" are accepted when the request offered tools.
  tovira::platform::Result<Round> finish(Round round, const Json& body) &&;

 private:
  std::map<uint64_t, ToolCall> calls_;
  bool tool_calls_finish_ = false;
  bool stop_finish_ = false;
};

// The body offers tools: its "tools" member is present and not null.
bool offers_tools(const Json& body);

}  // namespace tovira_app_server::chat_model::tool_calls

namespace tovira_app_server::chat_model {
using tool_calls::Round;
using tool_calls::ToolCall;
}  // namespace tovira_app_server::chat_model
