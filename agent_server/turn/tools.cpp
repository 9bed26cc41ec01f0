#include "agent_server/turn/tools.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;

std::shared_ptr<agent_tools::Tools> session_tools(const std::filesystem::path&,
                                                  const std::optional<std::filesystem::path>& database,
                                                  const runtime::TurnServices& services, const Json& config,
                                                  std::string_view, std::string_view session_id,
                                                  const tovira::platform::time::Zone& zone) {
  auto tools = std::make_shared<agent_tools::Tools>();
  Json roles = services.roles ? *services.roles : (json::get(config, "roles") ? config["roles"] : Json());
  if (services.attachment_root) tools->attachments = std::make_pair(*services.attachment_root, std::string(session_id));
  if (database) {
    tools->database = *database;
    auto role = [&](const char* name) -> std::optional<providers::RoleModel> {
      const Json* v = json::get(roles, name);
      return v ? providers::RoleModel::configured(*v) : std::nullopt;
    };
    tools->image_role = role("image");
    tools->vision = role("vision");
    tools->stt_role = role("stt");
    tools->tts_role = role("tts");
  }
  tools->time_zone = zone;
  tools->now_source = services.clock;
  if (services.desktop && !session_id.starts_with("c_")) {
    // The outside-access list is the workspace layer's; until it exists no outside path is allowed.
    tools->external_access = std::vector<std::filesystem::path>();
    if (services.protected_paths) *tools->external_access = *services.protected_paths;
  }
  return tools;
}

Json tool_definitions(const agent_tools::Tools& tools, bool ask_user, bool, bool, approval::Policy) {
  // Order: general tools (ask_user last among them), browser, computer use, read_tool_output,
  // context_archive, executable skills, run_command and collaboration, mail, goals,
  // schedules, configuration cards. Each group joins as its subsystem provides it.
  Json list = Json::array();
  for (auto& d : tools.definitions(ask_user)) list.push_back(d);
  return list;
}

}  // namespace tovira_app_server::turn
