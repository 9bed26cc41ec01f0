/*
 * Keeps one row for each chat of a bot connection and turns it into the route its messages are
 * served with. An inbound message is recorded first and its route read after, in the caller's
 * transaction; a chat that is not approved gives no route, which is a normal result and not an
 * error. The user's approval or revocation changes the same row, and attaching a session writes to
 * it only while the route still equals the one the caller holds. The functions share no state in
 * memory, so the order of their work rests on the store's transactions and snapshots.
 */
#include "agent_server/channels/bindings.hpp"

#include <algorithm>

#include "agent_server/channels/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

using tovira::platform::Result;

namespace tovira_app_server::channels::bindings {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

std::unexpected<std::string> store_error() { return std::unexpected(std::string(texts::kStoreError)); }
std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

// How many senders of a group chat are remembered for the page to offer.
constexpr std::size_t kSeenSenders = 50;
// How many chats nobody ever approved a connection keeps: a flood of strangers writing to
// the bot cannot grow the store without end; the ones that wrote longest ago go first.
constexpr int64_t kUnapprovedChats = 256;

// A stored JSON array of texts; none when the text is not one.
std::optional<std::vector<std::string>> text_list(std::string_view stored) {
  auto parsed = json::parse(stored);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : *parsed) {
    // One item that is not a text makes the whole list unreadable, so no caller acts on half a
    // list: ["u1",5] gives none, not ["u1"].
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Picks the session title from what is known of the chat: without a display name the external key
// stands in, and a display name that already begins with the connection's name is used as it is,
// so that name does not appear twice.
std::string title_of(std::string_view display, std::string_view connection, std::string_view external_key) {
  if (display.empty()) return text::fill(texts::kTitle, {connection, external_key});
  if (display.starts_with(connection)) return std::string(display);
  return text::fill(texts::kTitle, {connection, display});
}

}  // namespace

// The query itself decides whether the chat is routable: the inner joins drop a row whose
// connection or plugin is gone, and a null provider fails the comparison with 0. The caller must
// keep the two empty outcomes apart: no value means the chat may not be served now, an error means
// the store could not say.
Result<std::optional<Route>> read_route(Connection& conn, std::string_view plugin_uuid, std::string_view channel_id,
                                        std::string_view connection_id, std::string_view external_key,
                                        std::string_view sender) {
  auto st = conn.prepare(
      "SELECT COALESCE(b.thread_uuid,''),b.provider_id,b.model_name,COALESCE(b.display_name,''),c.name,\n"
      " b.approval_policy,b.allowed_tools,b.is_group,COALESCE(b.allowed_senders,'[]')\n"
      "FROM channel_bindings b JOIN channel_connections c ON c.uuid=b.connection_id AND c.plugin_uuid=b.plugin_uuid\n"
      "JOIN plugins p ON p.uuid=b.plugin_uuid\n"
      "WHERE b.plugin_uuid=?1 AND b.channel_id=?4 AND b.connection_id=?2\n"
      "AND b.external_key=?3 AND b.allowed AND p.enabled AND b.provider_id>0 AND TRIM(b.model_name)<>''");
  // The values are bound by parameter number, not in the order of the function's arguments: the
  // connection is ?2 and the channel ?4.
  if (!st || !st->bind_all(plugin_uuid, connection_id, external_key, channel_id)) return store_error();
  auto row = st->step();
  if (!row) return store_error();
  if (!*row) return std::nullopt;
  auto thread = st->get_text(0);
  auto provider = st->get_i64(1);
  auto model = st->get_text(2);
  auto display = st->get_text(3);
  auto connection = st->get_text(4);
  if (!thread || !provider || !model || !display || !connection) return store_error();
  Route route;
  route.plugin_uuid = plugin_uuid;
  route.connection_id = connection_id;
  route.channel_id = channel_id;
  route.external_key = external_key;
  route.thread_uuid = std::move(*thread);
  route.provider_id = *provider;
  route.model_name = std::move(*model);
  route.title = title_of(*display, *connection, external_key);
  route.group = st->i64(7) != 0;
  // A group chat never runs without approvals, whatever an older row holds.
  route.approval_policy = !route.group && st->text(5) == "bypass" ? "bypass" : "never";
  // Null leaves the route without a tool restriction. A list that is stored but unreadable becomes
  // an empty list instead, so damage to the row takes tools away and never lifts the restriction.
  if (!st->is_null(6)) route.allowed_tools = text_list(st->text(6)).value_or(std::vector<std::string>{});
  if (route.group) {
    // Only the senders the user approved are answered; an unreadable list approves no one.
    auto senders = text_list(st->text(8)).value_or(std::vector<std::string>{});
    // A group message without a sender id is refused before the list is looked at, so an empty
    // entry in the list could not match it.
    if (sender.empty() || std::find(senders.begin(), senders.end(), sender) == senders.end()) return std::nullopt;
    route.sender = sender;
  }
  return route;
}

// The sender is passed along because a group's route depends on it: a sender taken off the list
// since the first read now gives no route. For a direct chat it is empty and not looked at.
Result<std::optional<Route>> reread(Connection& conn, const Route& route) {
  return read_route(conn, route.plugin_uuid, route.channel_id, route.connection_id, route.external_key, route.sender);
}

namespace {

// Puts the sender first in the chat's list of senders seen, keeping the most recent ones.
Result<void> remember_sender(Connection& conn, std::string_view plugin_uuid, std::string_view channel_id,
                             std::string_view connection_id, std::string_view external_key, const Sender& sender) {
  auto st = conn.prepare(
      "SELECT COALESCE(senders,'[]') FROM channel_bindings WHERE plugin_uuid=?1 AND channel_id=?2 AND "
      "connection_id=?3 AND external_key=?4");
  if (!st || !st->bind_all(plugin_uuid, channel_id, connection_id, external_key)) return store_error();
  auto row = st->step();
  if (!row) return store_error();
  // An unreadable stored list is replaced by a new one instead of failing the message; the list
  // only offers senders to the user, and approvals are kept in another column.
  Json seen = Json::array();
  if (*row) {
    auto parsed = json::parse(st->text(0));
    if (parsed && parsed->is_array()) seen = std::move(*parsed);
  }
  // The stored text has been parsed by now; the read is ended before the same row is updated
  // below.
  st->reset();
  Json kept = Json::array();
  std::string name(sender.name);
  for (const Json& item : seen) {
    auto id = json::get_str(item, "id");
    if (!id) continue;
    if (*id == sender.id) {
      // A message that brings no name keeps the one stored earlier: with {"id":"u1","name":"Ann"}
      // stored, a nameless message of u1 moves the entry to the front, still as Ann.
      if (name.empty()) name = json::get_str(item, "name").value_or("");
      continue;
    }
    // One place is held back for the sender put in front below. With 50 others stored, the first
    // 49 are kept and the last falls out, so the list ends at 50.
    if (kept.size() + 1 < kSeenSenders) kept.push_back(item);
  }
  Json first = Json::object({{"id", std::string(sender.id)}, {"name", name}});
  kept.insert(kept.begin(), std::move(first));
  if (!conn.execute("UPDATE channel_bindings SET senders=?5 WHERE plugin_uuid=?1 AND channel_id=?2 AND "
                    "connection_id=?3 AND external_key=?4",
                    plugin_uuid, channel_id, connection_id, external_key, json::dump(kept)))
    return store_error();
  return {};
}

}  // namespace

// Records the message whether or not the chat is approved, since that is how a chat becomes
// visible for approval. On a known chat the upsert leaves the approval, provider, model, policy
// and lists alone. A blank display name does not erase a stored one, and a chat once seen as a
// group stays a group, so its stricter rules cannot be lost through a later message.
Result<std::optional<Route>> observe_binding(Connection& conn, std::string_view plugin_uuid,
                                             std::string_view channel_id, std::string_view connection_id,
                                             std::string_view external_key, std::string_view display_name,
                                             const Sender& sender) {
  // One time serves the whole call, because RETURNING compares created_at with it to tell a new
  // row from a known one. A row inserted at T1 returns true for T1; a message at T2 finds
  // created_at still T1, returns false, and the trimming is skipped.
  std::string at = now();
  bool created = false;
  {
    auto st = conn.prepare(
        "INSERT INTO channel_bindings(plugin_uuid,channel_id,connection_id,external_key,display_name,\n"
        "allowed,approval_policy,last_message,created_at,updated_at,is_group)\n"
        "VALUES(?1,?2,?3,?4,?5,0,'never',?6,?6,?6,?7)\n"
        "ON CONFLICT(plugin_uuid,channel_id,connection_id,external_key) DO UPDATE SET\n"
        "display_name=CASE WHEN excluded.display_name<>'' THEN excluded.display_name ELSE "
        "channel_bindings.display_name END,\n"
        "last_message=excluded.last_message, updated_at=excluded.updated_at,\n"
        "is_group=MAX(channel_bindings.is_group,excluded.is_group)\n"
        "RETURNING created_at=?6 AND NOT allowed AND provider_id IS NULL");
    if (!st || !st->bind_all(plugin_uuid, channel_id, connection_id, external_key, display_name, at,
                             int64_t{sender.group ? 1 : 0}))
      return store_error();
    auto row = st->step();
    if (!row || !*row) return store_error();
    created = st->i64(0) != 0;
    // Steps past the single returned row to the end of the statement, so that it is finished
    // before the next one runs and an error that shows only there is still reported.
    if (auto rest = st->step(); !rest) return store_error();
  }
  // A new stranger: the connection keeps only the newest chats nobody approved.
  if (created && !conn.execute("DELETE FROM channel_bindings WHERE id IN (SELECT id FROM channel_bindings\n"
                               "WHERE plugin_uuid=?1 AND channel_id=?2 AND connection_id=?3 AND NOT allowed\n"
                               "AND provider_id IS NULL AND thread_uuid IS NULL\n"
                               "ORDER BY updated_at DESC,id DESC LIMIT -1 OFFSET ?4)",
                               plugin_uuid, channel_id, connection_id, kUnapprovedChats))
    return store_error();
  if (sender.group && !sender.id.empty())
    TRY(remember_sender(conn, plugin_uuid, channel_id, connection_id, external_key, sender));
  // The row decides what a missing sender means: if it is marked as a group while this message
  // came as a direct one, the empty sender gives no route.
  return read_route(conn, plugin_uuid, channel_id, connection_id, external_key, sender.group ? sender.id : "");
}

// A store or table that does not exist yet gives an empty list, not an error. The left join keeps
// chats whose connection is gone, with an empty connection name, although such chats are not
// routable.
Result<Json> view(const Store& store) {
  Json out = Json::object({{"bindings", Json::array()}});
  auto snapshot = TRY(store.begin_read());
  if (!snapshot) return out;
  Connection& conn = snapshot->conn();
  if (!conn.has_table("channel_bindings")) return out;
  auto st = conn.prepare(
      "SELECT b.plugin_uuid,b.channel_id,b.connection_id,b.external_key,\n"
      "COALESCE(c.name,''),COALESCE(b.display_name,''),COALESCE(b.thread_uuid,''),\n"
      "COALESCE(b.provider_id,0),COALESCE(b.model_name,''),b.allowed,\n"
      "COALESCE(b.approval_policy,'never'),COALESCE(b.allowed_tools,'[]'),b.last_message,\n"
      "b.is_group,COALESCE(b.allowed_senders,'[]'),COALESCE(b.senders,'[]')\n"
      "FROM channel_bindings b\n"
      "LEFT JOIN channel_connections c ON c.uuid=b.connection_id AND c.plugin_uuid=b.plugin_uuid\n"
      "ORDER BY b.updated_at DESC,b.id DESC");
  if (!st) return store_error();
  Json& list = out["bindings"];
  while (true) {
    auto row = st->step();
    if (!row) return store_error();
    if (!*row) break;
    bool group = st->i64(13) != 0;
    Json tools = Json::array();
    for (auto& t : text_list(st->text(11)).value_or(std::vector<std::string>{})) tools.push_back(t);
    Json allowed_senders = Json::array();
    for (auto& s : text_list(st->text(14)).value_or(std::vector<std::string>{})) allowed_senders.push_back(s);
    Json seen = Json::array();
    // Entries without an id are left out, since approving a sender needs the id; a missing name is
    // shown as empty.
    if (auto parsed = json::parse(st->text(15)); parsed && parsed->is_array())
      for (const Json& item : *parsed)
        if (auto id = json::get_str(item, "id"))
          seen.push_back(Json::object({{"id", std::string(*id)}, {"name", json::get_str(item, "name").value_or("")}}));
    Json item = Json::object();
    item["pluginUuid"] = st->text(0);
    item["channelId"] = st->text(1);
    item["connectionId"] = st->text(2);
    item["externalKey"] = st->text(3);
    item["connectionName"] = st->text(4);
    item["displayName"] = st->text(5);
    item["sessionId"] = st->text(6);
    item["providerId"] = st->i64(7);
    item["model"] = st->text(8);
    item["allowed"] = st->i64(9) != 0;
    // Applies the same rule as read_route, so a group whose row holds "bypass" is shown with the
    // policy it really runs under.
    item["approvalPolicy"] = !group && st->text(10) == "bypass" ? "bypass" : "never";
    item["allowedTools"] = std::move(tools);
    item["lastMessage"] = st->is_null(12) ? Json(nullptr) : Json(st->text(12));
    item["group"] = group;
    item["allowedSenders"] = std::move(allowed_senders);
    item["senders"] = std::move(seen);
    list.push_back(std::move(item));
  }
  return out;
}

namespace {

// The four texts that together name one row, the same columns the upsert treats as its conflict
// key. None of them is enough alone: an external key may occur under several connections.
struct Key {
  std::string plugin_uuid, channel_id, connection_id, external_key;
};

// Takes the key as an array of exactly four texts in the order of kNames, or as an object with
// those members, where others are ignored. The array form can only revoke: read_approval finds no
// provider in an array and refuses it.
std::optional<Key> read_key(const Json& params) {
  static constexpr std::string_view kNames[] = {"pluginUuid", "channelId", "connectionId", "externalKey"};
  std::string values[4];
  if (params.is_array()) {
    if (params.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      if (!params[i].is_string()) return std::nullopt;
      values[i] = params[i].get<std::string>();
    }
  } else if (params.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = json::get_str(params, kNames[i]);
      if (!v) return std::nullopt;
      values[i] = *v;
    }
  } else {
    return std::nullopt;
  }
  return Key{values[0], values[1], values[2], values[3]};
}

// Holds a checked approval. The rule against "bypass" in a group is not part of that check,
// because it needs the stored row; update applies it.
struct Approval {
  int64_t provider = 0;
  std::string model, policy = "never";
  // Absent: left as stored. Null: cleared.
  std::optional<std::optional<std::string>> senders, tools;
};

// Keeps three cases apart through the nested optionals: a missing key gives no outer value, null
// gives an outer value with nothing inside, and an array gives its JSON text. An empty array is
// therefore a stored "[]", not a clearing. For tools this matters: null lifts the restriction,
// while "[]" allows none.
Result<std::optional<std::optional<std::string>>> optional_list(const Json& params, std::string_view key,
                                                                const char* error) {
  const Json* v = params.is_object() ? json::get(params, key) : nullptr;
  if (!v) return std::nullopt;
  if (v->is_null()) return std::optional<std::optional<std::string>>(std::optional<std::string>());
  if (!v->is_array()) return fail(error);
  Json list = Json::array();
  for (const Json& item : *v) {
    auto s = json::as_str(item);
    // A blank item refuses the whole request. The trimming is only for this test; an item such as
    // " a" is stored with its space.
    if (!s || text::trim(*s).empty()) return fail(error);
    list.push_back(std::string(*s));
  }
  return std::optional<std::optional<std::string>>(json::dump(list));
}

Result<Approval> read_approval(const Json& params) {
  Approval out;
  const Json* provider = params.is_object() ? json::get(params, "providerId") : nullptr;
  auto id = provider && json::is_integer(*provider) ? json::as_i64(*provider) : std::nullopt;
  if (!id || *id <= 0) return fail(texts::kChooseProvider);
  out.provider = *id;
  auto model = params.is_object() ? json::get_str(params, "model") : std::nullopt;
  if (!model) return fail(texts::kChooseModel);
  out.model = text::trim(*model);
  // The limit counts bytes after trimming, not characters: 70 characters of three bytes each make
  // 210 and are refused.
  if (out.model.empty() || out.model.size() > 200) return fail(texts::kChooseModel);
  // A missing or empty policy keeps the strict default "never"; an unknown text is refused, so
  // that a misspelt policy is not silently taken for either one.
  if (auto policy = params.is_object() ? json::get_str(params, "approvalPolicy") : std::nullopt) {
    if (*policy == "bypass")
      out.policy = "bypass";
    else if (!policy->empty() && *policy != "never")
      return fail(texts::kBadPolicy);
  }
  out.senders = TRY(optional_list(params, "allowedSenders", texts::kBadSenders));
  out.tools = TRY(optional_list(params, "allowedTools", texts::kBadTools));
  return out;
}

}  // namespace

// The request is checked before the write begins, so a malformed one never takes the store's write
// access. Revoking changes only the flag and the time: provider, model, lists and session stay in
// the row, yet read_route gives no route from then on, which also stops a delivery that rereads
// it.
Result<Json> update(const Store& store, const Json& params, bool allow) {
  auto key = read_key(params);
  if (!key) return fail(texts::kBadKey);
  std::optional<Approval> approval;
  if (allow) approval = TRY(read_approval(params));
  return store.write([&](Connection& conn) -> Result<Json> {
    auto plugin = TRY(lookup(&conn, key->plugin_uuid));
    if (!plugin) return fail(texts::kNotFound);
    // Called only for its failure: the connection must exist and belong to this plugin.
    TRY(account_for(conn, *plugin, key->connection_id));
    if (plugin->bundle->channel() != key->channel_id) return fail(texts::kNotFound);
    constexpr std::string_view kWhere =
        " WHERE plugin_uuid=?1 AND channel_id=?2\n AND connection_id=?3 AND external_key=?4";
    std::string sql;
    if (allow) {
      // The group flag is read inside the same write as the update, so the decision about "bypass"
      // is made on the row that is then changed.
      auto group = conn.prepare(std::string("SELECT is_group FROM channel_bindings") + std::string(kWhere));
      if (!group || !group->bind_all(key->plugin_uuid, key->channel_id, key->connection_id, key->external_key))
        return store_error();
      auto row = group->step();
      if (!row) return store_error();
      if (!*row) return fail(texts::kNoSuchChat);
      if (group->i64(0) != 0 && approval->policy == "bypass") return fail(texts::kGroupNoBypass);
      sql =
          "UPDATE channel_bindings SET allowed=1,provider_id=?6,model_name=?7,\n"
          "approval_policy=?8,updated_at=?5";
      if (approval->senders) sql += ",allowed_senders=?9";
      if (approval->tools) sql += ",allowed_tools=?10";
    } else {
      // Both forms use ?1 to ?5 for the same values, so one bind_all serves either; the later
      // numbers occur only when allowing.
      sql = "UPDATE channel_bindings SET allowed=0,updated_at=?5";
    }
    sql += kWhere;
    auto st = conn.prepare(sql);
    if (!st || !st->bind_all(key->plugin_uuid, key->channel_id, key->connection_id, key->external_key, now()))
      return store_error();
    if (allow) {
      if (!st->bind(6, approval->provider) || !st->bind(7, approval->model) || !st->bind(8, approval->policy))
        return store_error();
      // Bound only when its clause was added: SQLite refuses a parameter number above the highest
      // in the statement, which is 8 when neither list was given. The inner value may be empty,
      // and the column is then cleared.
      if (approval->senders && !st->bind(9, *approval->senders)) return store_error();
      if (approval->tools && !st->bind(10, *approval->tools)) return store_error();
    }
    auto changed = st->run();
    if (!changed) return store_error();
    // For a revocation this is the only test that the chat exists.
    if (*changed != 1) return fail(texts::kNoSuchChat);
    return Json::object();
  });
}

}  // namespace tovira_app_server::channels::bindings

namespace tovira_app_server::channels {

// True means the session is attached and the route still holds; false means the chat changed or is
// no longer routable, and nothing was written. The caller's route is left as it was, so after a
// first attachment its thread_uuid must be set to session_id before it is compared with the store
// again.
Result<bool> Store::attach_session(const bindings::Route& route, std::string_view session_id,
                                   const bindings::Seen* seen) const {
  // Already bound to this session: nothing to write, only the route to compare, read from one
  // snapshot (every message of a chat after its first comes here, and a write is a flush).
  if (!route.thread_uuid.empty() && route.thread_uuid == session_id) {
    // Nothing committed since the caller read this very route: a read now gives it again.
    if (seen && seen->route == route && !seen->at.empty() && version() == seen->at) return true;
    // A store moved away for a moment fails, so the message is tried again rather than dropped.
    auto snapshot = TRY(begin_read_existing());
    auto now_route = TRY(bindings::reread(snapshot.conn(), route));
    return now_route && *now_route == route;
  }
  return write_existing([&](Connection& conn) -> Result<bool> {
    auto now_route = TRY(bindings::reread(conn, route));
    // Every field counts in this comparison, the title included. Reading and writing in one
    // transaction leaves no gap in which an approval could be withdrawn unnoticed.
    if (!now_route || *now_route != route) return false;
    auto changed = conn.execute(
        "UPDATE channel_bindings SET thread_uuid=?4,updated_at=?5\n"
        "WHERE plugin_uuid=?1 AND channel_id=?6 AND connection_id=?2 AND external_key=?3",
        route.plugin_uuid, route.connection_id, route.external_key, session_id, now(), route.channel_id);
    if (!changed) return std::unexpected(std::string(texts::kStoreError));
    return *changed == 1;
  });
}

}  // namespace tovira_app_server::channels
