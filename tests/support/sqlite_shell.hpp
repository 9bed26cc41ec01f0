// Another program writing a database: the sqlite3 shell, run as a child process on the file
// while the program under test has it open.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_home.hpp"

namespace tovira::testing {

// Runs `sql` with the sqlite3 shell on `database` (the script is written beside it); what the
// shell printed, its errors included: empty when the statements ran.
inline std::string sqlite_shell(const std::filesystem::path& database, const std::string& sql) {
  std::filesystem::path script = database.parent_path() / "change.sql";
  std::ofstream(script) << sql << "\n";
  return run_command("sqlite3 '" + database.string() + "' < '" + script.string() + "' 2>&1");
}

}  // namespace tovira::testing
