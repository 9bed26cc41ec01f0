// Sending a model request of a turn and reading its event stream into a Round: the
// turn's own route to the model endpoint (API-key credentials, the stream-options retry,
// error classification) and the context summary built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agent_server/chat_model/error.hpp"
#include "agent_server/chat_model/sink.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/chat_model/usage.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model {
class ChatModel;
}

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;
using StreamOutcome = std::expected<chat_model::Round, chat_model::ModelError>;

// Sends `body` (not necessarily the model's prepared body) and reads the answer: text
// pieces to `sink`, usage into `usage`. `model`, `body`, `usage` and the callable behind
// `sink` must outlive the wait.
tovira::platform::async::Task<StreamOutcome> stream_body(chat_model::ChatModel& model, const Json& body,
                                                         chat_model::TokenUsage& usage, chat_model::DeltaCallback sink);

// The model's current request as a summary request (no tools, no images, output cap,
// handoff instruction, the excerpt in place of the conversation when given); accepted only
// from an answer that ended normally, without tool calls, within 65536 bytes and not blank.
tovira::platform::async::Task<std::expected<std::string, chat_model::ModelError>> summarize(
    chat_model::ChatModel& model, std::optional<std::string> excerpt, uint64_t output_cap,
    chat_model::TokenUsage& usage);

}  // namespace tovira_app_server::turn
