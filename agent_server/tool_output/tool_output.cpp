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
                                                                   const std::string& session_id,
                                                                   std::string_view t, bool complete) {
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
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::unexpected(std::string(texts::kBadId));
  if (limit < 1 || limit > kPageLimit)
    return std::unexpected(std::string(texts::kLimitPrefix) + std::to_string(kPageLimit) + texts::kLimitSuffix);

  auto conn = session_store::open_read(home);
  if (!conn || !*conn) return std::unexpected(std::string(texts::kNotFound));
  auto st = (*conn)->prepare("SELECT body FROM work_state WHERE session_id=? AND kind=?");
  if (!st) return std::unexpected(std::string(texts::kNotFound));
  if (!st->bind_all(session_id, "tool-output:" + id)) return std::unexpected(std::string(texts::kNotFound));
  auto row = st->step();
  if (!row || !*row) return std::unexpected(std::string(texts::kNotFound));
  auto body_text = st->get_text(0);
  if (!body_text) return std::unexpected(std::string(texts::kNotFound));
  auto body = json::parse_strict(*body_text);
  const Json* stored = body ? json::get(*body, "text") : nullptr;
  const Json* complete = body ? json::get(*body, "complete") : nullptr;
  if (!stored || !stored->is_string() || !complete || !complete->is_boolean())
    return std::unexpected(std::string(texts::kUnreadable));
  const std::string& t = stored->get_ref<const std::string&>();
  uint64_t total = t.size();
  if (offset != 0 &&
      (offset > total || (offset < total && (static_cast<unsigned char>(t[offset]) & 0xC0) == 0x80)))
    return std::unexpected(std::string(texts::kBadOffset));
  uint64_t end = offset + limit;
  if (end >= total)
    end = total;
  else
    end = text::floor_char_boundary(t, end);
  if (offset < total && end == offset) return std::unexpected(std::string(texts::kSmallLimit));
  Json page = Json::object();
  page["text"] = t.substr(offset, end - offset);
  page["offset"] = offset;
  page["nextOffset"] = end;
  page["totalBytes"] = total;
  page["hasMore"] = end < total;
  page["complete"] = complete->get<bool>();
  return json::dump(page);
}

}  // namespace tovira_app_server::tool_output
