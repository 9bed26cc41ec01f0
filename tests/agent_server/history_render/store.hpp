// Small fixtures for the history tests: a sessions database in a temporary home with the
// tables a real one has (each optional, as in older databases), and the fixture files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace history_test {

using Json = tovira::platform::json::Json;

struct Tables {
  bool transcript = true;
  bool work_state = true;
};

// Creates home/sessions.db with the sessions table and the chosen others.
tovira::platform::sqlite::Connection create_store(const std::filesystem::path& home, Tables tables = {});

void add_session(tovira::platform::sqlite::Connection& db, std::string_view id, std::string_view config = "{}",
                 std::string_view messages = "[]");
void add_transcript(tovira::platform::sqlite::Connection& db, std::string_view session_id, std::string_view message_id,
                    std::string_view body);
void add_work_state(tovira::platform::sqlite::Connection& db, std::string_view session_id, std::string_view kind,
                    std::string_view body);

// A file of tests/agent_server/history_render/fixtures/, parsed.
Json fixture(std::string_view name);
std::string fixture_text(std::string_view name);

// Each element of a JSON array as compact text, for comparisons that see key order and
// the difference between 0 and 0.0.
std::vector<std::string> dumps(const std::vector<Json>& values);
std::vector<std::string> dumps(const Json& array);

}  // namespace history_test
