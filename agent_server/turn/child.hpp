// Sub-agent turns: the child session with its first turn (parent configuration made a
// child's, an optional other model, the inherited part of the parent's conversation, the
// first submission), and later follow-up tasks admitted into an existing child session.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent_server/turn_error/error.hpp"
#include "agent_server/turn/services.hpp"
#include "agent_server/turn/turn.hpp"

namespace tovira_app_server::turn {

struct ChildReservation {
  std::string child_id;
  std::string parent_id;
  std::string agent_path;
};

struct SpawnModel {
  int64_t provider_id = 0;
  std::string model;
};

struct SpawnRequest {
  std::string task_name;
  std::string message;
  std::optional<SpawnModel> model;
  std::optional<std::string> reasoning_effort;
};

// All of the parent's history, none, or its last N turns (0 acts as none).
struct HistoryChoice {
  enum class Kind { All, None, Last } kind = Kind::None;
  uint64_t turns = 0;
};

std::expected<Turn, TurnError> prepare_child(const std::filesystem::path& home,
                                             const std::optional<std::filesystem::path>& database,
                                             const TurnServices& services, const ChildReservation& child,
                                             std::string_view parent_agent_path, const SpawnRequest& spawn,
                                             HistoryChoice history);

std::expected<Turn, TurnError> prepare_agent_followup(const std::filesystem::path& home,
                                                      const std::optional<std::filesystem::path>& database,
                                                      const TurnServices& services, std::string_view session_id,
                                                      std::string_view text);

}  // namespace tovira_app_server::turn
