// The one rule every kind takes admitted messages in by, and the room they wait in for their
// turns, whatever the transport.
//
// A new message of an approved chat waits for a turn while its chat has room: the room holds
// stream_inbox::kQueueRoom and keeps its last share for chats with nothing waiting
// (Inbox::room), and the chats are served in turn, so however many chats write faster than
// their turns end, a chat that writes once finds a place and is served at the next free turn,
// never behind another chat's backlog. A message of a chat past its share is answered at
// once, and once, with the busy text instead of a turn: it is kept as pending like any other
// (its answer already written), so it is answered exactly once across restarts, and it is sent
// on a lane of its own, one at a time with the chats in turn, so that neither its own chat's
// turns nor any other chat's wait behind it (one at a time: the store's writes a flood's
// answers cost never crowd out those that take the next messages in). Of such answers only
// the row ids are held
// in memory. Past `kAnswerRoom` of them stored a transport takes nothing more in until some
// have gone out: one whose platform delivers again refuses the message, one that polls asks
// for no more (the platform keeps them), one that can do neither holds it for another try.
//
// A message found stored as a worker starts goes back to the lane of what it waits for; one
// past its chat's room waits in the store by its row id and moves into the room in order as
// the chat's earlier ones are served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::delivery {

// Busy answers a worker keeps stored, waiting to go out, at most.
inline constexpr std::size_t kAnswerRoom = 1024;
// Chats whose answers go out at the same time.
inline constexpr std::size_t kAnswerLanes = 1;

class WaitingRoom;

// The admission of new messages: one batch's decisions, each taken on the room as the batch so
// far left it. Nothing changes in the room until the messages kept are taken.
class Admission {
 public:
  // Whether a message may be taken in now at all.
  bool open() const;
  // Decides for a message about to be kept: it waits for a turn, or its chat is past its share
  // and it gets the busy text as its answer (its pieces).
  void admit(Pending& message);

 private:
  friend class WaitingRoom;
  Admission(const WaitingRoom& room, bool always_open) : room_(&room), always_open_(always_open) {}

  const WaitingRoom* room_;
  bool always_open_;
  std::map<std::string, std::size_t, std::less<>> turns_;  // this batch's waiting, by chat
  std::size_t turn_count_ = 0;
  std::size_t answers_ = 0;
};

class WaitingRoom {
 public:
  // Reads held messages back, as `delivery::reread` does.
  using Reader =
      std::function<tovira::platform::Result<std::vector<std::optional<Pending>>>(const std::vector<std::int64_t>&)>;
  enum class Lane { Turn, Answer };
  struct Next {
    Pending message;
    Lane lane;
  };

  explicit WaitingRoom(Reader read, std::size_t answer_room = kAnswerRoom)
      : read_(std::move(read)), answer_room_(answer_room) {}
  // Over the pending rows of `owner` in `store`.
  WaitingRoom(Store store, Owner owner);

  // `always_open`: the message is taken in whatever the room (a transport that keeps it for a
  // later run).
  Admission admission(bool always_open = false) const { return Admission(*this, always_open); }

  // A message stored as pending, taken in now or found stored as the worker starts: one whose
  // answer is written goes out on the answer lane, one that waits for a turn to the room (or,
  // past its chat's room, to the store).
  void take(Pending message);
  // The next message to serve and its lane, once held messages have moved into the room as
  // far as their chats have room; none when nothing can start now. A store that cannot be
  // read now leaves them held: its error, and they are tried again at the next call.
  tovira::platform::Result<std::optional<Next>> next();
  // The work for the chat's message on `lane` has ended, however it went.
  void release(const std::string& chat, Lane lane);

  // Messages taken and not yet served: waiting for turns (in the room or held in the store)
  // and answers waiting to go out.
  std::size_t stored() const { return inbox_.queued() + held_.count + answers_.count; }
  std::size_t waiting() const { return inbox_.queued(); }
  std::size_t answers() const { return answers_.count; }
  // How many more messages a transport may take in now; none: it takes nothing until some
  // answers have gone out.
  std::size_t room_left() const { return answers_.count >= answer_room_ ? 0 : answer_room_ - answers_.count; }

 private:
  friend class Admission;
  struct Held {
    std::int64_t id;
    bool resumed;
  };
  // Held messages of chats in turn, by chat; `order` lists those chats, the one waiting
  // longest first.
  struct Queue {
    std::map<std::string, std::deque<Held>, std::less<>> by_chat;
    std::deque<std::string> order;
    std::size_t count = 0;
    void push(const std::string& chat, Held held);
    // Takes the first held message of the chat at `turn`; the chat goes behind the others
    // when it has more.
    void pop(std::deque<std::string>::iterator turn);
    const Held& first(std::string_view chat) const { return by_chat.find(chat)->second.front(); }
  };

  // Whether a new message of `chat` may wait for a turn, with `more` of this batch already
  // waiting (`more_of_chat` of them its own).
  bool turn_room(std::string_view chat, std::size_t more, std::size_t more_of_chat) const;
  // The first held message of the chat whose turn it is moves in; false when no chat with
  // messages held has room.
  tovira::platform::Result<bool> move_in();
  // The next answer to send: none while the lanes are taken or none waits.
  tovira::platform::Result<std::optional<Pending>> next_answer();

  Reader read_;
  std::size_t answer_room_;
  stream_inbox::Inbox<Pending> inbox_;
  Queue held_;
  Queue answers_;
  std::set<std::string, std::less<>> sending_;
};

}  // namespace tovira_app_server::channels::delivery
