// A database file the application cannot read as it starts: found by a read of the file's
// whole structure that changes nothing, and moved aside with the files that belong to it, so
// a fresh database can take its place while the old one stays, never deleted or written
// over, for the user to recover.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result/result.hpp"

namespace tovira::platform::sqlite {

enum class Health {
  Missing,     // nothing at the path
  Sound,       // read whole, every page where it belongs
  Unreadable,  // SQLite says it is no database, or that its pages do not hold together
  Unknown,     // not decided: open in another process, busy, not openable, or out of time
};

struct Examined {
  Health health = Health::Unknown;
  std::string detail;  // SQLite's own words of what it found, for the last two
};

// Reads the structure of the database at `path` (read-only: no log is checkpointed, no
// journal rolled back), for at most `limit`: every page of a file up to `whole_up_to` bytes,
// and of a larger one what a start reads (its schema and the first row of every table).
// Unreadable is a file SQLite itself calls no database or malformed, and one whose content
// SQLite would delete as it opens it: a write-ahead log beside an empty or short file, or
// beside none, a journal that holds pages beside an empty file or none. A file that is merely
// busy, locked or out of reach may be sound, and is never moved for that; nor is one another
// process has open (a process of this application in any journal mode, any in WAL mode).
Examined examine(const std::filesystem::path& path, std::chrono::milliseconds limit,
                 std::uintmax_t whole_up_to = UINTMAX_MAX);

// What SQLite would delete of the database at `path` as it opens it (see examine): the reason,
// or none when nothing is at risk.
std::optional<std::string> lost_on_open(const std::filesystem::path& path);

// Moves the database at `path` and its companions ("-wal", "-shm", "-journal", which hold
// part of its content) to "{name}.unreadable-{YYYYMMDD-HHMMSS}" beside it, with "-2", "-3",
// ... when that name is taken, replacing nothing. The companions keep SQLite's own suffixes
// after the new name, so opening the kept file reads them with it. The files move as one: a
// failure puts back what had moved. Nothing moves while another process has one of the files
// open. Gives the new path (where only companions were found, the name they are kept under).
Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::time_t now);

}  // namespace tovira::platform::sqlite
