/*
 * Passes notifications to the sink and, while recording, folds them into a registry of running
 * turns. A turn's start creates its entry, item frames replace whole items, deltas extend an
 * item's text, and completion or session removal drops the entry. Delivery and update happen under
 * one mutex, so a snapshot never falls between them.
 */
#include "agent_server/timeline/timeline.hpp"

namespace tovira_app_server::timeline {

namespace json = tovira::platform::json;

namespace {

Json* member(Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

void LiveTurn::delta(const Json& params) {
  auto id = json::get_str(params, "itemId");
  auto piece = json::get_str(params, "delta");
  if (id && piece) delta(*id, *piece);
}

// A piece for an item that has not been recorded is dropped; it does not create one.
void LiveTurn::delta(std::string_view item_id, std::string_view piece) {
  auto found = index.find(item_id);
  if (found == index.end()) return;
  Json& item = items[found->second];
  if (!item.is_object()) return;
  // Indexing adds a null "text" when the member is missing, which the else branch then replaces
  // with the piece.
  Json& text = item["text"];
  if (text.is_string())
    text.get_ref<std::string&>().append(piece);
  else
    text = std::string(piece);
}

void Timeline::publish(Json frame, const Sink& sink, const std::shared_ptr<std::atomic<bool>>& suppressed) const {
  auto method = json::get_str(frame, "method");
  bool dropped = suppressed && suppressed->load() && method != "host/requestCancelled";
  // Without recording, the frame goes out with neither lock nor registry update.
  if (!shared_->recording.load()) {
    if (!dropped && sink) sink(frame);
    return;
  }
  std::lock_guard lock(shared_->mutex);
  if (dropped) return;
  // The page gets the frame first; the registry then takes the item out of it, so an item
  // is never copied on its way through.
  if (sink) sink(frame);
  State& st = shared_->state;
  Json* params = member(frame, "params");
  auto sid = params ? json::get_str(*params, "sessionId") : std::nullopt;
  auto tid = params ? json::get_str(*params, "turnId") : std::nullopt;
  if (!sid || !tid || !method) return;
  auto live = st.turns.find(*sid);
  // Frames of a turn other than the session's recorded one must not change it, so a late
  // "turn/completed" of an earlier turn leaves the new one in place.
  bool current = live != st.turns.end() && live->second.turn_id == *tid;
  if (*method == "turn/started") {
    st.turns.insert_or_assign(std::string(*sid), LiveTurn{std::string(*tid), {}, {}});
    st.version += 1;
  } else if (*method == "turn/completed") {
    if (current) {
      st.turns.erase(live);
      st.version += 1;
    }
  } else if (*method == "item/started" || *method == "item/completed") {
    Json* item = member(*params, "item");
    auto id = item ? json::get_str(*item, "id") : std::nullopt;
    if (current && id && !id->empty()) {
      LiveTurn& turn = live->second;
      // The id is a view into the item, so it is copied into the index before the item is moved. A
      // new id gets the current size as its position; a known one keeps its place.
      auto [pos, added] = turn.index.try_emplace(std::string(*id), turn.items.size());
      if (added)
        turn.items.push_back(std::move(*item));
      else
        turn.items[pos->second] = std::move(*item);
    }
  } else if (*method == "item/delta") {
    if (current) live->second.delta(*params);
  }
}

// Like item frames, deltas leave version unchanged: it moves only when a turn is started,
// completed or removed.
void Timeline::publish_delta(const Delta& delta, const Sink& sink,
                             const std::shared_ptr<std::atomic<bool>>& suppressed) const {
  bool dropped = suppressed && suppressed->load();
  if (!shared_->recording.load()) {
    if (!dropped && sink) sink(Notice(delta));
    return;
  }
  std::lock_guard lock(shared_->mutex);
  if (dropped) return;
  if (sink) sink(Notice(delta));
  State& st = shared_->state;
  auto live = st.turns.find(delta.session_id);
  if (live != st.turns.end() && live->second.turn_id == delta.turn_id) live->second.delta(delta.item_id, delta.piece);
}

void Timeline::remove_sessions(const std::vector<std::string>& session_ids) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& id : session_ids)
    if (shared_->state.turns.erase(id) > 0) shared_->state.version += 1;
}

State Timeline::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

}  // namespace tovira_app_server::timeline
