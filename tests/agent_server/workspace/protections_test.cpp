// The protected list is kept between turns and checked through the stamps of the folders its
// names lie in: a link planted on the way to a protected place after the list was kept, and
// after those folders' stamps had settled, is in the very next list.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/workspace/workspace.hpp"
#include "tests/agent_server/workspace/own_home.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace at = tovira_app_server::agent_tools;

TEST(Protections, ALinkPlantedAfterTheListWasKeptIsInTheNextOne) {
  tovira::testing::TempHome dir;
  const fs::path h = fs::canonical(dir.path());
  workspace_test::OwnHome own(h.string());
  const fs::path agent_home = h / ".config" / "tovira" / "agent-home";
  const fs::path database = h / ".tovira" / "tovira.db";
  fs::create_directories(agent_home);
  fs::create_directories(database.parent_path());
  fs::create_directories(h / "elsewhere" / "keys");
  auto listed = [&](const fs::path& p) {
    auto list = at::Workspace::protections(agent_home, database, {});
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  // Old enough that the kept list trusts the folders' stamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_FALSE(listed(h / "elsewhere" / "keys"));
  EXPECT_FALSE(listed(h / "elsewhere" / "keys"));
  fs::create_directory_symlink(h / "elsewhere" / "keys", h / ".ssh");
  EXPECT_TRUE(listed(h / "elsewhere" / "keys"));
  // Pointed elsewhere once the folder has settled again: the next list follows it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_TRUE(listed(h / "elsewhere" / "keys"));
  fs::remove(h / ".ssh");
  fs::create_directory_symlink(h / "elsewhere", h / ".ssh");
  EXPECT_TRUE(listed(h / "elsewhere"));
  EXPECT_FALSE(listed(h / "elsewhere" / "keys"));
}

}  // namespace
