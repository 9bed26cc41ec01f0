// The small texts that carry a host reply back into a script: tool replies, load replies,
// and the invocation list of a parallel batch.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/code_mode/request.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode {

// {"ok":true,"value":...} or {"ok":false,"error":...}, compact.
std::string tool_reply(const Reply& result);

// {"Ok":...} or {"Err":...}, compact: how a Load answer reaches the prelude.
std::string load_reply(const Reply& result);

// A JSON array of invocations, each {name, arguments} or [name, arguments], both texts.
tovira::platform::Result<std::vector<Invocation>> parse_invocations(std::string_view text);

}  // namespace tovira_app_server::code_mode
