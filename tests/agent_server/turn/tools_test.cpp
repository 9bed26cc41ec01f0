// The tool definitions a turn offers: the kept lists equal a fresh rendering for every
// combination of what the list depends on, and only a few are kept.
#include <gtest/gtest.h>

#include "agent_server/turn/tools.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"

namespace {

namespace turn = tovira_app_server::turn;
namespace agent_tools = tovira_app_server::agent_tools;
namespace approval = tovira_app_server::approval;
namespace json = tovira::platform::json;

// Tools with the flags of `bits` set, one bit per field the definitions read.
agent_tools::Tools tools_of(unsigned bits, const std::shared_ptr<agent_tools::Workspace>& workspace) {
  agent_tools::Tools t;
  auto on = [&](int bit) { return (bits >> bit & 1u) != 0; };
  if (on(0)) t.web_search = "/search";
  if (on(1)) t.skills.push_back(json::Json::object());
  if (on(2)) t.attachments = std::make_pair(std::filesystem::path("/a"), std::string("s"));
  t.attachments_enabled = on(3);
  if (on(4)) t.workspace = workspace;
  if (on(5)) t.external_access = std::vector<std::filesystem::path>{};
  if (on(6)) t.stt_role = tovira_app_server::providers::RoleModel{1, "stt"};
  if (on(7)) t.tts_role = tovira_app_server::providers::RoleModel{1, "tts"};
  if (on(8)) t.image_role = tovira_app_server::providers::RoleModel{1, "image"};
  t.memory_available = on(9);
  t.threads = on(10);
  return t;
}

TEST(ToolDefinitions, KeptListsEqualAFreshRenderingForEveryCombination) {
  auto dir = tovira::platform::fs::TempDir::create("tovira-tools");
  ASSERT_TRUE(dir);
  auto ws = agent_tools::Workspace::over(dir->path(), {});
  ASSERT_TRUE(ws);
  auto workspace = std::make_shared<agent_tools::Workspace>(std::move(*ws));
  for (unsigned bits = 0; bits < (1u << 11); ++bits)
    for (bool ask : {false, true})
      for (auto policy : {approval::Policy::Never, approval::Policy::Auto}) {
        agent_tools::Tools t = tools_of(bits, workspace);
        std::string fresh = json::dump(turn::uncached_tool_definitions(t, ask, policy));
        // The first call may render and keep the list, the second is served from it.
        for (int round = 0; round < 2; ++round)
          ASSERT_EQ(json::dump(turn::tool_definitions(t, ask, false, false, policy)), fresh)
              << bits << " " << ask << " " << round;
        ASSERT_LE(turn::kept_definition_lists(), turn::kKeptDefinitionLists);
      }
}

TEST(ToolDefinitions, AListHandedOutAndChangedLeavesTheKeptOneAlone) {
  agent_tools::Tools t;
  t.threads = true;
  json::Json first = turn::tool_definitions(t, true, false, false, approval::Policy::Never);
  std::string before = json::dump(first);
  first.clear();
  EXPECT_EQ(json::dump(turn::tool_definitions(t, true, false, false, approval::Policy::Never)), before);
  EXPECT_LE(turn::kept_definition_lists(), turn::kKeptDefinitionLists);
}

}  // namespace
