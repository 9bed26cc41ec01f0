// What a round has streamed, kept in the store while it streams (the row of
// history/streamed.hpp), so that a kill of the program in the middle of an answer loses at
// most the last second of it; and what becomes of that row when the user settles the
// cut-off turn (resumes or dismisses it): the kept answer joins the stored conversation.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}
namespace tovira::platform::sqlite {
class Connection;
}

namespace tovira_app_server::turn {

class SamplingAttempt;

// Writes the answer streamed so far at most once a second. The first write waits until the
// turn has run a second, so a turn that ends sooner writes nothing and pays only a look at
// the clock per piece; after that the last piece is kept within a second of its arrival, also
// when the stream then stalls. Writes run on the blocking pool, one at a time, and write
// nothing once the round is stored or the turn no longer runs, so one that comes late never
// outlives its round. Without a runtime it keeps nothing.
class AnswerKeeper {
 public:
  AnswerKeeper() = default;
  AnswerKeeper(std::filesystem::path home, std::string session_id, std::string turn_id,
               tovira::platform::async::Runtime* executor);

  // After a piece of the attempt's answer came in: `from` is where its text stood before.
  void offer(const SamplingAttempt& attempt, std::size_t from);
  // Whether it began keeping (the turn streamed past its first second): the turn's end then
  // takes away a row that no longer stands.
  bool began() const { return started_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point first_;
  bool started_ = false;
};

// Takes away the session's kept answer of this turn once it no longer stands (its round was
// stored, or the turn ended otherwise); a failure is left to the next keep, which replaces it.
void drop_streamed(const std::filesystem::path& home, std::string_view session_id, std::string_view turn_id);

// Inside the caller's transaction: the kept answer of the cut-off turn `turn_id`, when it
// stands, joins the stored conversation, and the row goes.
tovira::platform::Result<void> fold_streamed(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                             std::string_view turn_id);

}  // namespace tovira_app_server::turn
