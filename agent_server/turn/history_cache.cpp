#include "agent_server/turn/history_cache.hpp"

#include <list>
#include <mutex>

namespace tovira_app_server::turn::history_cache {

namespace {

struct Entry {
  std::string session_id;
  std::string text;
  Json parsed;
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

std::size_t depth(const Json& v) {
  std::size_t deepest = 0;
  if (v.is_array() || v.is_object())
    for (const Json& child : v) deepest = std::max(deepest, depth(child));
  else
    return 0;
  return deepest + 1;
}

}  // namespace

std::optional<Json> take(std::string_view session_id, std::string_view text) {
  if (text.size() < kMinText) return std::nullopt;
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->session_id != session_id) continue;
    std::optional<Json> out;
    if (it->text == text) out = std::move(it->parsed);
    c.bytes -= it->text.size();
    c.entries.erase(it);
    return out;
  }
  return std::nullopt;
}

void keep(const std::string& session_id, std::string text, Json parsed) {
  if (text.size() < kMinText || text.size() > kMaxTextBytes || !parsed.is_array()) return;
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
    if (it->session_id == session_id) {
      c.bytes -= it->text.size();
      c.entries.erase(it);
      break;
    }
  while (!c.entries.empty() && (c.entries.size() >= kMaxEntries || c.bytes + text.size() > kMaxTextBytes)) {
    c.bytes -= c.entries.back().text.size();
    c.entries.pop_back();
  }
  c.bytes += text.size();
  c.entries.push_front(Entry{session_id, std::move(text), std::move(parsed)});
}

void keep_appended(const std::string& session_id, std::string text, Json parsed, std::span<const Json> added) {
  if (!parsed.is_array()) return;
  for (const Json& m : added) {
    // Parsing the stored text refuses values nested deeper than the bound, so an array
    // that could not be read back is never kept as if it could.
    if (depth(m) + 1 > tovira::platform::json::kMaxDepth) return;
    parsed.push_back(m);
  }
  keep(session_id, std::move(text), std::move(parsed));
}

void clear() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
  c.bytes = 0;
}

}  // namespace tovira_app_server::turn::history_cache
