// MCP server rows: the typed form of one configured server, its display name, the check of
// an HTTP endpoint, and the narrowing of a row list to the servers a turn may mount, each
// with the fingerprint that tells a pooled connection it is stale.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp {

using Json = tovira::platform::json::Json;

enum class Transport { Stdio, Http };

struct Server {
  std::string id;
  std::string label;
  Transport transport = Transport::Stdio;
  bool enabled = false;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool oauth = false;

  // A row read by the row rules: an object (or a positional array) with the required keys.
  static tovira::platform::Result<Server> parse(const Json& row);
  // The label without surrounding white space, else the identifier.
  std::string name() const;
};

// The normalised URL of an HTTP server's address, or why it is refused.
tovira::platform::Result<tovira::platform::url::Url> endpoint(std::string_view address);

using Fingerprint = std::array<std::uint8_t, 32>;

struct Enabled {
  std::vector<std::pair<Server, Fingerprint>> servers;  // in row order
  std::map<std::string, std::string> errors;            // display name (or "MCP") -> message
};

// The enabled, readable and unambiguous servers of `rows` (at most the first 64 enabled).
Enabled enabled_servers(const std::vector<Json>& rows);
Fingerprint fingerprint(const Json& row);

}  // namespace tovira_app_server::mcp
