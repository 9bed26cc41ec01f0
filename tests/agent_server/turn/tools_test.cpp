// The tool definitions a turn offers: the kept lists equal a fresh rendering for every
// combination of what the list depends on, and only a few are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/tools.hpp"
#include "platform/fs/fs.hpp"
#include "platform/time/time.hpp"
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
  if (on(11)) t.media = {true, true, true};
  return t;
}

TEST(ToolDefinitions, KeptListsEqualAFreshRenderingForEveryCombination) {
  auto dir = tovira::platform::fs::TempDir::create("tovira-tools");
  ASSERT_TRUE(dir);
  auto ws = agent_tools::Workspace::over(dir->path(), {});
  ASSERT_TRUE(ws);
  auto workspace = std::make_shared<agent_tools::Workspace>(std::move(*ws));
  for (unsigned bits = 0; bits < (1u << 12); ++bits)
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

// The printed lists: for every combination and protocol, the text of a fresh rendering in that
// protocol's wire form; a session whose tool set changes is offered the changed list at once.
TEST(PrintedToolDefinitions, EqualAFreshRenderingForEveryCombinationAndProtocol) {
  namespace cm = tovira_app_server::chat_model;
  auto dir = tovira::platform::fs::TempDir::create("tovira-tools");
  ASSERT_TRUE(dir);
  auto ws = agent_tools::Workspace::over(dir->path(), {});
  ASSERT_TRUE(ws);
  auto workspace = std::make_shared<agent_tools::Workspace>(std::move(*ws));
  for (unsigned bits = 0; bits < (1u << 12); bits += 37)
    for (bool ask : {false, true})
      for (auto policy : {approval::Policy::Never, approval::Policy::Auto})
        for (auto protocol : {cm::WireProtocol::ChatCompletions, cm::WireProtocol::Responses,
                              cm::WireProtocol::AnthropicMessages, cm::WireProtocol::Gemini}) {
          agent_tools::Tools t = tools_of(bits, workspace);
          json::Json fresh = turn::uncached_tool_definitions(t, ask, policy);
          auto expected = cm::print_tools(protocol, fresh.get<std::vector<json::Json>>());
          ASSERT_TRUE(expected);
          for (int round = 0; round < 2; ++round) {
            auto printed = turn::printed_tool_definitions(t, ask, false, policy, protocol);
            ASSERT_TRUE(printed);
            ASSERT_EQ(printed->protocol, protocol);
            ASSERT_EQ(printed->text, expected->text) << bits << " " << ask << " " << round;
            ASSERT_EQ(json::dump(printed->member), expected->text);
            ASSERT_EQ(json::dump(json::Json(printed->definitions)), json::dump(fresh));
          }
          ASSERT_LE(turn::kept_printed_lists(), turn::kKeptDefinitionLists);
        }
}

TEST(PrintedToolDefinitions, ScheduleToolsJoinWithTheStore) {
  agent_tools::Tools t;
  auto names = [&](bool schedules, approval::Policy policy) {
    std::string out;
    for (const auto& d : turn::tool_definitions(t, false, schedules, false, policy)) {
      std::string name = d["name"];
      if (name.starts_with("schedule_")) out += name + " ";
    }
    return out;
  };
  EXPECT_EQ(names(false, approval::Policy::Auto), "");
  EXPECT_EQ(names(true, approval::Policy::Auto), "schedule_list schedule_report schedule_create schedule_delete ");
  // An unattended turn reads and reports only.
  EXPECT_EQ(names(true, approval::Policy::Never), "schedule_list schedule_report ");
  auto printed = turn::printed_tool_definitions(t, false, true, approval::Policy::Auto,
                                                tovira_app_server::chat_model::WireProtocol::ChatCompletions);
  ASSERT_TRUE(printed);
  EXPECT_NE(printed->text.find("schedule_create"), std::string::npos);
}

TEST(PrintedToolDefinitions, AChangedToolSetIsOfferedAtTheNextTurn) {
  namespace cm = tovira_app_server::chat_model;
  agent_tools::Tools t;
  t.threads = true;
  auto before =
      turn::printed_tool_definitions(t, false, false, approval::Policy::Auto, cm::WireProtocol::ChatCompletions);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->text.find("web_search"), std::string::npos);
  t.web_search = "/search";
  auto after =
      turn::printed_tool_definitions(t, false, false, approval::Policy::Auto, cm::WireProtocol::ChatCompletions);
  ASSERT_TRUE(after);
  EXPECT_NE(after->text.find("web_search"), std::string::npos);
  t.web_search.reset();
  EXPECT_EQ(
      turn::printed_tool_definitions(t, false, false, approval::Policy::Auto, cm::WireProtocol::ChatCompletions)->text,
      before->text);
}

// A media tool is offered only when it can run: its role model is configured and the
// session's tool set carries its executor. Configured roles alone offer nothing.
TEST(ToolDefinitions, MediaToolsAreOfferedOnlyWhenTheyCanRun) {
  auto home = tovira::platform::fs::TempDir::create("tovira-home");
  auto work = tovira::platform::fs::TempDir::create("tovira-work");
  ASSERT_TRUE(home && work);
  turn::TurnServices services;
  services.roles = json::parse(R"({"image":{"providerId":1,"model":"img"},"tts":{"providerId":1,"model":"voice"},)"
                               R"("stt":{"providerId":1,"model":"ears"}})")
                       .value();
  auto tools = turn::session_tools(home->path() / "agent-home", home->path() / "tovira.db", services,
                                   json::Json::object(), std::filesystem::canonical(work->path()).string(), "s_1",
                                   tovira::platform::time::Zone::utc());
  ASSERT_TRUE(tools->workspace && tools->image_role && tools->tts_role && tools->stt_role);
  auto names = [](const agent_tools::Tools& t) {
    std::set<std::string> out;
    for (const auto& d : turn::uncached_tool_definitions(t, false, approval::Policy::Auto))
      out.insert(d["name"].get<std::string>());
    return out;
  };
  const std::vector<std::string> media = {"generate_image", "speak", "transcribe_audio"};
  // The session's own set offers the media tools this build runs, once their roles are set.
  auto offered = names(*tools);
  EXPECT_TRUE(offered.count("generate_image"));
  EXPECT_TRUE(offered.count("speak"));
  EXPECT_EQ(offered.count("transcribe_audio"), tools->media.transcription ? 1u : 0u);

  struct Case {
    agent_tools::MediaExecutors executors;
    std::set<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{{{true, false, false}, {"generate_image"}},
                                         {{false, true, false}, {"speak"}},
                                         {{false, false, true}, {"transcribe_audio"}},
                                         {{true, true, true}, {"generate_image", "speak", "transcribe_audio"}}}) {
    agent_tools::Tools t = *tools;
    t.media = c.executors;
    auto got = names(t);
    for (const auto& name : media) EXPECT_EQ(got.count(name), c.expected.count(name)) << name;
    // An executor without its role model offers nothing either.
    t.image_role.reset();
    t.tts_role.reset();
    t.stt_role.reset();
    auto without_roles = names(t);
    for (const auto& name : media) EXPECT_FALSE(without_roles.count(name)) << name;
  }
}

// The workspace is resolved once per turn: the memory access and the outside-access list come
// from the same opening, as each would from its own, and a change on disk is seen by the next
// turn's tool set.
TEST(SessionTools, MemoryAndOutsideAccessShareTheWorkspacesOpening) {
  auto home = tovira::platform::fs::TempDir::create("tovira-home");
  auto work = tovira::platform::fs::TempDir::create("tovira-work");
  ASSERT_TRUE(home && work);
  std::filesystem::path agent_home = home->path() / "agent-home";
  std::filesystem::path database = home->path() / "tovira.db";
  std::filesystem::create_directories(agent_home);
  std::filesystem::path root = std::filesystem::canonical(work->path());
  std::filesystem::create_directories(root / ".tovira");
  auto memory_file = root / ".tovira" / "memory.md";
  auto zone = tovira::platform::time::Zone::utc();
  struct Case {
    std::vector<std::filesystem::path> extra;
    const char* fact;
  };
  for (const Case& c : std::vector<Case>{{{}, "uses cmake"}, {{memory_file}, "uses ninja"}, {{}, "uses make"}}) {
    std::ofstream(memory_file) << c.fact << "\n";
    turn::TurnServices services;
    services.desktop = true;
    services.protected_paths = &c.extra;
    std::optional<tovira_app_server::memory::Access> memory;
    auto tools =
        turn::session_tools(agent_home, database, services, json::Json::object(), root.string(), "s_1", zone, &memory);
    ASSERT_TRUE(tools->workspace);
    EXPECT_EQ(tools->workspace->root(), root);
    ASSERT_TRUE(tools->external_access);
    EXPECT_EQ(*tools->external_access, agent_tools::Workspace::protections(agent_home, database, c.extra));
    // The memory file is read as a workspace of its own would read it, without the extra paths.
    ASSERT_TRUE(memory);
    EXPECT_TRUE(memory->has_workspace());
    EXPECT_EQ(memory->instructions(),
              tovira_app_server::memory::Access(agent_home, database, root.string()).instructions());
    EXPECT_NE(memory->instructions().find(c.fact), std::string::npos) << memory->instructions();
    EXPECT_EQ(tools->workspace->is_protected(memory_file), !c.extra.empty());
    EXPECT_TRUE(tools->memory_available);
  }
}

// The protected list is kept between turns, but a link planted on the way to a protected
// place, or a protected link pointed elsewhere, after it was built is in the very next list:
// the place it leads to is protected as well.
TEST(Protections, ALinkPlantedOnTheWayIsInTheNextList) {
  namespace fs = std::filesystem;
  auto home = tovira::platform::fs::TempDir::create("tovira-home");
  ASSERT_TRUE(home);
  const fs::path h = fs::canonical(home->path());
  const char* saved = std::getenv("HOME");
  std::string old = saved ? saved : "";
  ::setenv("HOME", h.c_str(), 1);
  const fs::path agent_home = h / ".config" / "tovira" / "agent-home";
  const fs::path database = h / ".tovira" / "tovira.db";
  fs::create_directories(agent_home);
  fs::create_directories(h / "elsewhere" / "keys");
  fs::create_directories(h / "cfg" / "google-chrome");
  fs::create_directories(h / "first");
  fs::create_directories(h / "second");
  fs::create_symlink(h / "first", h / "pointer");
  const std::vector<fs::path> extra = {h / "pointer"};
  auto listed = [&](const fs::path& p) {
    auto list = agent_tools::Workspace::protections(agent_home, database, extra);
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    fs::path protected_now;
  } cases[] = {
      {"a link where a protected folder belongs",
       [&] { fs::create_directory_symlink(h / "elsewhere" / "keys", h / ".ssh"); }, h / "elsewhere" / "keys"},
      {"a link in place of a folder on the way",
       [&] {
         fs::create_directories(h / ".config");
         fs::rename(h / ".config", h / "old-config");
         fs::create_directory_symlink(h / "cfg", h / ".config");
       },
       h / "cfg" / "google-chrome"},
      {"a protected link pointed elsewhere",
       [&] {
         fs::remove(h / "pointer");
         fs::create_directory_symlink(h / "second", h / "pointer");
       },
       h / "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(listed(c.protected_now));
    EXPECT_FALSE(listed(c.protected_now));
    c.plant();
    EXPECT_TRUE(listed(c.protected_now));
  }
  if (saved)
    ::setenv("HOME", old.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
