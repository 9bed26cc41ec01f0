// Places for the connections of one loopback listener, served side by side. A connection
// that arrives while every place is taken pushes out the oldest one not yet established
// (its token is cancelled and its server lets it go), so idle or slow local peers hold back
// a real client no longer than it takes to push them out; established connections are
// never pushed out, and a new one is turned away only when every place holds one.
//
// Thread-safe: places may be taken on one strand and given back on others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/async/cancel.hpp"

namespace tovira::platform::http_server {

class Admission {
 public:
  struct State;

  // One connection's place, given back when the Place is destroyed.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // Cancelled when the connection has to give way, or every place is closed.
    const async::CancellationToken& evicted() const { return token_; }
    // From now on the connection is never pushed out.
    void establish();

   private:
    friend class Admission;
    Place(std::shared_ptr<State> state, std::uint64_t id, async::CancellationToken token)
        : state_(std::move(state)), id_(id), token_(std::move(token)) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
    async::CancellationToken token_;
  };

  explicit Admission(std::size_t places);
  // A place for a new connection, pushing out the oldest connection not established when
  // all are taken; nothing when every place holds an established one, or after close().
  std::optional<Place> admit();
  // Cancels every place, now and from now on: the listener's serving is over.
  void close();
  std::size_t taken() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovira::platform::http_server
