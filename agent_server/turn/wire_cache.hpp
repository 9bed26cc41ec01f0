// The wire form of the stored part of the few long conversations this process turned last.
// Each entry keeps the lineage of the parsed history it was rendered from (history_cache.hpp),
// the model settings it was rendered for, how many stored records it covers and their
// rendered items. A turn whose parsed history is of that lineage holds those records first,
// with at most records appended after them, so it takes the items and renders only the
// records after them. Anything that changes older messages (compaction, archiving, image
// stripping, another writer) leaves a history parsed anew, of a lineage of its own, and a fork
// is another session, so the entry simply stops matching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/chat_model/message.hpp"

namespace tovira_app_server::turn::wire_cache {

// Shorter conversations render quickly and are not kept.
inline constexpr std::size_t kMinText = 64 * 1024;
inline constexpr std::size_t kMaxEntries = 4;
// Rendered texts.
inline constexpr std::size_t kMaxTextBytes = 16 * 1024 * 1024;

struct Hit {
  std::shared_ptr<chat_model::EncodedRun> run;
  // The stored records the run covers: the first `records` of the history.
  std::size_t records = 0;
};

// The session's entry when it was made for `settings` from a history of `lineage`. The entry
// leaves the cache either way.
std::optional<Hit> take(std::string_view session_id, std::string_view settings, uint64_t lineage);

// Keeps `run`, the rendered items of the first `records` records of a history of `lineage`,
// whose stored text is `stored_size` bytes long.
void keep(const std::string& session_id, std::string settings, uint64_t lineage, std::size_t stored_size,
          std::size_t records, std::shared_ptr<chat_model::EncodedRun> run);

void clear();
// Keeps the entry of the session turned last only, and that only when its stored text is at
// least `min_text` long.
void keep_last(std::size_t min_text);

}  // namespace tovira_app_server::turn::wire_cache
