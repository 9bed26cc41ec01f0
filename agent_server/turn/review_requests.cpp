#include "agent_server/turn/review_requests.hpp"

#include <algorithm>

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;

namespace {
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }
}  // namespace

std::optional<std::string> visible_request(const Json& message) {
  if (json::get_str(message, "Role") != "user") return std::nullopt;
  auto id = json::get_str(message, "ID");
  if (!id || id->empty()) return std::nullopt;
  const Json* shown = json::get(message, "Shown");
  if (shown && is_true(json::get(*shown, "Hidden"))) return std::nullopt;
  if (is_true(json::get(message, "AgentAssigned"))) return std::nullopt;
  const Json* text = shown && shown->is_object() ? json::get(*shown, "Text") : json::get(message, "Content");
  if (!text || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

tovira::platform::sqlite::Expected<std::vector<std::string>> capture_command_review_requests(
    tovira::platform::sqlite::Connection& conn, std::string_view session_id, bool has_transcript,
    const std::vector<Json>& history, std::string_view new_text) {
  constexpr int64_t kEarlier = 3;
  std::vector<std::string> texts;
  if (has_transcript) {
    auto st =
        TRY(conn.prepare("SELECT body FROM transcript WHERE session_id = ?1 AND json_valid(body)"
                         " AND json_extract(body,'$.Role') = 'user'"
                         " AND coalesce(json_extract(body,'$.ID'),'') <> ''"
                         " AND coalesce(json_extract(body,'$.Shown.Hidden'),0) = 0"
                         " AND coalesce(json_extract(body,'$.AgentAssigned'),0) = 0"
                         " ORDER BY sequence DESC LIMIT ?2"));
    TRY(st.bind_all(session_id, kEarlier));
    while (TRY(st.step())) {
      auto body = json::parse(st.text(0));
      if (!body) continue;
      if (auto t = visible_request(*body)) texts.push_back(std::move(*t));
    }
  } else {
    for (auto it = history.rbegin(); it != history.rend() && static_cast<int64_t>(texts.size()) < kEarlier; ++it)
      if (auto t = visible_request(*it)) texts.push_back(std::move(*t));
  }
  std::reverse(texts.begin(), texts.end());
  texts.emplace_back(new_text);
  return texts;
}

}  // namespace tovira_app_server::turn
