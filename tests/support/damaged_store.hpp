// A database file damaged the ways a real one gets damaged (overwritten by something that is
// no database, or with garbage over one of its pages), and the copies a start keeps of one it
// could not read, for the tests of starting over such a file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovira::testing {

enum class Damage {
  NotADatabase,    // the whole file replaced by text
  RandomBytes,     // the whole file replaced by bytes of no pattern
  SchemaPage,      // the first page, which holds the schema, garbage after the file header
  DataPage,        // the second page, the first table's, garbage from end to end
  EmptyBesideLog,  // every page written to a write-ahead log, and the file then emptied
  LogAlone,        // every page written to a write-ahead log, and the file then removed
};

// Writes the damage into the SQLite file `database` in place (its log checkpointed first by
// the sqlite3 shell, so the damage is what every reader meets).
void damage(const std::filesystem::path& database, Damage how);

// Copies every page of the WAL-mode database into its log ("-wal"), left beside the file as a
// process that ended before its last close leaves it: the log then holds the whole database.
void write_all_to_log(const std::filesystem::path& database);

// The file's bytes ("" when it cannot be read).
std::string file_bytes(const std::filesystem::path& path);

// The names a start kept `database` under: "{name}.unreadable-*" beside it, once for the
// file and the companions ("-wal", "-shm", "-journal") kept with it (a log kept without its
// file gives the name all the same).
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& database);

}  // namespace tovira::testing
