#include "agent_server/turn/finish.hpp"

#include <algorithm>

#include "agent_server/common/store_failure.hpp"
#include "agent_server/context/store.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/turn/history_cache.hpp"
#include "agent_server/turn/instructions.hpp"
#include "agent_server/turn/stored_room.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/turn.hpp"
#include "agent_server/turn_store/stamps.hpp"
#include "platform/log/log.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/log/log.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
using tovira::platform::Error;
using tovira::platform::Result;

namespace {

// A file that cannot be opened (or a full disk) is told with the store's file and what stands
// in the way, as every request of the store tells it; any other failure keeps SQLite's text.
std::unexpected<Error> db_error(const sqlite::Error& e) { return std::unexpected(Error(common::store_failure(e))); }

// The connection a warm-up opened on this thread, its write transaction begun, until the
// save here takes both.
struct OpenedAhead {
  std::filesystem::path home;
  std::optional<sqlite::Connection> conn;
  std::optional<sqlite::Transaction> tx;
};
thread_local OpenedAhead* opened_ahead = nullptr;

// The warm-up's connection and transaction, when one ran for `home` on this thread and nobody
// took them yet. The connection stays where it lies while the transaction lives, and goes back
// to the pool as this is dropped (declared before the transaction, dropped after it), as the
// save's own connection would.
class TakenAhead {
 public:
  explicit TakenAhead(const std::filesystem::path& home) {
    if (opened_ahead && opened_ahead->tx && opened_ahead->home == home) from_ = opened_ahead;
  }
  TakenAhead(const TakenAhead&) = delete;
  TakenAhead& operator=(const TakenAhead&) = delete;
  ~TakenAhead() {
    if (from_) from_->conn.reset();
  }
  sqlite::Connection* connection() const { return from_ ? &*from_->conn : nullptr; }
  std::optional<sqlite::Transaction> transaction() {
    if (!from_ || !from_->tx) return std::nullopt;
    std::optional<sqlite::Transaction> tx(std::move(from_->tx));
    from_->tx.reset();
    return tx;
  }

 private:
  OpenedAhead* from_ = nullptr;
};

Result<sqlite::Connection> open_for_write(const std::filesystem::path& home) {
  auto opened = session_store::open_existing_for_write(home);
  if (!opened) return db_error(opened.error());
  if (!*opened) return tovira::platform::fail(store_texts::kNoDatabase);
  return std::move(**opened);
}

// The session's stored message array as text, read inside the caller's transaction. With
// `kept`, a text the history cache holds the parsed array of comes from the cache (its array
// and lineage set in `kept`) instead of being copied out of the row, and is not read at all
// when the row's stamp is the one kept with it.
Result<std::string> stored_text(sqlite::Connection& conn, std::string_view session_id,
                                std::optional<history_cache::Kept>* kept = nullptr) {
  if (kept)
    if (auto stamp = history_stamp(conn, session_id))
      if (auto hit = history_cache::take_stamped(session_id, *stamp)) {
        std::string text = std::move(hit->text);
        *kept = std::move(hit);
        return text;
      }
  auto st = conn.prepare("SELECT messages FROM sessions WHERE id=?");
  if (!st) return db_error(st.error());
  if (auto b = st->bind(1, session_id); !b) return db_error(b.error());
  auto row = st->step();
  if (!row) return db_error(row.error());
  if (!*row) return tovira::platform::fail("Query returned no rows");
  if (kept && st->type(0) == sqlite::Type::Text)
    if (auto hit = history_cache::take_text(session_id, st->text_view(0))) {
      std::string text = std::move(hit->text);
      *kept = std::move(hit);
      return text;
    }
  auto text = st->get_text(0);
  if (!text) return db_error(text.error());
  return std::move(*text);
}

Result<Json> parse_array(std::string_view text) {
  Json array = TRY(json::parse(text));
  if (!array.is_array()) return tovira::platform::fail(json::invalid_type(array, "a sequence"));
  return array;
}

// True when the text has no white space outside its strings, as every writer of the
// column renders it.
bool compact_outside_strings(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

enum class Known { nothing, valid, compact_and_valid };

using stored_room::give_room;
using stored_room::room_for;
using stored_room::without_room;

std::vector<std::string> printed(std::span<const Json> messages) {
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  for (const Json& m : messages) texts.push_back(json::dump(m));
  return texts;
}

// A long conversation is not rebuilt as a tree when its stored text is already compact: the
// text is checked in full (unless the caller knows it), and the new messages follow its last
// element.
bool extendable(std::string_view stored, Known known) {
  stored = without_room(stored);
  if (stored.size() < 2) return false;
  return known == Known::compact_and_valid ||
         (stored.front() == '[' && stored.back() == ']' && compact_outside_strings(stored) &&
          (known == Known::valid || Json::accept(stored)));
}

// Appends the printed messages after the last element of `out`, a compact array's text.
void append_printed(std::string& out, const std::vector<std::string>& texts) {
  bool empty = out.size() == 2;
  out.pop_back();
  for (const std::string& t : texts) {
    if (!empty) out.push_back(',');
    out += t;
    empty = false;
  }
  out.push_back(']');
}

std::size_t appended_size(std::string_view stored, const std::vector<std::string>& texts) {
  std::size_t size = stored.size();
  for (const std::string& t : texts) size += t.size() + 1;
  return size;
}

// `texts` are the messages as json::dump prints them, when the caller has them already.
Result<std::string> append_to_text(std::string_view stored, std::span<const Json> messages, Known known,
                                   const std::vector<std::string>* texts = nullptr) {
  if (extendable(stored, known)) {
    std::vector<std::string> own;
    if (!texts) {
      own = printed(messages);
      texts = &own;
    }
    // One allocation: the text runs to megabytes.
    std::string_view array = without_room(stored);
    std::size_t size = appended_size(array, *texts);
    std::string out;
    out.reserve(std::max(stored.size(), size + room_for(size)));
    out.append(array);
    append_printed(out, *texts);
    give_room(out, stored.size());
    return out;
  }
  Json array = TRY(parse_array(stored));
  for (const Json& m : messages) array.push_back(m);
  std::string out = json::dump(array);
  give_room(out, stored.size());
  return out;
}

// As append_to_text, extending the caller's own copy of the text where it can: a long
// conversation's text is extended where it lies, turn after turn, instead of being copied
// whole for every write. A new copy is made with capacity for its room.
Result<std::string> append_to_owned(std::string stored, std::span<const Json> messages, Known known,
                                    const std::vector<std::string>* texts = nullptr) {
  if (!extendable(stored, known)) return append_to_text(stored, messages, known, texts);
  std::vector<std::string> own;
  if (!texts) {
    own = printed(messages);
    texts = &own;
  }
  std::size_t stored_size = stored.size();
  stored.resize(without_room(stored).size());
  std::size_t size = appended_size(stored, *texts);
  if (stored.capacity() < size) {
    std::string grown;
    grown.reserve(size + room_for(size));
    grown.append(stored);
    stored = std::move(grown);
  }
  append_printed(stored, *texts);
  give_room(stored, stored_size);
  return stored;
}

}  // namespace

Result<std::string> appended_array(std::string_view stored, std::span<const Json> messages) {
  return append_to_text(stored, messages, Known::nothing);
}

Result<std::string> extended_kept_array(std::string stored, std::span<const Json> messages) {
  return append_to_owned(std::move(stored), messages, Known::compact_and_valid);
}

Result<std::string> extended_parsed_array(std::string stored, std::span<const Json> messages) {
  return append_to_owned(std::move(stored), messages, Known::valid);
}

namespace {

template <typename T>
Result<void> check(const sqlite::Expected<T>& r) {
  if (!r) return db_error(r.error());
  return {};
}

// With `context`, its "contextUsage" record is set in the same UPDATE: every UPDATE rewrites
// the whole row, a long conversation's messages included. Gives whether the context usage
// needs nothing more (set, or the session's model is no longer the turn's); when setting it
// fails, the messages are written without it.
Result<bool> append_messages(sqlite::Connection& conn, std::string_view session_id, std::span<const Json> messages,
                             const ContextUsage* context = nullptr) {
  // A text this process parsed is known to be a valid array and need not be checked again.
  std::optional<history_cache::Kept> parsed;
  std::string stored = TRY(stored_text(conn, session_id, &parsed));
  // Each message is printed once, for its transcript row and for the stored array.
  std::vector<std::string> bodies = printed(messages);
  std::string array =
      TRY(append_to_owned(std::move(stored), messages, parsed ? Known::compact_and_valid : Known::nothing, &bodies));
  int64_t now = tovira::platform::time::system_clock().now_ms();
  bool context_done = false;
  bool written = false;
  // The new array holds all of the old one: zeroing the old one's pages would hide nothing.
  std::optional<sqlite::KeepFreedPages> keep(std::in_place, conn, array.size());
  if (context) {
    // A config the JSON functions refuse fails the statement before it writes anything (no
    // changes); an error that ended the whole transaction (a full disk) must not let the write
    // go on outside it.
    auto with_record = [&](const std::string& sql, auto&&... args) -> Result<std::optional<int64_t>> {
      auto done = conn.execute(sql, sqlite::Unowned{array}, now, args...);
      if (!done && !conn.in_transaction()) return db_error(done.error());
      return done ? std::optional<int64_t>(*done) : std::nullopt;
    };
    bool refused = false;
    // One statement compares the model and writes; a row it leaves unchanged holds the model
    // in another text (or another model), which the comparison below settles.
    if (auto write = context::input_record_write(context->model, context->input, context->route)) {
      static const std::string sql =
          "UPDATE sessions SET messages=?1,updated_at=?2,config=" + context::with_input_record(3) +
          " WHERE id=?4 AND " + context::with_model_text(5);
      auto changed = TRY(with_record(sql, write->record, session_id, write->model));
      written = context_done = changed && *changed != 0;
      refused = !changed;
    }
    if (!written && !refused) {
      auto record = context::input_record_in(conn, session_id, context->model, context->input, context->route);
      if (!record && !conn.in_transaction()) return tovira::platform::fail(record.error().message());
      if (record && !*record) {
        context_done = true;
      } else if (record) {
        static const std::string sql =
            "UPDATE sessions SET messages=?1,updated_at=?2,config=" + context::with_input_record(3) + " WHERE id=?4";
        written = context_done = TRY(with_record(sql, **record, session_id)).has_value();
      }
    }
  }
  if (!written)
    TRY(check(conn.execute("UPDATE sessions SET messages=?,updated_at=? WHERE id=?", sqlite::Unowned{array}, now,
                           session_id)));
  keep.reset();
  auto insert = conn.prepare("INSERT INTO transcript (session_id,message_id,body) VALUES (?,?,?)");
  if (!insert) return db_error(insert.error());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    insert->reset();
    std::optional<std::string_view> id = json::get_str(messages[i], "ID");
    TRY(check(insert->bind_all(session_id, id, std::string_view(bodies[i]))));
    TRY(check(insert->run()));
  }
  if (parsed)
    history_cache::keep_appended(std::string(session_id), std::move(array), std::move(parsed->parsed), messages,
                                 history_stamp(conn, session_id), parsed->lineage);
  return context_done;
}

// Usage rows are worth less than the turn's messages and state: a failure here is
// printed and rolled back on its own, and the turn's write goes on.
void record_usage(sqlite::Connection& conn, std::string_view session_id, std::span<const usage::Event> events) {
  auto savepoint = sqlite::Savepoint::begin(conn, "turn_usage");
  sqlite::Expected<void> written = savepoint ? usage::write_events(conn, session_id, events)
                                             : sqlite::Expected<void>(std::unexpected(savepoint.error()));
  if (written) written = savepoint->release();
  if (!written) {
    if (savepoint) savepoint->rollback();
    std::string line = fill(store_texts::kUsageFailed, {written.error().message});
    tovira::platform::log::write(line);
  }
}

// As context::save_input, inside the final save: a failure is printed and rolled back on its
// own, like a failed standalone save, and the turn's write goes on. Gives the failure's text.
std::string record_context(sqlite::Connection& conn, std::string_view session_id, const ContextUsage& context) {
  auto savepoint = sqlite::Savepoint::begin(conn, "turn_context");
  std::string failure;
  if (!savepoint) {
    failure = savepoint.error().message;
  } else if (auto saved = context::save_input_in(conn, session_id, context.model, context.input, context.route);
             !saved) {
    failure = saved.error().message();
  } else if (auto released = savepoint->release(); !released) {
    failure = released.error().message;
  }
  if (failure.empty()) return failure;
  if (savepoint) savepoint->rollback();
  std::string line = fill(texts::kContextUsageNotStored, {failure});
  tovira::platform::log::write(line);
  return failure;
}

}  // namespace

std::move_only_function<void()> open_ahead(std::filesystem::path home) {
  // Owns what it opened; only the thread that ran it ever points at it.
  struct Warm {
    std::unique_ptr<OpenedAhead> ahead;
    Warm(Warm&&) = default;
    explicit Warm(std::filesystem::path home)
        : ahead(std::make_unique<OpenedAhead>(OpenedAhead{std::move(home), {}})) {}
    ~Warm() {
      if (ahead && opened_ahead == ahead.get()) opened_ahead = nullptr;
    }
    void operator()() {
      // A missing or failing file, or a transaction that cannot begin, is left to the save
      // itself, which reports it as ever.
      auto opened = session_store::open_existing_for_write(ahead->home);
      if (!opened || !*opened) return;
      ahead->conn = std::move(**opened);
      auto tx = sqlite::Transaction::begin(*ahead->conn, sqlite::Begin::Immediate);
      if (!tx) return;
      ahead->tx.emplace(std::move(*tx));
      opened_ahead = ahead.get();
    }
  };
  return Warm(std::move(home));
}

void save_context_usage(const std::filesystem::path& home, const std::string& session_id, const ContextUsage& usage) {
  auto saved = context::save_input(home, session_id, usage.model, usage.input, usage.route);
  if (!saved) {
    std::string line = fill(texts::kContextUsageNotStored, {saved.error().message()});
    tovira::platform::log::write(line);
  }
}

Result<void> finish_accounted(const std::filesystem::path& home, std::string_view session_id, std::string_view turn_id,
                              std::span<const Json> messages, std::optional<std::string_view> state,
                              std::span<const usage::Event> usage, const ContextUsage* context) {
  // The connection outlives its transaction, whichever of the two opened it.
  std::optional<sqlite::Connection> own;
  TakenAhead ahead(home);
  std::optional<sqlite::Transaction> tx = ahead.transaction();
  if (!tx) {
    own.emplace(TRY(open_for_write(home)));
    auto begun = sqlite::Transaction::begin(*own, sqlite::Begin::Immediate);
    if (!begun) return db_error(begun.error());
    tx.emplace(std::move(*begun));
  }
  sqlite::Connection& conn = own ? *own : *ahead.connection();
  // With messages to append, the context usage joins their UPDATE; whatever that cannot do
  // (the config refused) is left to the usage's own save, as before.
  bool context_done = false;
  bool appended = false;
  if (context && !messages.empty()) {
    context_done = TRY(append_messages(conn, session_id, messages, context));
    appended = true;
  }
  if (context && !context_done) {
    std::string failure = record_context(conn, session_id, *context);
    // A failure that ended the whole transaction (a full disk) leaves nothing to write into:
    // the turn's messages must not go on in statements of their own.
    if (!conn.in_transaction()) return tovira::platform::fail(failure);
  }
  if (!messages.empty() && !appended) TRY(append_messages(conn, session_id, messages));
  if (state)
    TRY(check(conn.execute("UPDATE submissions SET state=? WHERE session_id=? AND turn_id=? AND state='running'",
                           *state, session_id, turn_id)));
  if (!usage.empty()) record_usage(conn, session_id, usage);
  TRY(check(tx->commit()));
  return {};
}

Result<void> append_stored(sqlite::Connection& conn, std::string_view session_id, std::span<const Json> messages) {
  TRY(append_messages(conn, session_id, messages));
  return {};
}

Result<void> finish(const std::filesystem::path& home, std::string_view session_id, std::string_view turn_id,
                    std::span<const Json> messages, std::optional<std::string_view> state) {
  return finish_accounted(home, session_id, turn_id, messages, state, {});
}

Result<void> remember_media_context(const std::filesystem::path& home, std::string_view session_id,
                                    const Json& media_message, std::string_view key, std::string_view value) {
  sqlite::Connection conn = TRY(open_for_write(home));
  auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate);
  if (!tx) return db_error(tx.error());
  // A long conversation this process turned last is not parsed again.
  std::optional<history_cache::Kept> kept;
  std::string text = TRY(stored_text(conn, session_id, &kept));
  Json array = kept ? std::move(kept->parsed) : TRY(parse_array(text));
  auto id = json::get_str(media_message, "ID");
  if (!id) return tovira::platform::fail(store_texts::kMediaWithoutId);
  Json* stored = nullptr;
  for (Json& m : array)
    if (json::get_str(m, "ID") == id) {
      stored = &m;
      break;
    }
  if (!stored) return tovira::platform::fail(store_texts::kMediaNotStored);
  (*stored)[std::string(key)] = std::string(value);
  auto changed = conn.execute("UPDATE transcript SET body=? WHERE session_id=? AND message_id=?", json::dump(*stored),
                              session_id, *id);
  if (!changed) return db_error(changed.error());
  if (*changed != 1) return tovira::platform::fail(store_texts::kMediaRowMissing);
  std::string rendered = json::dump(array);
  give_room(rendered, text.size());
  TRY(check(conn.execute("UPDATE sessions SET messages=? WHERE id=?", rendered, session_id)));
  std::optional<int64_t> stamp = history_stamp(conn, session_id);
  TRY(check(tx->commit()));
  // Parsing the rendered text gives the array back unless the value's bytes were replaced.
  if (tovira::platform::text::valid_utf8(value))
    history_cache::keep(std::string(session_id), std::move(rendered), std::move(array), stamp);
  return {};
}

void report_unmarked(std::string_view session_id, std::string_view why) {
  std::string line = "Failed to mark a submission of session ";
  line += session_id;
  line += " uncertain: ";
  line += why;
  tovira::platform::log::line(line);
}

void abandon(Turn turn) {
  // A turn that will not run must not leave its submission 'running', which would block
  // the session; when even that fails, nobody waits to be told but the log.
  if (auto marked = finish_accounted(turn.home, turn.session_id, turn.turn_id, {}, "uncertain", {}); !marked)
    report_unmarked(turn.session_id, marked.error().message);
}

}  // namespace tovira_app_server::turn
