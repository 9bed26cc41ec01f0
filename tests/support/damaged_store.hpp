// A database file damaged the ways a real one gets damaged (overwritten by something that is
// no database, or with garbage over one of its pages), and the copies a start keeps of one it
// could not read, for the tests of starting over such a file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovira::testing {

enum class Damage {
  NotADatabase,  // the whole file replaced by text
  SchemaPage,    // the first page, which holds the schema, garbage after the file header
  DataPage,      // the second page, the first table's, garbage from end to end
};

// Writes the damage into the SQLite file `database` in place (its log checkpointed first by
// the sqlite3 shell, so the damage is what every reader meets).
void damage(const std::filesystem::path& database, Damage how);

// The file's bytes ("" when it cannot be read).
std::string file_bytes(const std::filesystem::path& path);

// The files a start kept of `database`: "{name}.unreadable-*" beside it, without the
// companions ("-wal", "-shm", "-journal") kept with them.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& database);

}  // namespace tovira::testing
