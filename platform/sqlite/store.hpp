// The one way the application opens its SQLite stores. A store is one database file and the
// tables its readers rely on. Before SQLite reads a file a process has not met yet, the opener
// makes sure it is one SQLite can keep: a file SQLite would lose content of as it opens it (a
// log beside an empty or short file, a log alone) or cannot read is set aside with its
// companions, never deleted and never while another process has it open; what cannot be
// opened at all (a directory, a link, a file that may not be read) fails with an error naming
// the file and what is wrong; and a file that lacks the store's tables gets them. Later
// operations of the process on the same file open it directly, as Connection::open does.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlite/sqlite.hpp"

namespace tovira::platform::sqlite {

struct Store {
  std::string_view name;  // as the log names it: "sessions", "application"
  // An idempotent batch (CREATE ... IF NOT EXISTS) of the tables every reader of the store
  // relies on, made in an existing file that lacks them; empty where each writer makes its own.
  std::string_view tables;
};

// A file of a store the opener could not keep as it was.
struct SetAside {
  std::string store;                             // the store's name
  std::filesystem::path path;                    // where it was found
  std::optional<std::filesystem::path> kept_as;  // where it is kept now; none when it could not be moved
  std::string detail;                            // what was found, and why it stayed when it could not be moved
};

Expected<Connection> open_store(const Store& store, const std::filesystem::path& path, Open mode);
// Nullopt when no file is there (the file is never created).
Expected<std::optional<Connection>> open_existing_store(const Store& store, const std::filesystem::path& path,
                                                        bool writable);

// What a start runs over each of its stores before anything opens them: the same check the
// opener runs at a process's first meeting with a file, with what was set aside for the start
// to report. A file this process has met already is left alone.
std::optional<SetAside> check_store(const Store& store, const std::filesystem::path& path,
                                    std::time_t now = std::time(nullptr));

// While it lives, this process marks a piece of named work of its own as running on the store's
// file (a session's turn), so that another process can tell the work runs elsewhere rather than
// being left over from a process that stopped: the mark goes with the process, a killed one
// included. Nothing is marked on a file this process has not opened.
class RunningMark {
 public:
  RunningMark(const std::filesystem::path& path, std::string_view name);
  ~RunningMark();
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  std::shared_ptr<detail::DatabaseFile> file_;
  off_t byte_ = 0;
};

// Whether another process holds a RunningMark of `name` on the store's file.
bool running_elsewhere(const std::filesystem::path& path, std::string_view name);

// The orderly stop: every store's log is copied into its database file and the connections
// kept between operations are closed, so a copy of the database file alone holds everything.
void close_stores();

}  // namespace tovira::platform::sqlite
