// JSON-RPC frames as every host and table meets them: one decode of the envelope (a typed
// id, the method, the params), the reply and error envelopes, and the error codes. Hosts
// (the stdio loop, the desktop bridge) decode a frame once and hand the result on; the
// runtime's table and the server front both read the same decoded value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_server/rpc/codes.hpp"
#include "agent_server/common/store_failure.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::rpc {

using Json = tovira::platform::json::Json;

// The one error a request answers with: its code and its text, carried to the envelope
// unchanged.
struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  static Error invalid_params(std::string_view message) {
    return Error{ErrorCode::InvalidParams, std::string(message)};
  }
  static Error internal(std::string_view message) { return Error{ErrorCode::Internal, std::string(message)}; }
};

// The outcome of a request handler: its result or the error answered. Dropping one unread
// is a compile error, since an ignored failure is a lost answer.
template <typename T>
class [[nodiscard]] Answer : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Answer() = default;
  Answer(const Base& other) : Base(other) {}
  Answer(Base&& other) : Base(std::move(other)) {}
};

// The one place a layer's error becomes a request's: an error that names its code (the
// module errors: `code()` and `message()`) keeps it; a layer error that only has a text
// (SQLite, HTTP, the file system) is an internal failure carrying that text.
template <typename E>
requires requires(const E& e) {
  e.code();
  e.message();
}
Error error_of(const E& e) { return Error{static_cast<ErrorCode>(e.code()), std::string(e.message())}; }
template <typename E>
requires(
    requires(const E& e) { e.text(); } && !requires(const E& e) { e.code(); }) Error error_of(const E& e) {
  return Error::internal(std::string(e.text()));
}

// A store's failure is told as the user reads it: the file that cannot be opened, with what
// stands in the way, or the disk that is full.
inline Error error_of(const tovira::platform::sqlite::Error& e) { return Error::internal(common::store_failure(e)); }

// A request id: a string, or an integer within the signed 64-bit range.
using RequestId = std::variant<std::string, int64_t>;
Json to_json(const RequestId& id);
// A string or an integer that fits a signed 64-bit value.
bool valid_request_id(const Json& id);

enum class FrameKind {
  NotJson,       // answered -32700 with a null id
  NotRequest,    // answered -32600 with a null id
  Notification,  // a request without id (or with id null): no answer at all
  BadId,         // answered -32600 with a null id
  Response,      // no method: the page answering a request of the server's own
  Request,
};

struct Request {
  RequestId id;
  std::string method;
  Json params;                 // null when missing
  bool positional = false;     // given as [id, method, params]
  bool repeated_keys = false;  // the params give a key twice somewhere
  Json id_json() const { return to_json(id); }
  // `params.sessionId` when it is a string, else empty.
  std::string_view session_id() const;
};

// The page's answer to a request of the server's own: the id it names and what it carries.
struct Response {
  Json id;                     // as given; null when missing
  std::optional<Json> result;  // its `result`, when given and readable
  std::optional<Json> error;   // its `error`, when given and readable
};

struct Frame {
  FrameKind kind = FrameKind::NotJson;
  std::optional<Request> request;    // for FrameKind::Request
  std::optional<Response> response;  // for FrameKind::Response
  // Set by a host that writes its replies as text: a handler with a long answer may then give
  // the reply's text itself instead of its value.
  bool printed_replies = false;
};

// Decodes one frame. Nesting deeper than the JSON layer allows is not JSON. A key given twice
// in the envelope itself leaves no request to answer (NotRequest); inside the params it is
// marked for the table to refuse; inside an answer it leaves that answer unreadable.
Frame decode(std::string_view bytes);
// The request frame of a call a host has decoded already (the desktop shell's method and
// params, parsed by the shell, which refuses a key given twice): nothing is parsed again.
Frame request_frame(RequestId id, std::string method, Json params);

// {"jsonrpc":"2.0","id":...,"result":...}
Json reply(const Json& id, Json result);
// {"jsonrpc":"2.0","id":...,"error":{"code":...,"message":...}}
Json failure(const Json& id, int32_t code, std::string_view message);
inline Json failure(const Json& id, ErrorCode code, std::string_view message) {
  return failure(id, code_value(code), message);
}
// The reply of a handler's outcome: its result, or its error.
Json answer_envelope(const Json& id, Answer<Json> answer);

// The one mapping of a layer's error to an answer: each error type offers its code and its
// text (`code()`, `message()`), and the answer carries both unchanged.
template <typename E>
Json failure_of(const Json& id, const E& error) {
  return failure(id, error.code(), error.message());
}
inline Json failure_of(const Json& id, const Error& error) { return failure(id, error.code, error.message); }

}  // namespace tovira_app_server::rpc
