// The one road every admitted chat message takes, whatever its transport. The transport's
// admission stores the message as pending in the transaction that takes it in (its receipt,
// offset or cursor and the chat's binding); from then on the message lives in that row until
// its work is over: the turn answers it, the answer is kept cut into its pieces, each piece
// sent is recorded, and a worker that starts again (after a stop, a lost connection or a
// killed process) serves what it finds there first, resuming at the first piece not yet
// sent. A piece that may or may not have reached the chat when the process died is sent
// again only where the platform drops a repeat; elsewhere it is skipped and the user told.
// Where the platform can no longer take the reply, the worker's status and the session say
// so. Each transport keeps only what its platform differs in: the `Courier`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/media/media.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::delivery {

// Whose messages a row holds: the connection, its kind, and the key of its bot account (a
// new account of the connection does not serve the old one's messages).
struct Owner {
  std::string connection_id;
  std::string channel_id;
  std::string account_key;
};

// One admitted message, as stored until its work is over.
struct Pending {
  std::int64_t id = 0;
  std::string event_key;  // the message's key; its turn's request id is made from it
  std::string chat_key;   // the binding's external key
  std::string sender;     // a group chat's sender; empty in a direct chat
  std::string text;       // what the agent is asked
  Json message;           // the transport's own record: how to reply, what to download
  // The answer cut into what is sent, once the turn has answered.
  std::optional<std::vector<std::string>> pieces;
  std::size_t delivered = 0;  // pieces the chat has
  bool sending = false;       // piece `delivered` may be on its way
  bool resumed = false;       // read back from the store: an earlier run took it in
};

// The admission of new messages to a worker's waiting room (waiting_room.hpp).
class Admission;

// Stores the message inside the caller's open write transaction (the one that admits it) and
// gives it its row id, after `admission` has decided what it waits for: a turn, or (its chat
// past its share of the room) the busy answer, kept with it. A message already pending under
// the same key is left as it is.
tovira::platform::Result<Pending> keep(Connection& conn, const Owner& owner, Pending message, Admission& admission);

// The owner's pending messages in the order they were taken in, marked resumed. Rows of
// another bot account of the connection, and of connections that no longer exist, go.
tovira::platform::Result<std::vector<Pending>> load(const Store& store, const Owner& owner);

// The owner's messages `ids` as stored now, read in one snapshot: each its message (not
// marked resumed), or none where its row is gone or cannot be read.
tovira::platform::Result<std::vector<std::optional<Pending>>> reread(const Store& store, const Owner& owner,
                                                                     const std::vector<std::int64_t>& ids);

// The session a pending message's chat gets when it has none to take the message: the one an
// earlier run chose for the message (kept with its row before that session was made, so one
// that ended between making it and binding the chat is found again), else `fresh`, kept now.
// `replace`: the earlier choice is gone, `fresh` takes its place. A message not kept as
// pending gets `fresh`.
tovira::platform::Result<std::string> chat_session_for(const Store& store, std::string_view connection_id,
                                                       std::string_view channel_id, std::string_view event_key,
                                                       const std::string& fresh, bool replace);

// `load` as a worker starts: a store that cannot be read now (moved away for a moment, held)
// is read again after the pauses of `retry_pauses`; its error once no try is left or the
// worker stops first (the rows then stay for the next worker). `owner` is kept by value: the
// read runs after the call that names it has ended.
tovira::platform::async::Task<tovira::platform::Result<std::vector<Pending>>> load_at_start(
    const Store& store, Owner owner, tovira::platform::async::CancellationToken cancel);

// The answer's cut: its first `max_chars` characters in pieces of `piece_chars` characters
// (Unicode scalar values); none for an empty answer.
std::vector<std::string> cut_chars(std::string_view answer, std::size_t max_chars, std::size_t piece_chars);
// One piece: the longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::vector<std::string> cut_bytes(std::string_view answer, std::size_t max_bytes);

// What one transport differs in when it answers a message.
class Courier {
 public:
  virtual ~Courier() = default;

  // The chat's route for the message now: none when the bot changed or the chat is no
  // longer routable.
  virtual tovira::platform::Result<std::optional<bindings::Route>> route(const Pending& message) = 0;
  // Before the turn: downloads what came with the message into `media` (noting failures in
  // `text`), shows a placeholder. True when the route is to be read again afterwards.
  virtual tovira::platform::async::Task<tovira::platform::Result<bool>> prepare(Pending& message, std::string& text,
                                                                                InboundMedia& media);
  // Follows the turn's notifications, where the transport shows the answer as it is written.
  virtual Notify follow(Pending& message);
  // Awaits the turn; a transport may show progress meanwhile (a typing indicator, a stream).
  virtual tovira::platform::async::Task<Reply> answer(Pending& message, tovira::platform::async::Task<Reply> turn);
  // The text the chat gets in place of a missing or failed answer; none: nothing is sent. A
  // message the agent refused to take in is always told so.
  virtual std::optional<std::string> stand_in(const Reply& reply) const;
  // The answer as the pieces the chat gets.
  virtual std::vector<std::string> cut(std::string_view answer) const = 0;
  // Whether the platform drops a piece it already took when it is sent again.
  virtual bool repeat_safe() const = 0;
  // Why the platform can no longer take a reply to the message; none while it can.
  virtual std::optional<std::string> expired(const Pending& message) const;
  virtual tovira::platform::async::Task<tovira::platform::Result<void>> send(const Pending& message, std::size_t index,
                                                                             const std::string& piece) = 0;
  // The delivery ends without the rest of its pieces (the route changed): a stream the chat
  // shows unfinished is closed.
  virtual tovira::platform::async::Task<void> abandon(const Pending& message);
  // The delivery stops before its work is over (a stop, a store that cannot be read now) and
  // the next run goes on with the message: a stream the chat shows unfinished is closed.
  virtual tovira::platform::async::Task<void> suspend(const Pending& message);
  // Publishes a failure as the worker's last error (never called once stopping).
  virtual void report(std::string_view error) = 0;
};

// The pauses before a message is tried again when the cause of its failure may pass (a
// database another connection holds locked, a lock waited on past its time, a store that
// could not be read): a few tries, within about a minute with the lock waits, then the step
// is given up for this run and the message stays for the next one.
std::span<const std::chrono::milliseconds> retry_pauses();
// Waits the pause before retry `retry` (0 for the first): false when no retry is left, or
// `cancel` fired or an orderly stop of `store` was asked for first (the message then stays
// for the next run).
tovira::platform::async::Task<bool> pause_before_retry(const Store& store, std::size_t retry,
                                                       tovira::platform::async::CancellationToken cancel);

// Waits the pause before try `retry` (0 for the first) of a step whose store has to come
// back before the message can go on (a disk with no room left, a database held, a file moved
// away): pauses that grow to a few seconds and never run out, since a message taken in is
// never given up for such a cause. False once `cancel` fired or an orderly stop of `store`
// was asked for (the message then stays for the next run).
tovira::platform::async::Task<bool> wait_for_store(const Store& store, std::size_t retry,
                                                   tovira::platform::async::CancellationToken cancel);

// Answers one pending message through `courier`: true when its work is over (the row is
// gone), false when the worker stopped first (the row stays for the next one).
tovira::platform::async::Task<bool> serve(const Store& store, const Agent& agent, Courier& courier, Pending message,
                                          tovira::platform::async::CancellationToken cancel);

}  // namespace tovira_app_server::channels::delivery
