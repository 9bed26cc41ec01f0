#include "agent_server/turn/history_cache.hpp"

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "agent_server/turn/session_lru.hpp"

// jemalloc's control entry, present when the executable runs on it.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value, std::size_t new_size)
    __attribute__((weak));

namespace tovira_app_server::turn::history_cache {

namespace {

struct Entry {
  std::string session_id;
  std::string text;
  Json parsed;
  std::optional<int64_t> stamp;
  uint64_t lineage = 0;
  // Copied into the kept arena since it was last changed.
  bool compact = false;

  std::size_t bytes() const { return text.size(); }
};

SessionLru<Entry>& cache() {
  static auto* c = new SessionLru<Entry>(kMaxEntries, kMaxTextBytes);
  return *c;
}

// A long conversation's text is allocated several times a turn (read from the row, extended,
// bound, kept), each a little longer than the last. glibc maps a block that size on its own
// once it passes its threshold, which follows the last block freed and so stays one turn
// short, and it hands freed heap tops back to the system: either way every page of the next
// copy faults in again, which cost more than copying. Serving such blocks from the heap and
// keeping up to kAllocatorSlack of free top per arena ends that; what is kept stays bounded.
void settle_allocator(std::size_t text) {
  if (text < kLongText) return;
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorSlack));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorSlack));
  });
}

// An arena of its own for the kept histories. A parsed history is built during a turn, its
// small blocks spread over pages that the turn's passing blocks share; once those are freed
// the kept blocks still hold every such page. Copied into an arena of their own, they take
// only the pages they fill.
std::optional<unsigned> kept_arena() {
  static const std::optional<unsigned> arena = []() -> std::optional<unsigned> {
    if (!mallctl) return std::nullopt;
    unsigned index = 0;
    std::size_t size = sizeof index;
    if (mallctl("arenas.create", &index, &size, nullptr, 0) != 0) return std::nullopt;
    return index;
  }();
  return arena;
}

// The calling thread's allocations come from `arena` while it lives.
class InArena {
 public:
  explicit InArena(unsigned arena) {
    std::size_t size = sizeof previous_;
    bound_ = mallctl("thread.arena", &previous_, &size, &arena, sizeof arena) == 0;
  }
  ~InArena() {
    if (bound_) mallctl("thread.arena", nullptr, nullptr, &previous_, sizeof previous_);
  }
  InArena(const InArena&) = delete;
  InArena& operator=(const InArena&) = delete;

 private:
  unsigned previous_ = 0;
  bool bound_ = false;
};

std::size_t depth(const Json& v) {
  std::size_t deepest = 0;
  if (v.is_array() || v.is_object())
    for (const Json& child : v) deepest = std::max(deepest, depth(child));
  else
    return 0;
  return deepest + 1;
}

}  // namespace

uint64_t new_lineage() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::optional<Json> take(std::string_view session_id, std::string_view text) {
  if (text.size() < kMinText) return std::nullopt;
  settle_allocator(text.size());
  auto hit = cache().take(session_id, [&](const Entry& e) { return e.text == text; });
  if (!hit) return std::nullopt;
  return std::move(hit->parsed);
}

std::optional<Kept> take_text(std::string_view session_id, std::string_view text) {
  if (text.size() < kMinText) return std::nullopt;
  settle_allocator(text.size());
  auto hit = cache().take(session_id, [&](const Entry& e) { return e.text == text; });
  if (!hit) return std::nullopt;
  return Kept{std::move(hit->text), std::move(hit->parsed), hit->lineage};
}

std::optional<Kept> take_stamped(std::string_view session_id, int64_t stamp) {
  auto hit = cache().take_if(session_id, [&](const Entry& e) { return e.stamp == stamp; });
  if (!hit) return std::nullopt;
  settle_allocator(hit->text.size());
  return Kept{std::move(hit->text), std::move(hit->parsed), hit->lineage};
}

namespace {

void keep_of(const std::string& session_id, std::string text, Json parsed, std::optional<int64_t> stamp,
             uint64_t lineage) {
  if (text.size() < kMinText || text.size() > kMaxTextBytes || !parsed.is_array()) return;
  settle_allocator(text.size());
  cache().keep(Entry{session_id, std::move(text), std::move(parsed), stamp, lineage});
}

}  // namespace

void keep(const std::string& session_id, std::string text, Json parsed, std::optional<int64_t> stamp) {
  keep_of(session_id, std::move(text), std::move(parsed), stamp, new_lineage());
}

void keep_appended(const std::string& session_id, std::string text, Json parsed, std::span<const Json> added,
                   std::optional<int64_t> stamp, uint64_t lineage) {
  if (!parsed.is_array()) return;
  for (const Json& m : added) {
    // Parsing the stored text refuses values nested deeper than the bound, so an array
    // that could not be read back is never kept as if it could.
    if (depth(m) + 1 > tovira::platform::json::kMaxDepth) return;
    parsed.push_back(m);
  }
  keep_of(session_id, std::move(text), std::move(parsed), stamp, lineage);
}

void clear() { cache().clear(); }

void keep_last(std::size_t min_text) {
  // Short conversations are kept too while turns run: the one that stays is the newest of
  // those long enough, whatever was turned after it.
  cache().keep_newest(kMaxEntries, [&](const Entry& e) { return e.text.size() >= min_text; });
  cache().keep_newest(1, [](const Entry&) { return true; });
}

void compact_last() {
  auto arena = kept_arena();
  if (!arena) return;
  cache().with_newest([&](Entry& e) {
    if (e.compact) return;
    Json parsed;
    std::string text;
    {
      InArena in(*arena);
      parsed = e.parsed;
      text = e.text;
    }
    std::swap(e.parsed, parsed);
    std::swap(e.text, text);
    e.compact = true;
  });
}

}  // namespace tovira_app_server::turn::history_cache
