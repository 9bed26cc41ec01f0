// The wire form of the stored part of the few long conversations this process turned last.
// Each entry keeps the exact stored text it was rendered from, the model settings it was
// rendered for, how many stored records it covers and their rendered items. A turn whose
// stored text is that text, or that text with records appended, takes the items and renders
// only the records after them. Anything that changes older messages (compaction, archiving,
// image stripping, another writer) changes the text before its end, and a fork is another
// session, so the entry simply stops matching.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/chat_model/message.hpp"

namespace tovira_app_server::turn::wire_cache {

// Shorter conversations render quickly and are not kept.
inline constexpr std::size_t kMinText = 64 * 1024;
inline constexpr std::size_t kMaxEntries = 4;
// Stored texts and rendered texts together.
inline constexpr std::size_t kMaxTextBytes = 16 * 1024 * 1024;

struct Hit {
  std::shared_ptr<chat_model::EncodedRun> run;
  // The stored records the run covers: the first `records` of `text`'s array.
  std::size_t records = 0;
};

// The session's entry when it was made for `settings` from `text` itself, or from a text
// that `text` extends with more records. The entry leaves the cache either way.
std::optional<Hit> take(std::string_view session_id, std::string_view settings, std::string_view text);

// Keeps `run`, the rendered items of the first `records` records of `text` (a JSON array).
void keep(const std::string& session_id, std::string settings, std::string text, std::size_t records,
          std::shared_ptr<chat_model::EncodedRun> run);

void clear();
// Keeps the entry of the session turned last only, and that only when its stored text is at
// least `min_text` long.
void keep_last(std::size_t min_text);

}  // namespace tovira_app_server::turn::wire_cache
