/*
 * Saves a streaming answer as a row of work_state about once a second, and later deletes that row
 * or moves its message into the stored conversation. Pieces enter a mutex-guarded state through
 * offer, which spawns keep_at; that sleeps until the due time and runs write on the blocking pool.
 * If text arrived during the write, write spawns keep_at again, otherwise the chain ends and the
 * next offer starts a new one. The tasks share ownership of the state, so a pending write can
 * outlive the keeper.
 */
#include "agent_server/turn/streamed.hpp"

#include <mutex>

#include "agent_server/history/streamed.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/sampling.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/result/discard.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
using Clock = std::chrono::steady_clock;
using tovira::platform::Result;

namespace {

// Both the quiet time before the first write and the pause after each write.
constexpr std::chrono::seconds kEvery{1};

// The row is written only while its turn runs and its round is not stored.
constexpr const char* kKeep =
    "INSERT INTO work_state (session_id, kind, body) SELECT ?1, ?2, ?3"
    " WHERE EXISTS (SELECT 1 FROM submissions WHERE session_id = ?1 AND turn_id = ?4 AND state = 'running')"
    " AND NOT EXISTS (SELECT 1 FROM transcript WHERE session_id = ?1 AND message_id = ?5)"
    " ON CONFLICT (session_id, kind) DO UPDATE SET body = excluded.body";

}  // namespace

// The home, the ids and the executor are set before a task can see the state and are then read
// without the lock.
struct AnswerKeeper::State {
  std::filesystem::path home;
  std::string session_id;
  std::string turn_id;
  async::Runtime* executor = nullptr;
  std::mutex mutex;
  // The attempt's answer as far as it came, guarded by the mutex.
  std::string message_id;
  int64_t at = 0;
  std::string text;
  // Counts the pieces: a write that copied version 5 and then finds 7 knows that its row is
  // behind.
  uint64_t version = 0;
  // True while a write is waiting or running, which keeps writes to one at a time.
  bool scheduled = false;
  // Starts at the clock's epoch, so the first write is due at once.
  Clock::time_point next;
};

namespace {

using State = AnswerKeeper::State;

// Declared ahead because write and keep_at start each other.
async::Task<void> keep_at(std::shared_ptr<State> state, Clock::time_point when);

// One write, on the blocking pool; a newer answer that came in meanwhile is written a second on.
void write(const std::shared_ptr<State>& state) {
  // The stream goes on meanwhile: only the copy is made under the lock.
  Json message = Json::object();
  uint64_t version = 0;
  std::string message_id;
  {
    std::lock_guard lock(state->mutex);
    message_id = state->message_id;
    message["ID"] = message_id;
    message["Role"] = "assistant";
    message["Content"] = state->text;
    message["At"] = state->at;
    version = state->version;
  }
  Json kept = Json::object();
  // drop_streamed and fold_streamed find the row by this key through json_extract, so its name
  // must match their SQL.
  kept["turnId"] = state->turn_id;
  kept["message"] = std::move(message);
  std::string body = json::dump(kept);
  // A store that cannot be written now is tried again with the next piece.
  if (auto opened = session_store::open_existing_for_write(state->home); opened && *opened)
    tovira::platform::discard((*opened)->execute(kKeep, state->session_id, std::string_view(history::kStreamedKind),
                                                 sqlite::Unowned{body}, state->turn_id, message_id));
  Clock::time_point again;
  {
    std::lock_guard lock(state->mutex);
    // Counted from the end of the write, so a slow store is given its full pause as well.
    state->next = Clock::now() + kEvery;
    // Compared and cleared under one lock: a piece either raised the version before this or finds
    // the flag down and schedules its own write.
    state->scheduled = state->version != version;
    if (!state->scheduled) return;
    again = state->next;
  }
  state->executor->spawn(keep_at(state, again));
}

// Takes the state by value, because the coroutine must own it across the sleep.
async::Task<void> keep_at(std::shared_ptr<State> state, Clock::time_point when) {
  co_await async::sleep_until(when);
  auto job = [state] { write(state); };
  co_await state->executor->spawn_blocking(std::move(job));
}

}  // namespace

AnswerKeeper::AnswerKeeper(std::filesystem::path home, std::string session_id, std::string turn_id,
                           async::Runtime* executor)
    : first_(Clock::now() + kEvery) {
  // Without an executor the state stays null, which turns offer into a no-op and leaves began()
  // false.
  if (!executor) return;
  state_ = std::make_shared<State>();
  state_->home = std::move(home);
  state_->session_id = std::move(session_id);
  state_->turn_id = std::move(turn_id);
  state_->executor = executor;
}

void AnswerKeeper::offer(const SamplingAttempt& attempt, std::size_t from) {
  if (!state_) return;
  Clock::time_point now = Clock::now();
  if (!started_) {
    // Pieces skipped here are not lost: the first one kept meets an empty message_id and copies
    // the attempt's whole text.
    if (now < first_) return;
    started_ = true;
  }
  Clock::time_point when;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->message_id != attempt.message_id) {
      state_->message_id = attempt.message_id;
      state_->at = attempt.start_ms;
      state_->text = attempt.text;
    } else {
      // Adds what lies past `from`: with 14 bytes of text and `from` 10, the last 4. A `from`
      // beyond the text's end would throw.
      state_->text.append(attempt.text, from);
    }
    state_->version += 1;
    // The pending write copies this piece, or sees the new version when it ends.
    if (state_->scheduled) return;
    state_->scheduled = true;
    when = std::max(now, state_->next);
  }
  state_->executor->spawn(keep_at(state_, when));
}

// A row that still stands is left in place for fold_streamed.
void drop_streamed(const std::filesystem::path& home, std::string_view session_id, std::string_view turn_id) {
  static const std::string sql =
      std::string("DELETE FROM work_state WHERE (session_id, kind) IN (SELECT w.session_id, w.kind FROM work_state w") +
      " WHERE w.session_id = ?1 AND w.kind = ?2 AND json_extract(w.body, '$.turnId') = ?3 AND NOT (" +
      history::kStreamedStands + "))";
  if (auto opened = session_store::open_existing_for_write(home); opened && *opened)
    tovira::platform::discard((*opened)->execute(sql, session_id, std::string_view(history::kStreamedKind), turn_id));
}

// Neither begins nor commits: on an error the caller must roll back, or the message could stay
// appended with its row still there.
Result<void> fold_streamed(sqlite::Connection& conn, std::string_view session_id, std::string_view turn_id) {
  auto kept = history::streamed_answer(conn, session_id, turn_id);
  if (!kept) return tovira::platform::fail(kept.error().message);
  // An empty result skips the append, yet the delete below still runs and clears this turn's row.
  if (*kept) TRY(append_stored(conn, session_id, std::span<const Json>(&**kept, 1)));
  auto gone =
      conn.execute("DELETE FROM work_state WHERE session_id = ? AND kind = ? AND json_extract(body, '$.turnId') = ?",
                   session_id, std::string_view(history::kStreamedKind), turn_id);
  if (!gone) return tovira::platform::fail(gone.error().message);
  return {};
}

}  // namespace tovira_app_server::turn
