// The model response reader of one wire protocol, shared by the four model targets: the
// body is read whole and again in pieces, and both readings must agree on the deltas, the
// round and the error, as they do for every chunking of a real stream.
#pragma once

#include <string_view>

#include "agent_server/chat_model/protocol.hpp"

namespace tovira::fuzz {

void read_model_stream(tovira_app_server::chat_model::WireProtocol protocol, std::string_view input);

}  // namespace tovira::fuzz
