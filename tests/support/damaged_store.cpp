#include "tests/support/damaged_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/sqlite_shell.hpp"

namespace tovira::testing {

namespace {

std::size_t page_size(const std::string& bytes) {
  if (bytes.size() < 100) throw std::runtime_error("no SQLite file header");
  std::size_t size = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  return size == 1 ? 65536 : size;
}

// Bytes no page of a database holds: not zeros (a zeroed page reads as an empty one), and
// never the same byte twice in a row.
void scribble(std::string& bytes, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
}

}  // namespace

void write_all_to_log(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open " + database.string());
  // Closed without the checkpoint (and the removal of the log) of a last close.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  char* error = nullptr;
  int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; VACUUM;", nullptr, nullptr, &error);
  std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot write the log: " + text);
}

void damage(const std::filesystem::path& database, Damage how) {
  if (how == Damage::NotADatabase) {
    std::ofstream(database, std::ios::binary | std::ios::trunc) << "this is a text file, not a database\n";
    return;
  }
  if (how == Damage::RandomBytes) {
    std::string bytes(12288, '\0');
    uint32_t state = 2463534242u;
    for (char& b : bytes) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      b = static_cast<char>(state);
    }
    std::ofstream(database, std::ios::binary | std::ios::trunc) << bytes;
    return;
  }
  if (how == Damage::EmptyBesideLog || how == Damage::LogAlone) {
    write_all_to_log(database);
    if (how == Damage::EmptyBesideLog)
      std::filesystem::resize_file(database, 0);
    else
      std::filesystem::remove(database);
    return;
  }
  // The pages in the log belong to the file too: copied in first, so the damage is seen.
  if (auto out = sqlite_shell(database, "PRAGMA wal_checkpoint(TRUNCATE);"); out.find("0|") != 0)
    throw std::runtime_error("checkpoint failed: " + out);
  std::string bytes = file_bytes(database);
  std::size_t page = page_size(bytes);
  if (how == Damage::SchemaPage) scribble(bytes, 100, page);
  if (how == Damage::DataPage) {
    if (bytes.size() < 2 * page) throw std::runtime_error("a database of one page");
    scribble(bytes, page, 2 * page);
  }
  std::ofstream(database, std::ios::binary | std::ios::trunc) << bytes;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& database) {
  std::vector<std::filesystem::path> out;
  const std::string prefix = database.filename().string() + ".unreadable-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(database.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    for (std::string_view suffix : {"-wal", "-shm", "-journal"})
      if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    out.push_back(entry.path().parent_path() / name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tovira::testing
