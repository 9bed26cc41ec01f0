#include "agent_server/changes/changes.hpp"

#include <chrono>
#include <set>

#include "agent_server/changes/texts.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::changes {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
namespace b64 = tovira::platform::base64;
using agent_tools::Workspace;
using tovira::platform::Result;

std::mutex& WRITES() {
  static std::mutex m;
  return m;
}

namespace {

using tovira::platform::text::fill;

std::string summary(std::string_view bytes) {
  return "Office \u00b7 " + std::to_string(bytes.size()) + " bytes \u00b7 SHA-256 " +
         tovira::platform::crypto::sha256_hex(bytes);
}

const char* kSaveSql =
    "INSERT INTO work_state(session_id,kind,body) VALUES(?,?,?)\n         ON CONFLICT(session_id,kind) DO UPDATE SET "
    "body=excluded.body";

TurnError invalid(std::string m) { return TurnError::invalid(std::move(m)); }
TurnError internal(std::string m) { return TurnError::internal(std::move(m)); }

}  // namespace

Json FileChange::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["path"] = path;
  o["turnId"] = turn_id;
  o["before"] = before;
  o["after"] = after;
  o["existed"] = existed;
  o["mode"] = mode;
  o["state"] = state;
  o["createdAt"] = created_at;
  o["conflict"] = conflict;
  if (external) o["external"] = true;
  if (binary) {
    Json b = Json::object();
    b["before"] = binary->before ? Json(*binary->before) : Json(nullptr);
    b["after"] = binary->after;
    o["binary"] = std::move(b);
  }
  return o;
}

std::expected<FileChange, TurnError> FileChange::read(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(internal(parsed.error().message));
  if (!parsed->is_object())
    return std::unexpected(internal("invalid type: " + json::describe(*parsed) + ", expected struct FileChange"));
  const Json& o = *parsed;
  FileChange c;
  auto str = [&](const char* key, std::string& out) -> std::optional<TurnError> {
    const Json* v = json::get(o, key);
    if (!v) return internal(std::string("missing field `") + key + "`");
    if (!v->is_string()) return internal(json::invalid_type(*v, "a string"));
    out = v->get<std::string>();
    return std::nullopt;
  };
  auto boolean = [&](const char* key, bool& out, bool required) -> std::optional<TurnError> {
    const Json* v = json::get(o, key);
    if (!v)
      return required ? std::optional<TurnError>(internal(std::string("missing field `") + key + "`")) : std::nullopt;
    if (!v->is_boolean()) return internal(json::invalid_type(*v, "a boolean"));
    out = v->get<bool>();
    return std::nullopt;
  };
  for (auto [k, target] : {std::pair<const char*, std::string*>{"id", &c.id},
                           {"path", &c.path},
                           {"turnId", &c.turn_id},
                           {"before", &c.before},
                           {"after", &c.after}})
    if (auto e = str(k, *target)) return std::unexpected(*e);
  if (auto e = boolean("existed", c.existed, true)) return std::unexpected(*e);
  const Json* mode = json::get(o, "mode");
  if (!mode) return std::unexpected(internal("missing field `mode`"));
  auto m = json::as_u64(*mode);
  if (!m || *m > UINT32_MAX) return std::unexpected(internal(json::invalid_type(*mode, "u32")));
  c.mode = static_cast<uint32_t>(*m);
  if (auto e = str("state", c.state)) return std::unexpected(*e);
  const Json* created = json::get(o, "createdAt");
  if (!created) return std::unexpected(internal("missing field `createdAt`"));
  auto at = json::as_i64(*created);
  if (!at) return std::unexpected(internal(json::invalid_type(*created, "i64")));
  c.created_at = *at;
  if (auto e = boolean("conflict", c.conflict, false)) return std::unexpected(*e);
  if (auto e = boolean("external", c.external, false)) return std::unexpected(*e);
  if (const Json* b = json::get(o, "binary"); b && !b->is_null()) {
    if (!b->is_object()) return std::unexpected(internal(json::invalid_type(*b, "struct BinarySnapshot")));
    BinarySnapshot s;
    const Json* after = json::get(*b, "after");
    if (!after) return std::unexpected(internal("missing field `after`"));
    if (!after->is_string()) return std::unexpected(internal(json::invalid_type(*after, "a string")));
    s.after = after->get<std::string>();
    if (const Json* before = json::get(*b, "before"); before && !before->is_null()) {
      if (!before->is_string()) return std::unexpected(internal(json::invalid_type(*before, "a string")));
      s.before = before->get<std::string>();
    }
    c.binary = std::move(s);
  }
  return c;
}

std::expected<std::pair<std::optional<std::string>, std::string>, TurnError> FileChange::bytes() const {
  if (!binary) {
    std::optional<std::string> prev;
    if (existed) prev = before;
    return std::make_pair(prev, after);
  }
  std::optional<std::string> prev;
  if (binary->before) {
    auto d = b64::decode(*binary->before);
    if (!d) return std::unexpected(internal(d.error().message));
    prev = std::move(*d);
  }
  auto next = b64::decode(binary->after);
  if (!next) return std::unexpected(internal(next.error().message));
  return std::make_pair(std::move(prev), std::move(*next));
}

bool FileChange::can_undo(std::string_view state, const std::optional<std::string>& current,
                          const std::optional<std::string>& previous, const std::string& next) {
  if (current && *current == next) return true;
  if (state == "pending" || state == "undoing") {
    if (!current) return !previous;
    return previous && *previous == *current;
  }
  return false;
}

std::expected<void, TurnError> save(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                    const FileChange& record) {
  std::string body = json::dump(record.to_json());
  auto done = conn.execute(kSaveSql, session_id, "change:" + record.id, body);
  if (!done) return std::unexpected(internal(done.error().message));
  return {};
}

Result<common::Shown> write(const Path& agent_home, const WriteOrigin& origin, const Workspace& workspace,
                            agent_tools::write::WritePlan plan, bool external) {
  std::lock_guard lock(WRITES());
  if (origin.stopped && origin.stopped()) return std::unexpected(std::string(texts::kInterrupted));
  auto conn = turn::submission_db(agent_home);
  if (!conn) return std::unexpected(conn.error().message());
  FileChange c;
  c.id = "change_" + tovira::platform::crypto::uuid_v4_simple();
  c.turn_id = origin.turn_id;
  if (plan.binary) {
    c.before = plan.before ? summary(*plan.before) : "";
    c.after = summary(plan.after);
    c.binary = BinarySnapshot{plan.before ? std::optional<std::string>(b64::encode(*plan.before)) : std::nullopt,
                              b64::encode(plan.after)};
  } else {
    if ((plan.before && !ptext::valid_utf8(*plan.before)) || !ptext::valid_utf8(plan.after))
      return std::unexpected(std::string(texts::kNotUtf8));
    c.before = plan.before.value_or("");
    c.after = plan.after;
  }
  c.state = "pending";
  c.created_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  c.path = plan.path;
  c.existed = plan.before.has_value();
  c.mode = plan.mode;
  c.external = external;
  if (auto saved = save(*conn, origin.session_id, c); !saved) return std::unexpected(saved.error().message());
  auto replaced = agent_tools::write::replace_bytes(
      workspace, c.path, plan.before, plan.after, plan.mode, origin.stopped,
      plan.binary ? agent_tools::write::kMaxOfficeBytes : agent_tools::write::kMaxBytes);
  if (!replaced) return std::unexpected(replaced.error());
  c.state = "applied";
  if (auto saved = save(*conn, origin.session_id, c); !saved)
    return std::unexpected(fill(texts::kWrittenPending, {saved.error().message()}));
  return common::Shown(texts::kWritten).with(c.path).with(std::to_string(plan.after.size()));
}

std::expected<std::optional<Workspace>, TurnError> workspace(tovira::platform::sqlite::Connection& conn,
                                                             const Path& agent_home,
                                                             const std::optional<Path>& database_path,
                                                             std::string_view session_id) {
  auto st = conn.prepare("SELECT workdir FROM sessions WHERE id=?");
  if (!st) return std::unexpected(internal(st.error().message));
  if (auto b = st->bind_all(session_id); !b) return std::unexpected(internal(b.error().message));
  auto row = st->step();
  if (!row) return std::unexpected(internal(row.error().message));
  if (!*row) return std::unexpected(invalid(texts::kNoSession));
  auto workdir = st->get_text(0);
  if (!workdir) return std::unexpected(internal(workdir.error().message));
  return Workspace::open(*workdir, agent_home, database_path);
}

Result<Workspace> external_workspace_for(const Path& path, const std::vector<Path>& protected_list) {
  auto target = Workspace::external_target(path, protected_list);
  if (!target) return std::unexpected(target.error());
  if (agent_tools::strip_root(target->second, path) != Path() ||
      agent_tools::strip_root(path, target->second) != Path())
    return std::unexpected(std::string(texts::kExternalMoved));
  return std::move(target->first);
}

}  // namespace tovira_app_server::changes
