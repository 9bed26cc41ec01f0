// The model client, as the rest of the agent server uses it.
//
// Owns: resolving and checking a model reference for a request, building the request body
// of each wire protocol, opening the stream (keys, tokens, gcloud and ChatGPT access),
// reading the event stream into deltas and a finished Round, token usage, and the
// user-facing texts of model failures.
//
// Public: this header and the ones it includes. Everything under wire/ (the protocol
// codecs and the event quick look) and the reading, opening and transport pieces are the
// module's own.
#pragma once

#include "agent_server/chat_model/error.hpp"
#include "agent_server/chat_model/message.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/protocol.hpp"
#include "agent_server/chat_model/sink.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/chat_model/usage.hpp"
