#include "agent_server/turn/wire_cache.hpp"

#include <list>
#include <mutex>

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

struct Cache {
  std::mutex mutex;
  std::list<Entry> entries;  // most recent first
  std::size_t bytes = 0;
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// `text` is `kept` itself, or `kept` with elements after its last one: everything up to
// the closing bracket is the same and a comma follows. Both are arrays the parser accepted,
// so the first elements of both are the same values.
bool extends(std::string_view text, std::string_view kept) {
  if (text == kept) return true;
  if (kept.size() < 2 || kept.back() != ']' || text.size() <= kept.size()) return false;
  std::string_view open = kept.substr(0, kept.size() - 1);
  return text.starts_with(open) && text[open.size()] == ',';
}

}  // namespace

std::optional<Hit> take(std::string_view session_id, std::string_view settings, std::string_view text) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->session_id != session_id) continue;
    c.bytes -= it->bytes();
    std::optional<Hit> out;
    if (it->settings == settings && extends(text, it->text)) out = Hit{std::move(it->run), it->records};
    c.entries.erase(it);
    return out;
  }
  return std::nullopt;
}

void keep(const std::string& session_id, std::string settings, std::string text, std::size_t records,
          std::shared_ptr<chat_model::EncodedRun> run) {
  if (!run || text.size() < kMinText || text.size() + run->text.size() > kMaxTextBytes) return;
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
    if (it->session_id == session_id) {
      c.bytes -= it->bytes();
      c.entries.erase(it);
      break;
    }
  std::size_t size = text.size() + run->text.size();
  while (!c.entries.empty() && (c.entries.size() >= kMaxEntries || c.bytes + size > kMaxTextBytes)) {
    c.bytes -= c.entries.back().bytes();
    c.entries.pop_back();
  }
  c.bytes += size;
  c.entries.push_front(Entry{session_id, std::move(settings), std::move(text), records, std::move(run)});
}

void clear() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
  c.bytes = 0;
}

}  // namespace tovira_app_server::turn::wire_cache
