/*
 * Prints an "item/delta" notification straight to text and builds the equivalent JSON value only
 * when a consumer asks for it. Both forms must keep the same member order, as their bytes are
 * meant to be equal.
 */
#include "agent_server/timeline/notice.hpp"

namespace tovira_app_server::timeline {

namespace json = tovira::platform::json;

// Closes both params and the frame: ids "s" and "t" give ,"sessionId":"s","turnId":"t"}}. It must
// therefore be the last thing appended.
std::string delta_tail(std::string_view session_id, std::string_view turn_id) {
  std::string tail = R"(,"sessionId":)";
  json::append_quoted(tail, session_id);
  tail.append(R"(,"turnId":)");
  json::append_quoted(tail, turn_id);
  tail.append("}}");
  return tail;
}

void print_delta(std::string& out, std::string_view item_id, std::string_view piece, std::string_view tail) {
  out.clear();
  out.append(R"({"jsonrpc":"2.0","method":"item/delta","params":{"itemId":)");
  json::append_quoted(out, item_id);
  out.append(R"(,"delta":)");
  json::append_quoted(out, piece);
  out.append(tail);
}

void print_delta(std::string& out, std::string_view item_id, std::string_view piece, std::string_view session_id,
                 std::string_view turn_id) {
  print_delta(out, item_id, piece, delta_tail(session_id, turn_id));
}

Json delta_json(const Delta& delta) {
  Json params = Json::object();
  auto& members = params.get_ref<Json::object_t&>();
  members.reserve(4);
  members.emplace_back("itemId", std::string(delta.item_id));
  members.emplace_back("delta", std::string(delta.piece));
  members.emplace_back("sessionId", std::string(delta.session_id));
  members.emplace_back("turnId", std::string(delta.turn_id));
  Json frame = Json::object();
  frame.get_ref<Json::object_t&>().reserve(3);
  frame["jsonrpc"] = "2.0";
  frame["method"] = "item/delta";
  frame["params"] = std::move(params);
  return frame;
}

// A delta's tree is kept in built_, so the reference returned lasts only as long as this Notice.
// The lazy build takes no lock.
const Json& Notice::json() const {
  if (value_) return *value_;
  if (!built_) built_ = delta_json(*delta_);
  return *built_;
}

// Appends without clearing, unlike print_delta.
void Notice::print_to(std::string& out) const {
  if (delta_)
    out.append(delta_->text);
  else
    json::dump_to(out, *value_);
}

}  // namespace tovira_app_server::timeline
