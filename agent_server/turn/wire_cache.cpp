#include "agent_server/turn/wire_cache.hpp"

#include "agent_server/turn/session_lru.hpp"
#include "agent_server/turn/stored_room.hpp"

namespace tovira_app_server::turn::wire_cache {

namespace {

struct Entry {
  std::string session_id;
  std::string settings;
  std::string text;
  std::size_t records = 0;
  std::shared_ptr<chat_model::EncodedRun> run;

  std::size_t bytes() const { return text.size() + run->text.size(); }
};

SessionLru<Entry>& cache() {
  static auto* c = new SessionLru<Entry>(kMaxEntries, kMaxTextBytes);
  return *c;
}

// `text` is `kept` itself, or `kept` with elements after its last one: everything up to
// the closing bracket is the same and a comma follows. Both are arrays the parser accepted,
// so the first elements of both are the same values. The room after either array is no part
// of it.
bool extends(std::string_view text, std::string_view kept) {
  text = stored_room::without_room(text);
  kept = stored_room::without_room(kept);
  if (text == kept) return true;
  if (kept.size() < 2 || kept.back() != ']' || text.size() <= kept.size()) return false;
  std::string_view open = kept.substr(0, kept.size() - 1);
  return text.starts_with(open) && text[open.size()] == ',';
}

}  // namespace

std::optional<Hit> take(std::string_view session_id, std::string_view settings, std::string_view text) {
  auto hit = cache().take(session_id, [&](const Entry& e) { return e.settings == settings && extends(text, e.text); });
  if (!hit) return std::nullopt;
  return Hit{std::move(hit->run), hit->records};
}

void keep(const std::string& session_id, std::string settings, std::string text, std::size_t records,
          std::shared_ptr<chat_model::EncodedRun> run) {
  if (!run || text.size() < kMinText || text.size() + run->text.size() > kMaxTextBytes) return;
  cache().keep(Entry{session_id, std::move(settings), std::move(text), records, std::move(run)});
}

void clear() { cache().clear(); }

void keep_last(std::size_t min_text) {
  cache().keep_newest(1, [&](const Entry& e) { return e.text.size() >= min_text; });
}

}  // namespace tovira_app_server::turn::wire_cache
