// The spawn_agent arguments, their checks, the inherited-history count, the names of the
// collaboration tools, the wait_agent time limit and the tool definitions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::collaboration {

using Json = tovira::platform::json::Json;

struct ModelChoice {
  int64_t provider_id = 0;
  std::string model;
};

struct Spawn {
  std::string task_name;
  std::string message;
  std::optional<std::string> fork_turns;
  std::optional<ModelChoice> model;
  std::optional<std::string> reasoning_effort;

  // Absent: the whole conversation; 0: none; n: the last n turns. Checks the name, the
  // task text and fork_turns in that order.
  tovira::platform::Result<std::optional<uint64_t>> history_turns() const;
};

// The record read from a spawn_agent call's arguments (an object or a five-value array);
// every refusal is the one "invalid task" text.
tovira::platform::Result<Spawn> read_spawn(const Json& arguments);

// True for exactly the seven collaboration tool names.
bool matches(std::string_view name);

// wait_agent's time limit from its arguments, or the refusal of a limit above the maximum.
tovira::platform::Result<std::chrono::milliseconds> wait_limit(const Json& arguments);

// The seven tool definitions, in their fixed order.
Json definitions();

}  // namespace tovira_app_server::collaboration
