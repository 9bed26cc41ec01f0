/*
 * Holds rendered runs in one process-wide SessionLru. take moves the run out to the caller, so a
 * turn that wants it found again must hand it back through keep.
 */
#include "agent_server/turn/wire_cache.hpp"

#include "agent_server/turn/session_lru.hpp"

namespace tovira_app_server::turn::wire_cache {

namespace {

struct Entry {
  std::string session_id;
  std::string settings;
  uint64_t lineage = 0;
  std::size_t stored_size = 0;
  std::size_t records = 0;
  std::shared_ptr<chat_model::EncodedRun> run;

  std::size_t bytes() const { return run->text.size(); }
};

SessionLru<Entry>& cache() {
  // Allocated once and never deleted, so it stays valid during process exit.
  static auto* c = new SessionLru<Entry>(kMaxEntries, kMaxTextBytes);
  return *c;
}

}  // namespace

std::optional<Hit> take(std::string_view session_id, std::string_view settings, uint64_t lineage) {
  auto hit = cache().take(session_id, [&](const Entry& e) { return e.settings == settings && e.lineage == lineage; });
  if (!hit) return std::nullopt;
  return Hit{std::move(hit->run), hit->records};
}

void keep(const std::string& session_id, std::string settings, uint64_t lineage, std::size_t stored_size,
          std::size_t records, std::shared_ptr<chat_model::EncodedRun> run) {
  // The floor tests the stored size, the cap the rendered text: 65535 stored bytes are not kept,
  // 65536 are.
  if (!run || stored_size < kMinText || run->text.size() > kMaxTextBytes) return;
  cache().keep(Entry{session_id, std::move(settings), lineage, stored_size, records, std::move(run)});
}

void clear() { cache().clear(); }

void keep_last(std::size_t min_text) {
  cache().keep_newest(1, [&](const Entry& e) { return e.stored_size >= min_text; });
}

}  // namespace tovira_app_server::turn::wire_cache
