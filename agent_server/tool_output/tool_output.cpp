#include "agent_server/tool_output/tool_output.hpp"

#include "agent_server/session_store/store.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::tool_output {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

Json definition() {
  Json props = Json::object();
  props["output_id"] = Json::object({{"type", "string"}, {"minLength", 32}, {"maxLength", 32}});
  props["offset"] = Json::object({{"type", "integer"}, {"minimum", 0}});
  props["limit"] = Json::object({{"type", "integer"}, {"minimum", 1}, {"maximum", 4096}});
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"output_id"});
  params["additionalProperties"] = false;
  Json def = Json::object();
  def["name"] = "read_tool_output";
  def["description"] =
      "Read retained output by output_id within this session. Follow nextOffset until hasMore=false. Offsets are "
      "UTF-8 byte offsets. complete=false indicates that only a prefix was retained. This never reruns the original "
      "action.";
  def["parameters"] = std::move(params);
  return def;
}

std::expected<std::pair<std::string, bool>, std::string> retain_in(tovira::platform::sqlite::Connection& conn,
                                                                   const std::string& session_id, std::string_view t,
                                                                   bool complete) {
  if (t.size() > kStoredCap) {
    t = t.substr(0, text::floor_char_boundary(t, kStoredCap));
    complete = false;
  }
  std::string id = tovira::platform::crypto::uuid_v4_simple();
  Json body = Json::object();
  body["text"] = std::string(t);
  body["complete"] = complete;
  auto done = conn.execute("INSERT INTO work_state(session_id,kind,body) VALUES(?,?,?)", session_id,
                           "tool-output:" + id, json::dump(body));
  if (!done) return std::unexpected(done.error().text());
  return std::make_pair(id, complete);
}

std::expected<std::pair<std::string, bool>, std::string> retain(const Path& home, const std::string& session_id,
                                                                std::string_view t, bool complete) {
  auto conn = session_store::open_existing_for_write(home);
  if (!conn) return std::unexpected(conn.error().text());
  if (!*conn) return std::unexpected(std::string(texts::kNoDatabase));
  if (auto on = (*conn)->exec("PRAGMA foreign_keys=ON"); !on) return std::unexpected(on.error().text());
  return retain_in(**conn, session_id, t, complete);
}

std::expected<std::string, std::string> read(const Path& home, const std::string& session_id,
                                             std::string_view arguments) {
  auto bad = [] { return std::unexpected(std::string(texts::kBadPage)); };
  auto args = json::parse_strict(arguments);
  if (!args || !args->is_object()) return bad();
  for (const auto& [key, value] : args->items())
    if (key != "output_id" && key != "offset" && key != "limit") return bad();
  const Json* id_v = json::get(*args, "output_id");
  if (!id_v || !id_v->is_string()) return bad();
  uint64_t offset = 0;
  if (const Json* o = json::get(*args, "offset"); o && !o->is_null()) {
    auto n = json::as_u64(*o);
    if (!n) return bad();
    offset = *n;
  }
  uint64_t limit = kPageLimit;
  if (const Json* l = json::get(*args, "limit"); l && !l->is_null()) {
    auto n = json::as_u64(*l);
    if (!n) return bad();
    limit = *n;
  }
  const std::string& id = id_v->get_ref<const std::string&>();
  if (id.size() != 32 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::unexpected(std::string(texts::kBadId));
  if (limit < 1 || limit > kPageLimit)
    return std::unexpected(std::string(texts::kLimitPrefix) + std::to_string(kPageLimit) + texts::kLimitSuffix);

  auto conn = session_store::open_read(home);
  if (!conn || !*conn) return std::unexpected(std::string(texts::kNotFound));
  // SQLite's own JSON reader takes out just the window of the page, so a page of a large
  // stored text costs no more than the bytes it carries.
  auto st = (*conn)->prepare(
      "SELECT json_valid(body),"
      " CASE WHEN json_valid(body) THEN json_type(body,'$.text') END,"
      " CASE WHEN json_valid(body) THEN json_type(body,'$.complete') END,"
      " CASE WHEN json_valid(body) THEN length(CAST(json_extract(body,'$.text') AS BLOB)) END,"
      " CASE WHEN json_valid(body) THEN CAST(substr(CAST(json_extract(body,'$.text') AS BLOB),?3,?4) AS TEXT) END"
      " FROM work_state WHERE session_id=?1 AND kind=?2");
  if (!st) return std::unexpected(std::string(texts::kNotFound));
  if (!st->bind_all(session_id, "tool-output:" + id, static_cast<int64_t>(offset + 1), static_cast<int64_t>(limit + 1)))
    return std::unexpected(std::string(texts::kNotFound));
  auto row = st->step();
  if (!row || !*row) return std::unexpected(std::string(texts::kNotFound));
  auto valid = st->get_i64(0);
  auto text_type = st->get_opt_text(1);
  auto complete_type = st->get_opt_text(2);
  if (!valid || !*valid || !text_type || *text_type != std::optional<std::string>("text") || !complete_type ||
      !*complete_type || (**complete_type != "true" && **complete_type != "false"))
    return std::unexpected(std::string(texts::kUnreadable));
  bool complete = **complete_type == "true";
  auto total_v = st->get_i64(3);
  auto window_v = st->get_opt_text(4);
  if (!total_v || !window_v) return std::unexpected(std::string(texts::kUnreadable));
  uint64_t total = static_cast<uint64_t>(*total_v);
  std::string window = window_v->value_or("");
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (offset != 0 && (offset > total || (offset < total && !window.empty() && continuation(window[0]))))
    return std::unexpected(std::string(texts::kBadOffset));
  uint64_t end = offset + limit;
  if (end >= total) {
    end = total;
  } else {
    std::size_t local = static_cast<std::size_t>(limit);
    while (local > 0 && local < window.size() && continuation(window[local])) --local;
    end = offset + local;
  }
  if (offset < total && end == offset) return std::unexpected(std::string(texts::kSmallLimit));
  std::string t = window.substr(0, static_cast<std::size_t>(end - offset));
  Json page = Json::object();
  page["text"] = std::move(t);
  page["offset"] = offset;
  page["nextOffset"] = end;
  page["totalBytes"] = total;
  page["hasMore"] = end < total;
  page["complete"] = complete;
  return json::dump(page);
}

}  // namespace tovira_app_server::tool_output
