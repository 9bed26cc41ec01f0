/*
 * Hands out a fixed number of places as movable Place objects that share one State with the
 * Admission, so a place can still be given back after the Admission is gone. admit() records an
 * entry, evicting the oldest unestablished one when full, and the Place's destructor removes it by
 * id. The mutex guards the entries and the id counter; tokens are cancelled without holding it.
 */
#include "platform/http_server/admission.hpp"

#include <list>
#include <mutex>

namespace tovira::platform::http_server {

struct Admission::State {
  struct Entry {
    std::uint64_t id;
    async::CancellationToken token;
    bool established = false;
  };
  explicit State(std::size_t n) : places(n) {}
  std::size_t places;
  std::mutex mutex;
  std::list<Entry> entries;  // in admission order, the oldest first
  std::uint64_t next_id = 0;
  async::CancellationToken all;

  // Finds nothing when admit() has already pushed this id out, so the later destruction of its
  // Place frees no second place.
  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex);
    entries.remove_if([id](const Entry& e) { return e.id == id; });
  }
  void establish(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto& e : entries)
      if (e.id == id) e.established = true;
  }
};

Admission::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_), token_(std::move(other.token_)) {
  other.state_.reset();
}

Admission::Place& Admission::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (state_) state_->leave(id_);
    state_ = std::move(other.state_);
    other.state_.reset();
    id_ = other.id_;
    token_ = std::move(other.token_);
  }
  return *this;
}

Admission::Place::~Place() {
  if (state_) state_->leave(id_);
}

void Admission::Place::establish() {
  if (state_) state_->establish(id_);
}

// Zero places would make admit() search an empty list for an entry to push out and refuse
// everyone, so zero counts as one.
Admission::Admission(std::size_t places) : state_(std::make_shared<State>(places == 0 ? 1 : places)) {}

std::optional<Admission::Place> Admission::admit() {
  async::CancellationToken pushed_out;
  bool push = false;
  std::optional<Place> place;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->all.is_cancelled()) return std::nullopt;
    if (state_->entries.size() >= state_->places) {
      auto oldest = state_->entries.begin();
      while (oldest != state_->entries.end() && oldest->established) ++oldest;
      if (oldest == state_->entries.end()) return std::nullopt;
      // Copied before the erase below destroys the entry that holds it.
      pushed_out = oldest->token;
      push = true;
      // The place is free from now on, whenever its server notices.
      state_->entries.erase(oldest);
    }
    std::uint64_t id = ++state_->next_id;
    async::CancellationToken token = state_->all.child();
    state_->entries.push_back({id, token});
    place.emplace(Place(state_, id, token));
  }
  // Outside the lock: the token's callbacks may give places back.
  if (push) pushed_out.cancel();
  return place;
}

void Admission::close() { state_->all.cancel(); }

std::size_t Admission::taken() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace tovira::platform::http_server
