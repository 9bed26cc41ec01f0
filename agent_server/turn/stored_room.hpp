// Room at the end of a long conversation's stored text: spaces after the array, which every
// JSON reader skips. An append that fits in the room leaves the session row's size as it was,
// and SQLite then writes only the pages whose bytes changed instead of the whole row: a text of
// megabytes costs a few pages a turn instead of all of its pages twice. Shorter texts fit in a
// page or two and get none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tovira_app_server::turn::stored_room {

inline constexpr std::size_t kFrom = 8 * 1024;

inline std::size_t room_for(std::size_t size) { return std::max<std::size_t>(size / 8, 4 * 1024); }

// The array's own text: `text` without the room after it. The room runs to hundreds of
// kilobytes and is looked past several times a round, so it is skipped eight bytes at a time.
inline std::string_view without_room(std::string_view text) {
  constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
  std::size_t end = text.size();
  while (end >= sizeof(kSpaces)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + end - sizeof(word), sizeof(word));
    if (word != kSpaces) break;
    end -= sizeof(word);
  }
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

// Pads `out`, a new array's compact text, to `stored_size` (the size of the text it replaces,
// room included) when it fits, so the row keeps its size; otherwise gives it new room. Room of
// another writer's making far past what this process leaves is not kept.
inline void give_room(std::string& out, std::size_t stored_size) {
  std::size_t size = out.size();
  if (size < kFrom) return;
  std::size_t target =
      stored_size >= size && stored_size - size <= 2 * room_for(size) ? stored_size : size + room_for(size);
  out.append(target - size, ' ');
}

}  // namespace tovira_app_server::turn::stored_room
