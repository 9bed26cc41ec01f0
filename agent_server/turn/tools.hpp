// A session's tool set and the ordered tool definitions a turn offers the model.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/approval/policy.hpp"
#include "agent_server/chat_model/protocol.hpp"
#include "agent_server/memory/memory.hpp"
#include "agent_server/turn/services.hpp"

namespace tovira_app_server::chat_model {
struct PrintedTools;
}
namespace tovira_app_server::skills {
class Catalog;
}
namespace tovira_app_server::skills::executable {
class Tools;
}

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;

// `memory`, where given, receives the session's memory access, opened on the same workspace.
std::shared_ptr<agent_tools::Tools> session_tools(const std::filesystem::path& home,
                                                  const std::optional<std::filesystem::path>& database,
                                                  const TurnServices& services, const Json& config,
                                                  std::string_view workdir, std::string_view session_id,
                                                  const tovira::platform::time::Zone& zone,
                                                  std::optional<memory::Access>* memory = nullptr);

// The skills a turn on this session offers, found anew: what was added, switched off or
// removed since the last turn counts now. Their names (for load_skill and read_skill_file)
// and the executable skills' definitions join `tools`, so every count of the offered list
// sees them.
struct OfferedSkills {
  std::shared_ptr<const skills::Catalog> catalog;
  std::shared_ptr<const skills::executable::Tools> tools;  // null without installed plugins
};
// Every skill file is read against the session's protected list (of `home`, `database` and
// the services' extra paths).
OfferedSkills offer_skills(const std::filesystem::path& home, const std::optional<std::filesystem::path>& database,
                           const TurnServices& services, const Json& config, const std::string& workdir,
                           agent_tools::Tools& tools);

// Kept rendered lists, one per distinct set of the flags the list depends on.
inline constexpr std::size_t kKeptDefinitionLists = 16;

Json tool_definitions(const agent_tools::Tools& tools, bool ask_user, bool schedules, bool configuration_cards,
                      approval::Policy policy);
// How many rendered lists are kept now (at most kKeptDefinitionLists).
std::size_t kept_definition_lists();
// The same list in `protocol`'s wire form with its printed text, kept by the same flags and
// the protocol; nullptr for an empty list.
std::shared_ptr<const chat_model::PrintedTools> printed_tool_definitions(const agent_tools::Tools& tools, bool ask_user,
                                                                         bool schedules, approval::Policy policy,
                                                                         chat_model::WireProtocol protocol);
// How many printed lists are kept now (at most kKeptDefinitionLists).
std::size_t kept_printed_lists();
// The same list built afresh, never kept.
Json uncached_tool_definitions(const agent_tools::Tools& tools, bool ask_user, approval::Policy policy);

// What a Code Mode session offers its model: the script tools, then context_archive.
Json code_mode_definitions();

}  // namespace tovira_app_server::turn
