/*
 * Loads the session row a turn starts from and composes the head of its system instructions.
 * Loading tries the history cache by the row's stamp first, then reads the row, and then tries the
 * cache again by the text itself, so a long conversation is read or copied only when neither
 * matches. Composing works purely on the values passed in and touches no database.
 */
#include "agent_server/turn/instructions.hpp"

#include <array>

#include "agent_server/session_store/store.hpp"
#include "agent_server/turn/history_cache.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn_store/stamps.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;

namespace {

// Databases made before archiving existed lack `archived_at` until a session is first
// archived; the column is looked up only when the usual statement fails, so a turn does not
// scan the table's schema. A turn also asks whether the session has transcript rows yet: read
// with the row, one statement fewer. A text already kept is not read (NULL in its place).
const std::string& session_sql(bool legacy, bool transcript, bool messages) {
  // Built once, on the first call, so the returned references stay valid. Bit 1 is legacy, 2
  // transcript, 4 messages: index 6 selects config, messages, workdir and the EXISTS value, with
  // the archive filter. Columns 0 to 2 keep their places in every variant because NULL stands in
  // for unread messages; the callers' column numbers depend on this.
  static const auto texts = [] {
    std::array<std::string, 8> out;
    for (int i = 0; i < 8; ++i) {
      std::string& sql = out[i];
      sql = (i & 4) ? "SELECT config,messages,workdir" : "SELECT config,NULL,workdir";
      if (i & 2) sql += ",EXISTS(SELECT 1 FROM transcript WHERE session_id = sessions.id)";
      sql += " FROM sessions WHERE id = ?";
      if (!(i & 1)) sql += " AND archived_at = 0";
    }
    return out;
  }();
  return texts[(legacy ? 1 : 0) | (transcript ? 2 : 0) | (messages ? 4 : 0)];
}

}  // namespace

std::expected<std::pair<std::string, std::string>, TurnError> active_session(tovira::platform::sqlite::Connection& conn,
                                                                             std::string_view session_id,
                                                                             std::string* workdir, bool* has_transcript,
                                                                             std::optional<history_cache::Kept>* kept) {
  namespace sqlite = tovira::platform::sqlite;
  // The row's stamp names the text kept of it: the megabytes of a long conversation need not
  // be read, let alone compared.
  std::optional<history_cache::Kept> stamped;
  if (kept)
    if (auto stamp = history_stamp(conn, session_id)) stamped = history_cache::take_stamped(session_id, *stamp);
  // Three results: an error, an empty optional when no row matches, or the statement itself, still
  // standing on its row so that its columns can be read later.
  auto stepped = [&](const std::string& sql) -> sqlite::Expected<std::optional<sqlite::Statement>> {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, session_id); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<sqlite::Statement>();
    return std::optional<sqlite::Statement>(std::move(*st));
  };
  bool transcript = has_transcript != nullptr;
  auto found = stepped(session_sql(false, transcript, !stamped));
  if (!found) {
    // The first statement can fail for other reasons too. Only a missing column leads to the
    // legacy statement; if the column exists, the first error is reported.
    auto has = session_store::has_column(conn, "archived_at");
    if (!has) return std::unexpected(TurnError::internal(has.error()));
    if (*has) return std::unexpected(TurnError::internal(found.error()));
    found = stepped(session_sql(true, transcript, !stamped));
    if (!found) return std::unexpected(TurnError::internal(found.error()));
  }
  // A missing session and an archived one look the same here, since the filter is part of the
  // statement.
  if (!*found) return std::unexpected(TurnError::invalid(texts::kSessionGone));
  sqlite::Statement& st = **found;
  auto config = st.get_text(0);
  if (!config) return std::unexpected(TurnError::internal(config.error()));
  std::optional<history_cache::Kept> hit = std::move(stamped);
  // Looked up through a view, so the text is copied out of the row only on a miss. After a stamp
  // hit this column is NULL and must not be consulted.
  if (kept && !hit && st.type(1) == sqlite::Type::Text) hit = history_cache::take_text(session_id, st.text_view(1));
  // A hit's text is moved into the result before the hit goes to `kept`, so callers must take the
  // text from the returned pair, not from `kept`.
  auto messages = hit ? sqlite::Expected<std::string>(std::move(hit->text)) : st.get_text(1);
  if (!messages) return std::unexpected(TurnError::internal(messages.error()));
  if (hit) *kept = std::move(hit);
  // The optional outputs are filled one after another, so they are meaningful only when the call
  // succeeds.
  if (workdir) {
    auto dir = st.get_text(2);
    if (!dir) return std::unexpected(TurnError::internal(dir.error()));
    *workdir = std::move(*dir);
  }
  if (has_transcript) {
    auto exists = st.get_i64(3);
    if (!exists) return std::unexpected(TurnError::internal(exists.error()));
    *has_transcript = *exists != 0;
  }
  return std::pair<std::string, std::string>(std::move(*config), std::move(*messages));
}

std::string session_instructions(const std::vector<Json>& history, const Json& config, std::string_view local_time,
                                 bool english) {
  // Only the first history entry can supply the system message. Once found it wins over the
  // configured text, even if it is empty.
  std::optional<std::string> stored;
  if (!history.empty())
    if (json::get_str(history.front(), "Role") == "system")
      if (auto content = json::get_str(history.front(), "Content")) stored = std::string(*content);
  std::string configured;
  if (auto c = json::get_str(config, "instructions")) configured = *c;
  const std::string& base = stored ? *stored : configured;

  std::string head;
  std::string extra;
  // Everything from the memory heading on is cut from the base, and the configured text follows in
  // its place. Without a heading `extra` stays empty and leaves a blank line in the result.
  if (auto at = base.find(texts::kMemoryHeading); at != std::string::npos) {
    head = base.substr(0, at);
    extra = configured;
  } else {
    head = base;
  }
  if (stored) {
    // Language sentences of an earlier composition are replaced by the current one.
    std::string kept;
    std::size_t pos = 0;
    // Goes line by line, keeping each line's own ending: "A\nB" gives "A\n" and then "B". Only a
    // line that equals a language sentence as a whole is dropped, compared without its trailing CR
    // or LF; a sentence inside a longer line stays.
    while (pos < head.size()) {
      std::size_t nl = head.find('\n', pos);
      std::size_t end = nl == std::string::npos ? head.size() : nl + 1;
      std::string_view line(head.data() + pos, end - pos);
      std::string_view bare = line;
      while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
      if (bare != texts::kEnglishSentence && bare != texts::kChineseSentence) kept += line;
      pos = end;
    }
    // Replaced only after the loop, because `line` points into `head`.
    head = std::move(kept);
  }
  std::string_view language = english ? texts::kEnglishSentence : texts::kChineseSentence;
  return head + "\n" + extra + "\n" + std::string(language) + "\n" + fill(texts::kTimeSentence, {local_time});
}

}  // namespace tovira_app_server::turn
