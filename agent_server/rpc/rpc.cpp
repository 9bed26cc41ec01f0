#include "agent_server/rpc/rpc.hpp"

namespace tovira_app_server::rpc {

namespace json = tovira::platform::json;

Json to_json(const RequestId& id) {
  if (const auto* text = std::get_if<std::string>(&id)) return Json(*text);
  return Json(std::get<int64_t>(id));
}

bool valid_request_id(const Json& id) { return id.is_string() || json::as_i64(id).has_value(); }

std::string_view Request::session_id() const { return json::get_str(params, "sessionId").value_or(""); }

namespace {

Frame of_kind(FrameKind kind) {
  Frame f;
  f.kind = kind;
  return f;
}

// Moves out of `value` where it can: the parsed frame is the decoder's own. `repeated_at` is
// where a key was first given twice (see json::parse_noting_repeats).
Frame decode_owned(Json& value, std::size_t repeated_at) {
  Json* id = nullptr;
  Json* method = nullptr;
  Json* params = nullptr;
  bool positional = false;
  // The envelope's own keys decide what the frame is: given twice, they are not to be guessed.
  if (repeated_at == 1) return of_kind(FrameKind::NotRequest);
  const bool repeated_inside = repeated_at > 1;
  if (value.is_object()) {
    if (auto it = value.find("method"); it != value.end()) method = &*it;
    if (auto it = value.find("id"); it != value.end()) id = &*it;
    if (auto it = value.find("params"); it != value.end()) params = &*it;
    if (!method) {
      Frame f = of_kind(FrameKind::Response);
      Response r;
      if (id) r.id = std::move(*id);
      // An answer that repeats a key reads as no answer: the waiting request is not granted.
      if (!repeated_inside) {
        if (auto it = value.find("result"); it != value.end()) r.result = std::move(*it);
        if (auto it = value.find("error"); it != value.end()) r.error = std::move(*it);
      }
      f.response = std::move(r);
      return f;
    }
  } else if (value.is_array() && (value.size() == 2 || value.size() == 3)) {
    id = &value[0];
    method = &value[1];
    if (value.size() == 3) params = &value[2];
    positional = true;
  } else {
    return of_kind(FrameKind::NotRequest);
  }
  if (!method->is_string()) return of_kind(FrameKind::NotRequest);
  if (!id || id->is_null()) return of_kind(FrameKind::Notification);
  if (!valid_request_id(*id)) return of_kind(FrameKind::BadId);
  Frame f = of_kind(FrameKind::Request);
  Request r;
  if (id->is_string())
    r.id = std::move(id->get_ref<std::string&>());
  else
    r.id = *json::as_i64(*id);
  r.method = std::move(method->get_ref<std::string&>());
  if (params) r.params = std::move(*params);
  r.positional = positional;
  r.repeated_keys = repeated_inside;
  f.request = std::move(r);
  return f;
}

}  // namespace

Frame decode(std::string_view bytes) {
  std::size_t repeated_at = 0;
  auto parsed = json::parse_noting_repeats(bytes, repeated_at);
  return parsed ? decode_owned(*parsed, repeated_at) : of_kind(FrameKind::NotJson);
}

Frame request_frame(RequestId id, std::string method, Json params) {
  Frame f = of_kind(FrameKind::Request);
  f.request = Request{std::move(id), std::move(method), std::move(params)};
  return f;
}

Json reply(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

Json failure(const Json& id, int32_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

Json answer_envelope(const Json& id, Answer<Json> answer) {
  if (!answer) return failure_of(id, answer.error());
  return reply(id, std::move(*answer));
}

}  // namespace tovira_app_server::rpc
