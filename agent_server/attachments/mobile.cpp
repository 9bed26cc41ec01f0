#include "agent_server/attachments/mobile.hpp"

#include <set>

#include "agent_server/attachments/texts.hpp"
#include "agent_server/host_request/requests_impl.hpp"

namespace tovira_app_server::host_request {
template class Requests<attachments::mobile::Answer>;
}  // namespace tovira_app_server::host_request

namespace tovira_app_server::attachments::mobile {

namespace json = tovira::platform::json;

namespace {

constexpr std::size_t kMaxAnswer = 524'288;
constexpr std::size_t kMaxMessage = 1'024;

bool read_mode(const Json& v, Mode& out) {
  const Json* name = &v;
  if (v.is_object()) {
    if (v.size() != 1) return false;
    name = &v.begin().value();
    if (!name->is_null()) return false;
    std::string key = v.begin().key();
    if (key != "index" && key != "read") return false;
    out = key == "read" ? Mode::Read : Mode::Index;
    return true;
  }
  if (!name->is_string()) return false;
  const auto& s = name->get_ref<const std::string&>();
  if (s != "index" && s != "read") return false;
  out = s == "read" ? Mode::Read : Mode::Index;
  return true;
}

bool read_field(Query& q, std::string_view key, const Json& v) {
  if (key == "mode") return v.is_null() || read_mode(v, q.mode);
  if (key == "offset") {
    if (v.is_null()) return true;
    auto n = json::as_u64(v);
    if (!n) return false;
    q.offset = *n;
    return true;
  }
  if (v.is_null()) return true;
  if (key == "attachmentId" || key == "member") {
    if (!v.is_string()) return false;
    (key == "member" ? q.member : q.attachment_id) = v.get<std::string>();
    return true;
  }
  auto n = json::as_u64(v);
  if (!n) return false;
  (key == "section" ? q.section : q.limit) = *n;
  return true;
}

}  // namespace

std::optional<Query> Query::parse(std::string_view arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed) return std::nullopt;
  static const char* kKeys[] = {"attachmentId", "member", "mode", "section", "offset", "limit"};
  Query q;
  if (parsed->is_array()) {
    if (parsed->size() > 6) return std::nullopt;
    for (std::size_t i = 0; i < parsed->size(); ++i)
      if (!read_field(q, kKeys[i], (*parsed)[i])) return std::nullopt;
    return q;
  }
  if (!parsed->is_object()) return std::nullopt;
  for (auto& [key, value] : parsed->items()) {
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (known && !read_field(q, key, value)) return std::nullopt;
  }
  return q;
}

bool Query::valid() const {
  if (section && *section == 0) return false;
  if (offset > 4'294'967'295ULL) return false;
  if (limit && (*limit == 0 || *limit > 32'768)) return false;
  if (attachment_id && (attachment_id->empty() || attachment_id->size() > 128)) return false;
  if (member && member->size() > 4'096) return false;
  return true;
}

Json Query::to_json() const {
  Json out = Json::object();
  if (attachment_id) out["attachmentId"] = *attachment_id;
  if (member) out["member"] = *member;
  out["mode"] = mode == Mode::Read ? "read" : "index";
  if (section) out["section"] = *section;
  out["offset"] = offset;
  if (limit) out["limit"] = *limit;
  return out;
}

tovira::platform::async::Task<Outcome> Mobile::read(std::string arguments, std::string session_id, std::string turn_id,
                                                    tovira::platform::async::CancellationToken cancel,
                                                    host_request::Events events, std::chrono::seconds deadline) const {
  auto query = Query::parse(arguments);
  if (!query || !query->valid()) co_return Failure{texts::kBadPhoneQuery};
  Json params = query->to_json();
  params["sessionId"] = session_id;
  params["turnId"] = turn_id;
  auto answer = co_await requests_.ask("attachment", "attachment/request", std::move(params), deadline,
                                       std::move(cancel), std::move(events));
  if (answer) {
    if (answer->ok) co_return std::move(answer->text);
    co_return Failure{std::move(answer->text)};
  }
  switch (answer.error()) {
    case host_request::WaitError::Cancelled: co_return Interrupted{};
    case host_request::WaitError::TimedOut: co_return Failure{texts::kPhoneTimedOut};
    case host_request::WaitError::Closed: break;
  }
  co_return Failure{texts::kPhoneCannotRead};
}

bool Mobile::respond(std::string_view id, const Json& frame) const {
  Answer answer{false, texts::kPhoneCannotRead};
  const Json* result = json::get(frame, "result");
  const Json* text = result ? json::get(*result, "text") : nullptr;
  const Json* error = json::get(frame, "error");
  const Json* message = error ? json::get(*error, "message") : nullptr;
  if (text && text->is_string()) {
    const auto& t = text->get_ref<const std::string&>();
    answer = t.size() > kMaxAnswer ? Answer{false, texts::kPhoneAnswerTooLong} : Answer{true, t};
  } else if (message && message->is_string() && message->get_ref<const std::string&>().size() <= kMaxMessage) {
    answer = Answer{false, message->get<std::string>()};
  }
  return requests_.respond(id, std::move(answer));
}

}  // namespace tovira_app_server::attachments::mobile
