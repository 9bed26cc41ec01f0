// The page's answers to the requests the server put to it: approvals and questions. (The
// listings of what is still waiting, and the page's respond requests, are rows of the
// runtime's method table.)
#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;

namespace {

bool has_prefix(const Json& id, std::string_view prefix, std::size_t min_size) {
  if (!id.is_string()) return false;
  const auto& s = id.get_ref<const std::string&>();
  return s.size() >= min_size && s.starts_with(prefix);
}

Json member(const Json& object, std::string_view key) {
  const Json* v = json::get(object, key);
  return v ? *v : Json();
}

}  // namespace

std::optional<Dispatch> Runtime::host_request_frame(const rpc::Frame& frame) const {
  if (frame.kind != rpc::FrameKind::Response) return std::nullopt;
  const Json& id = frame.response_id;
  // An answer frame is consumed whatever became of it: it never gets a reply.
  if (has_prefix(id, "question_", 9)) {
    std::optional<question::Answer> answer;
    if (frame.response_result) answer = question::Answer::read(*frame.response_result);
    shared_->questions.respond(id.get_ref<const std::string&>(), std::move(answer));
    return Dispatch{};
  }
  if (has_prefix(id, "approval_", 9)) {
    Json result = frame.response_result ? *frame.response_result : Json();
    const Json* approved = json::get(result, "approved");
    bool yes = approved && approved->is_boolean() && approved->get<bool>();
    shared_->approvals.respond(id.get_ref<const std::string&>(), yes, member(result, "scope"));
    return Dispatch{};
  }
  if (shared_->mobile && has_prefix(id, "attachment_", 11)) {
    // The whole frame: the phone's answer is a result text or an error message.
    Json whole = Json::object();
    if (auto parsed = frame.bytes.empty() ? std::nullopt : std::optional(json::parse(frame.bytes));
        parsed && *parsed && (*parsed)->is_object())
      whole = **parsed;
    else if (frame.response_result)
      whole["result"] = *frame.response_result;
    shared_->mobile->respond(id.get_ref<const std::string&>(), whole);
    return Dispatch{};
  }
  return std::nullopt;
}

}  // namespace tovira_app_server::runtime
