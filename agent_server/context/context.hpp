// Context usage records: which route a recorded input-token count belongs to.
#pragma once

#include <cstdint>

#include "platform/json/json.hpp"

namespace tovira_app_server::context {

using Json = tovira::platform::json::Json;

// {providerId, model, baseUrl, apiProtocol, reasoningEffort} of a resolved route.
Json scope(const Json& route);
// The route's protocol, "chat-completions" when it names none.
std::string protocol(const Json& route);
// The last recorded input-token count when it belongs to this model and route, else 0.
uint64_t last_input(const Json& config, const Json& route);

}  // namespace tovira_app_server::context
