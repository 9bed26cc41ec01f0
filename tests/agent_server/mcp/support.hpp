// Rows for the MCP servers the tests start (tests/support/mcp) and a runtime to wait on.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_server/mcp/server.hpp"
#include "platform/json/json.hpp"

namespace mcp_test {

using Json = tovira::platform::json::Json;

// The path comes from the TOVIRA_SOURCE_DIR macro and not from the working directory, and the rows
// below hand it to node as a script argument.
inline std::filesystem::path servers_dir() { return std::filesystem::path(TOVIRA_SOURCE_DIR) / "tests/support/mcp"; }

// A missing file reads as an empty string, the same as an empty one: nothing is copied from a
// stream that failed to open, and no error is raised.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stdio row for the hand-written server in `mode`, logging to `log`.
inline Json raw_row(const std::string& id, const std::string& mode, const std::filesystem::path& log,
                    const std::string& label = "") {
  // The label falls back to the id, so an omitted label for id "raw" gives a server called "raw".
  // Mode and log path travel in the environment, since the only argument is the script.
  return Json::object({{"id", id},
                       {"label", label.empty() ? id : label},
                       {"transport", "stdio"},
                       {"enabled", true},
                       {"command", "node"},
                       {"args", Json::array({(servers_dir() / "raw_server.mjs").string()})},
                       {"env", Json::object({{"MCP_RAW_MODE", mode}, {"MCP_RAW_LOG", log.string()}})}});
}

// A stdio row for the SDK server, which echoes SERVICE_TOKEN.
inline Json sdk_row(const std::string& id, const std::string& label, const std::string& token,
                    const std::filesystem::path& log) {
  // The token sits in `env`, so a new token makes a different row while id and label, from which
  // function names are built, stay the same.
  return Json::object({{"id", id},
                       {"label", label},
                       {"transport", "stdio"},
                       {"enabled", true},
                       {"command", "node"},
                       {"args", Json::array({(servers_dir() / "sdk_server.mjs").string()})},
                       {"env", Json::object({{"SERVICE_TOKEN", token}, {"MCP_SDK_LOG", log.string()}})}});
}

// The reference server of the MCP project over stdio.
inline Json everything_row(const std::string& id, const std::string& label, const std::string& api_key) {
  // The script lies under node_modules, so the package has to be installed in servers_dir() before
  // a test can start this server.
  return Json::object(
      {{"id", id},
       {"label", label},
       {"transport", "stdio"},
       {"enabled", true},
       {"command", "node"},
       {"args",
        Json::array({(servers_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(),
                     "stdio"})},
       {"env", Json::object({{"EXAMPLE_API_KEY", api_key}})}});
}

// Takes the value without looking at the error, so it is meant for rows that parse accepts.
inline tovira_app_server::mcp::Server server_of(const Json& row) {
  return tovira_app_server::mcp::Server::parse(row).value();
}

// Compares whole lines: "start" does not count "start again". A file that does not exist yet
// counts 0, which lets a test poll a log before the server has created it.
inline int count_lines(const std::filesystem::path& p, const std::string& line) {
  std::ifstream in(p);
  std::string l;
  int n = 0;
  while (std::getline(in, l))
    if (l == line) ++n;
  return n;
}

}  // namespace mcp_test
