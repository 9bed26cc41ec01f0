// The MCP servers of a paired phone: remote HTTPS endpoints with their request headers,
// saved per connection in the plugin settings table (plugin "mobile-mcp", key "connection")
// or passed inline by the session's "mcpServers" selection. A turn of a runtime with the
// phone bridge mounts these instead of the desktop's file and plugin rows; they become
// ordinary server rows here, and nothing on this side starts a process. The texts are
// English, as the phone shows them.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp::mobile {

using Json = tovira::platform::json::Json;

inline constexpr std::string_view kPlugin = "mobile-mcp";
inline constexpr std::string_view kKey = "connection";
inline constexpr std::size_t kMaxSelected = 64;

namespace texts {
inline constexpr const char* kInvalid = "Invalid MCP connection parameters";
inline constexpr const char* kDisabled = "MCP connection is disabled or unavailable";
inline constexpr const char* kStore = "Could not read or save the MCP connection";
inline constexpr const char* kRemoved = "MCP connection was removed";
inline constexpr const char* kEndpoint =
    "Enter a complete HTTPS MCP endpoint without URL login credentials or placeholders";
inline constexpr const char* kTooManyHeaders = "Too many HTTP headers";
inline constexpr const char* kBadHeader = "Invalid or duplicate HTTP header";
inline constexpr const char* kManaged = "{} is managed by the MCP client";
inline constexpr const char* kProbeFailed =
    "MCP connection failed. Check the Streamable HTTP address and the service credentials.";
}  // namespace texts

// One phone-side connection; every key may be left out.
struct Saved {
  std::string id;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool enabled = false;

  // An object of these keys (others skipped, none twice) or an array of their values in
  // order; nothing for anything else.
  static std::optional<Saved> read(const Json& value);
  // Stored text: one such object and nothing after it but white space.
  static std::optional<Saved> read_text(std::string_view text);
  // A complete HTTPS endpoint without login or placeholders, at most 12 headers that the
  // client does not manage, each once; the address normalised, the header names in lower
  // case, names and values trimmed.
  tovira::platform::Result<Saved> validate() &&;
};

// The saved connection `id` of the application database.
tovira::platform::Result<Saved> load(const std::filesystem::path& database, std::string_view id);

class Mobile {
 public:
  explicit Mobile(std::optional<std::filesystem::path> database) : database_(std::move(database)) {}
  // The server rows of the selection (the session's "mcpServers" object; its first 64
  // members), and the failures by member name.
  std::pair<std::vector<Json>, std::map<std::string, std::string>> rows(const Json& selection) const;

 private:
  std::optional<std::filesystem::path> database_;
};

}  // namespace tovira_app_server::mcp::mobile
