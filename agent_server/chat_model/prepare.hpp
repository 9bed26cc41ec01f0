// Whether a model request can be built from a resolved model; the request itself is the
// model client's.
#pragma once

#include <expected>
#include <string>

#include "agent_server/providers/resolve.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::chat_model {

using Json = tovira::platform::json::Json;

// Builds a model request from the resolved model with the given messages and tools and
// discards it; the failure text is the client's own.
tovira::platform::Result<void> check_prepare(const providers::ResolvedModel& model, const Json& messages,
                                             const Json& tools);

}  // namespace tovira_app_server::chat_model
