// What a transport that keeps its place in the platform's stream (Telegram's update offset,
// WeChat's relay cursor) has taken in and not yet served. Such a transport reaches a message
// only by storing every one ahead of it, whoever sent them, since one step of its place
// confirms a whole batch; but storing is not answering. The stored messages wait for their
// turns in the stream inbox's room under the rule the kinds that can refuse a message keep
// (Inbox::room, the chats served in turn); what a chat sent past its room stays in the store,
// only its row id held here, and moves into the room as the chat's earlier messages are
// served. So one chat's backlog, however long, never holds back another chat's message, and
// memory holds no more messages than the room. The store keeps at most kStoredRoom of them
// per worker: past that the transport takes nothing in until some are served, and the
// platform keeps the rest for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::delivery {

// Messages a worker keeps stored, waiting in the room or held in the store, at most.
inline constexpr std::size_t kStoredRoom = 256;

class Backlog {
 public:
  // Reads held messages back, as `delivery::reread` does.
  using Reader =
      std::function<tovira::platform::Result<std::vector<std::optional<Pending>>>(const std::vector<std::int64_t>&)>;

  explicit Backlog(Reader read) : read_(std::move(read)) {}
  // Over the pending rows of `owner` in `store`.
  Backlog(Store store, Owner owner);

  // A message the transport has stored (or found stored as it starts): it waits in the room
  // when its chat has room there and nothing held, else it is held in the store.
  void take(Pending message);
  // The next message to serve (Inbox::next), once held messages have moved into the room as
  // far as their chats have room; none when nothing can be served now. A store that cannot
  // be read now leaves them held: its error, and they are tried again at the next call.
  tovira::platform::Result<std::optional<Pending>> next();
  // The work for the chat's message has ended, however it went.
  void release(const std::string& chat) { inbox_.release(chat); }

  // Messages taken and not yet served: waiting in the room or held in the store.
  std::size_t stored() const { return inbox_.queued() + held_count_; }
  std::size_t waiting() const { return inbox_.queued(); }
  // How many more the transport may take in now; none: it pauses.
  std::size_t room_left() const { return stored() >= kStoredRoom ? 0 : kStoredRoom - stored(); }

 private:
  struct Held {
    std::int64_t id;
    bool resumed;
  };
  // The first held message of the chat whose turn it is moves in; false when no chat with
  // messages held has room.
  tovira::platform::Result<bool> move_in();

  Reader read_;
  stream_inbox::Inbox<Pending> inbox_;
  // By chat, in the order taken; `turns_` lists those chats, the one waiting longest first.
  std::map<std::string, std::deque<Held>, std::less<>> held_;
  std::deque<std::string> turns_;
  std::size_t held_count_ = 0;
};

}  // namespace tovira_app_server::channels::delivery
