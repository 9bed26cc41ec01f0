// The parsed message arrays of the few conversations this process turned last, each kept
// with the exact stored text it was read from and, when known, the row's stamp once that text
// was written (turn_store/stamps.hpp). A turn that finds the same stamp in the database, or
// failing that the same text, takes the parsed array instead of reading and parsing the
// text again (megabytes, for a long one), and the final save knows the text is a valid array
// without checking it whole. Any other writer of the column changes the stamp and the text,
// so its entry simply stops matching.
//
// Each entry also carries its lineage: a number shared by the entries that grew from one
// parse by appending records only. What was made of the first records of one entry (their
// wire form) holds for every later entry of the same lineage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace tovira_app_server::turn::history_cache {

using Json = tovira::platform::json::Json;

// Shorter texts parse in a few microseconds and are not kept. A conversation of a few turns
// is kept too: each turn would parse it again, and then once more at its final save.
inline constexpr std::size_t kMinText = 1024;
inline constexpr std::size_t kMaxEntries = 8;
inline constexpr std::size_t kMaxTextBytes = 8 * 1024 * 1024;
// Once a conversation this long is seen, blocks up to kAllocatorSlack come from the heap and
// each arena keeps up to that much free memory instead of returning it at every free.
inline constexpr std::size_t kLongText = 64 * 1024;
inline constexpr std::size_t kAllocatorSlack = 16 * 1024 * 1024;

// The parsed array of `text`, when the session's entry was made from exactly this text. The
// entry leaves the cache: the caller owns the array and may give it back with keep().
std::optional<Json> take(std::string_view session_id, std::string_view text);

struct Kept {
  std::string text;
  Json parsed;
  uint64_t lineage = 0;
};

// A lineage no entry has had: for an array parsed from the stored text.
uint64_t new_lineage();

// As take(), given a view of the stored text (SQLite's own buffer, say): on a match the caller
// also gets the entry's copy of the text, so a text of megabytes is not copied out again.
std::optional<Kept> take_text(std::string_view session_id, std::string_view text);

// The session's entry when it was kept with `stamp`, the stamp the row holds now, so the
// row's text is the entry's own. An entry kept with another stamp or none stays, for
// take_text to compare.
std::optional<Kept> take_stamped(std::string_view session_id, int64_t stamp);

// Keeps `parsed`, which must be what parsing `text` gives; `text` must be compact outside
// its strings, as this process's writers render the column (the final save relies on it),
// the room after the array aside. `stamp`: the row's stamp with `text` written, read in the
// writing transaction. The entry starts a lineage of its own.
void keep(const std::string& session_id, std::string text, Json parsed, std::optional<int64_t> stamp = std::nullopt);

// `parsed` (the array of the stored text the caller read, of `lineage`) with `added`
// appended, kept together with `text`, the stored text after the append, and `stamp`, as in
// keep(). It stays of `lineage`.
void keep_appended(const std::string& session_id, std::string text, Json parsed, std::span<const Json> added,
                   std::optional<int64_t> stamp, uint64_t lineage);

void clear();
// Keeps the entry of the session turned last of those whose stored text is at least
// `min_text` long, and no other.
void keep_last(std::size_t min_text);
// Moves the entry of the session turned last into memory of its own, away from the pages
// the turns that built it used: for when no turn runs.
void compact_last();

}  // namespace tovira_app_server::turn::history_cache
