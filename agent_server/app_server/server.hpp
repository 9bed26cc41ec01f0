// The server front: the base method table. Initialisation, the session store requests,
// usage and provider records; every frame the runtime's own table does not take ends here.
// It needs nothing but the agent home and the application database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <tuple>
#include <string_view>
#include <vector>

#include "agent_server/app_server/texts.hpp"
#include "agent_server/rpc/bind.hpp"
#include "agent_server/rpc/rpc.hpp"

namespace tovira_app_server::app_server {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

struct Outcome {
  std::optional<Json> response;  // none for a notification
  bool shutdown = false;
  static Outcome of_envelope(Json envelope) { return Outcome{std::move(envelope), false}; }
  static Outcome of_answer(const Json& id, rpc::Answer<Json> answer) {
    return of_envelope(rpc::answer_envelope(id, std::move(answer)));
  }
};

// Answers a decoded frame (rpc::decode): the frames that are no request are answered here.
Outcome handle_decoded(const rpc::Frame& frame, const Path& home, const std::optional<Path>& database);
// Runs one method of the table, as the runtime's table calls it with params of its own.
Outcome dispatch(const Json& id, std::string_view method, const Json& params, const Path& home,
                 const std::optional<Path>& database);
// The answer to a line over the frame cap, which a host never reads whole.
Outcome too_large();
// The names this table answers, in its order; the lane each is served in; their shapes.
std::vector<std::string_view> method_names();
rpc::Lane lane_of(std::string_view method);
std::vector<std::tuple<std::string_view, rpc::Shape, rpc::Shape>> method_shapes();

}  // namespace tovira_app_server::app_server
