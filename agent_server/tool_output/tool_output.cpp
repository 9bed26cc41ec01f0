#include "agent_server/tool_output/tool_output.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "agent_server/session_store/store.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::tool_output {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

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

Result<std::pair<std::string, bool>> retain_in(tovira::platform::sqlite::Connection& conn,
                                               const std::string& session_id, std::string_view t, bool complete) {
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

Result<std::pair<std::string, bool>> retain(const Path& home, const std::string& session_id, std::string_view t,
                                            bool complete) {
  auto conn = session_store::open_existing_for_write(home);
  if (!conn) return std::unexpected(conn.error().text());
  if (!*conn) return std::unexpected(std::string(texts::kNoDatabase));
  if (auto on = (*conn)->exec("PRAGMA foreign_keys=ON"); !on) return std::unexpected(on.error().text());
  return retain_in(**conn, session_id, t, complete);
}

namespace {

// The last output read, decoded once: a model pages through one output at a time, and
// decoding the stored JSON for every page made reading a large output quadratic. A retained
// output is written once and never changed, so its row id names the text exactly.
struct Decoded {
  std::string home, session_id, id;
  int64_t rowid = 0;
  std::shared_ptr<const std::string> text;
  bool complete = false;
};

std::mutex cache_mutex;
Decoded cache;

Result<Decoded> cached_output(const Path& home, const std::string& session_id, const std::string& id, int64_t rowid,
                              tovira::platform::sqlite::Connection& conn) {
  {
    std::lock_guard lock(cache_mutex);
    if (cache.text && cache.rowid == rowid && cache.id == id && cache.session_id == session_id &&
        cache.home == home.native())
      return cache;
  }
  auto unreadable = [] { return std::unexpected(std::string(texts::kUnreadable)); };
  auto st = conn.prepare("SELECT body FROM work_state WHERE rowid=?1");
  if (!st || !st->bind_all(rowid)) return std::unexpected(std::string(texts::kNotFound));
  auto row = st->step();
  if (!row || !*row) return std::unexpected(std::string(texts::kNotFound));
  auto body = st->get_text(0);
  if (!body) return unreadable();
  // Decoded here rather than by SQLite's JSON reader, which ends a string at an escaped NUL
  // and so lost the rest of an output that held one.
  auto parsed = json::parse(*body);
  if (!parsed || !parsed->is_object()) return unreadable();
  auto text = parsed->find("text");
  const Json* complete = json::get(*parsed, "complete");
  if (text == parsed->end() || !text->is_string() || !complete || !complete->is_boolean()) return unreadable();
  Decoded d{home.native(),
            session_id,
            id,
            rowid,
            std::make_shared<const std::string>(std::move(text->get_ref<std::string&>())),
            complete->get<bool>()};
  std::lock_guard lock(cache_mutex);
  cache = d;
  return d;
}

}  // namespace

Result<std::string> read(const Path& home, const std::string& session_id, std::string_view arguments) {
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
    return std::unexpected(tovira::platform::text::fill(texts::kLimitRange, std::to_string(kPageLimit)));

  auto conn = session_store::open_read(home);
  if (!conn || !*conn) return std::unexpected(std::string(texts::kNotFound));
  std::string kind = "tool-output:" + id;
  auto found = (*conn)->prepare("SELECT rowid FROM work_state WHERE session_id=?1 AND kind=?2");
  if (!found || !found->bind_all(session_id, kind)) return std::unexpected(std::string(texts::kNotFound));
  auto row = found->step();
  if (!row || !*row) return std::unexpected(std::string(texts::kNotFound));
  auto rowid = found->get_i64(0);
  if (!rowid) return std::unexpected(std::string(texts::kNotFound));
  auto stored = cached_output(home, session_id, id, *rowid, **conn);
  if (!stored) return std::unexpected(stored.error());
  const std::string& whole = *stored->text;
  bool complete = stored->complete;
  uint64_t total = whole.size();
  std::string window = offset < total ? whole.substr(static_cast<std::size_t>(offset),
                                                     static_cast<std::size_t>(std::min<uint64_t>(limit + 1, total)))
                                      : std::string();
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
