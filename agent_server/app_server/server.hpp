// The server front: the base method table. Initialisation, the session store requests,
// usage and provider records; every frame the runtime's own table does not take ends here.
// It needs nothing but the agent home and the application database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_server/app_server/texts.hpp"
#include "agent_server/rpc/rpc.hpp"

namespace tovira_app_server::app_server {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

struct Outcome {
  std::optional<Json> response;  // none for a notification
  bool shutdown = false;
  static Outcome of_envelope(Json envelope) { return Outcome{std::move(envelope), false}; }
};

// Decodes the bytes and answers them.
Outcome handle_frame(std::string_view bytes, const Path& home, const std::optional<Path>& database);
// Answers a frame another table has decoded already.
Outcome handle_decoded(const rpc::Frame& frame, const Path& home, const std::optional<Path>& database);
// Runs one method of the table; `bytes` are the frame's own when it came as bytes (empty
// otherwise), for the readers that refuse repeated keys.
Outcome dispatch(const Json& id, std::string_view method, const Json& params, const Path& home,
                 const std::optional<Path>& database, std::string_view bytes = {});
Json error(const Json& id, int32_t code, std::string_view message);
// The names this table answers, in its order.
std::vector<std::string_view> method_names();

}  // namespace tovira_app_server::app_server
