// The pending rows: one per admitted message whose work is not over, in
// kesh_channel_pending (the channel store's schema makes the table).
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/delivery/rows.hpp"
#include "agent_server/channels/delivery/waiting_room.hpp"
#include "agent_server/channels/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::delivery {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> store_error() { return std::unexpected(std::string(texts::kStoreError)); }

std::optional<std::vector<std::string>> read_pieces(std::string_view stored) {
  auto parsed = json::parse(stored);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& piece : *parsed) {
    if (!piece.is_string()) return std::nullopt;
    out.push_back(piece.get<std::string>());
  }
  return out;
}

// A worker's rows at its start, and one row read back later; row_of reads what both select.
constexpr std::string_view kOwnersRows =
    "SELECT id,event_key,chat_key,sender,text,message,pieces,delivered,sending FROM kesh_channel_pending\n"
    "WHERE connection_id=?1 AND channel_id=?2 AND account_key=?3 ORDER BY id";
constexpr std::string_view kOneRow =
    "SELECT id,event_key,chat_key,sender,text,message,pieces,delivered,sending FROM kesh_channel_pending\n"
    "WHERE id=?1 AND connection_id=?2 AND channel_id=?3 AND account_key=?4";

// The row the statement stands on; none when it cannot be read.
std::optional<Pending> row_of(tovira::platform::sqlite::Statement& st) {
  Pending p;
  p.id = st.i64(0);
  p.event_key = st.text(1);
  p.chat_key = st.text(2);
  p.sender = st.text(3);
  p.text = st.text(4);
  auto message = json::parse(st.text(5));
  bool readable = message && message->is_object();
  if (readable) p.message = std::move(*message);
  if (!st.is_null(6)) {
    p.pieces = read_pieces(st.text(6));
    readable = readable && p.pieces;
  }
  std::int64_t delivered = st.i64(7);
  readable = readable && delivered >= 0 && (!p.pieces || static_cast<std::size_t>(delivered) <= p.pieces->size());
  p.delivered = static_cast<std::size_t>(std::max<std::int64_t>(delivered, 0));
  p.sending = st.i64(8) != 0;
  if (!readable) return std::nullopt;
  return p;
}

std::optional<std::string> pieces_text(const std::optional<std::vector<std::string>>& pieces) {
  if (!pieces) return std::nullopt;
  Json list = Json::array();
  for (const auto& piece : *pieces) list.push_back(piece);
  return json::dump(list);
}

}  // namespace

Result<Pending> keep(Connection& conn, const Owner& owner, Pending message, Admission& admission) {
  admission.admit(message);
  auto stored = conn.execute(
      "INSERT INTO kesh_channel_pending(connection_id,channel_id,account_key,event_key,chat_key,sender,text,message,"
      "created_at,pieces) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)\n"
      "ON CONFLICT(connection_id,channel_id,event_key) DO NOTHING",
      owner.connection_id, owner.channel_id, owner.account_key, message.event_key, message.chat_key, message.sender,
      message.text, json::dump(message.message), now(), pieces_text(message.pieces));
  if (!stored) return store_error();
  auto st = conn.prepare(
      "SELECT id,pieces FROM kesh_channel_pending WHERE connection_id=?1 AND channel_id=?2 AND event_key=?3");
  if (!st || !st->bind_all(owner.connection_id, owner.channel_id, message.event_key)) return store_error();
  auto row = st->step();
  if (!row || !*row) return store_error();
  message.id = st->i64(0);
  // One already pending keeps what it waits for.
  message.pieces = st->is_null(1) ? std::nullopt : read_pieces(st->text(1));
  return message;
}

Result<std::vector<Pending>> load(const Store& store, const Owner& owner) {
  // Nothing to read, and nothing to create, before the channels ever wrote anything. A worker
  // runs only for a connection the database holds, so a missing file is one moved away for a
  // moment, not a store without messages.
  {
    auto read = TRY(store.begin_read_existing());
    if (!read.conn().has_table("kesh_channel_pending")) return std::vector<Pending>();
    auto st = read.conn().prepare(
        "SELECT EXISTS(SELECT 1 FROM kesh_channel_pending WHERE connection_id=?1 AND channel_id=?2)");
    if (!st || !st->bind_all(owner.connection_id, owner.channel_id)) return store_error();
    auto row = st->step();
    if (!row || !*row) return store_error();
    if (st->i64(0) == 0) return std::vector<Pending>();
  }
  return store.write_existing([&](Connection& conn) -> Result<std::vector<Pending>> {
    if (!conn.execute("DELETE FROM kesh_channel_pending WHERE connection_id=?1 AND channel_id=?2 AND account_key<>?3",
                      owner.connection_id, owner.channel_id, owner.account_key))
      return store_error();
    // The messages of a deleted connection are never served: their texts go with it.
    if (!conn.execute("DELETE FROM kesh_channel_pending WHERE connection_id NOT IN "
                      "(SELECT uuid FROM channel_connections)"))
      return store_error();
    auto st = conn.prepare(kOwnersRows);
    if (!st || !st->bind_all(owner.connection_id, owner.channel_id, owner.account_key)) return store_error();
    std::vector<Pending> out;
    std::vector<std::int64_t> unreadable;
    for (;;) {
      auto row = st->step();
      if (!row) return store_error();
      if (!*row) break;
      auto p = row_of(*st);
      // A row that cannot be read would only fail again at every start.
      if (!p) {
        unreadable.push_back(st->i64(0));
        continue;
      }
      p->resumed = true;
      out.push_back(std::move(*p));
    }
    st->reset();
    for (auto id : unreadable)
      if (!conn.execute("DELETE FROM kesh_channel_pending WHERE id=?1", id)) return store_error();
    return out;
  });
}

Result<std::vector<std::optional<Pending>>> reread(const Store& store, const Owner& owner,
                                                   const std::vector<std::int64_t>& ids) {
  auto read = TRY(store.begin_read_existing());
  auto st = read.conn().prepare(kOneRow);
  if (!st) return store_error();
  std::vector<std::optional<Pending>> out;
  for (std::int64_t id : ids) {
    st->reset();
    if (!st->bind_all(id, owner.connection_id, owner.channel_id, owner.account_key)) return store_error();
    auto row = st->step();
    if (!row) return store_error();
    out.push_back(*row ? row_of(*st) : std::nullopt);
  }
  return out;
}

Result<std::string> chat_session_for(const Store& store, std::string_view connection_id, std::string_view channel_id,
                                     std::string_view event_key, const std::string& fresh, bool replace) {
  return store.write_existing([&](Connection& conn) -> Result<std::string> {
    if (!replace) {
      auto st = conn.prepare(
          "SELECT session_id FROM kesh_channel_pending WHERE connection_id=?1 AND channel_id=?2 AND event_key=?3");
      if (!st || !st->bind_all(connection_id, channel_id, event_key)) return store_error();
      auto row = st->step();
      if (!row) return store_error();
      if (*row && !st->is_null(0) && !st->text(0).empty()) return st->text(0);
    }
    if (!conn.execute("UPDATE kesh_channel_pending SET session_id=?4 WHERE connection_id=?1 AND channel_id=?2 AND "
                      "event_key=?3",
                      connection_id, channel_id, event_key, fresh))
      return store_error();
    return fresh;
  });
}

Result<void> answered(const Store& store, std::int64_t id, const std::vector<std::string>& pieces) {
  Json list = Json::array();
  for (const auto& piece : pieces) list.push_back(piece);
  return store.write_existing([&](Connection& conn) -> Result<void> {
    if (!conn.execute("UPDATE kesh_channel_pending SET pieces=?2,delivered=0,sending=1 WHERE id=?1", id,
                      json::dump(list)))
      return store_error();
    return {};
  });
}

Result<void> progress(const Store& store, std::int64_t id, std::size_t delivered, bool sending) {
  return store.write_existing([&](Connection& conn) -> Result<void> {
    if (!conn.execute("UPDATE kesh_channel_pending SET delivered=?2,sending=?3 WHERE id=?1", id,
                      static_cast<std::int64_t>(delivered), std::int64_t{sending ? 1 : 0}))
      return store_error();
    return {};
  });
}

Result<void> forget(const Store& store, std::int64_t id) {
  return store.write_existing([&](Connection& conn) -> Result<void> {
    if (!conn.execute("DELETE FROM kesh_channel_pending WHERE id=?1", id)) return store_error();
    return {};
  });
}

std::vector<std::string> cut_chars(std::string_view answer, std::size_t max_chars, std::size_t piece_chars) {
  std::vector<std::string> out;
  std::string_view kept = text::take_chars(answer, max_chars);
  while (!kept.empty()) {
    std::string_view piece = text::take_chars(kept, piece_chars);
    out.emplace_back(piece);
    kept.remove_prefix(piece.size());
  }
  return out;
}

std::vector<std::string> cut_bytes(std::string_view answer, std::size_t max_bytes) {
  if (answer.empty()) return {};
  if (answer.size() <= max_bytes) return {std::string(answer)};
  return {std::string(answer.substr(0, text::floor_char_boundary(answer, max_bytes)))};
}

}  // namespace tovira_app_server::channels::delivery
