// Every code an answer of this system carries, and the only place their numbers are written:
// a layer names the kind of failure, the request layer turns it into the code.
#pragma once

#include <cstdint>

namespace tovira_app_server::rpc {

enum class ErrorCode : int32_t {
  ParseError = -32700,      // the bytes are not JSON
  InvalidRequest = -32600,  // not a request, or its id is not a valid request id
  MethodNotFound = -32601,
  InvalidParams = -32602,  // bad or missing params, or refused in the current state
  Internal = -32603,       // a store or file failure
};
constexpr int32_t code_value(ErrorCode code) { return static_cast<int32_t>(code); }

}  // namespace tovira_app_server::rpc
