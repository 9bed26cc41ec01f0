// A turn's offer of skills is kept between turns and found again as soon as anything it was
// found from changes: a file edited in place, a folder added or removed, a marker or the
// disabled list written, a link planted or pointed elsewhere on the way to a skill.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/skills.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace skills = tovira_app_server::skills;
using skills::Json;
using Path = std::filesystem::path;
using tovira::testing::write;

std::string skill_md(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nBody.\n";
}

// Each skill as "name: description", in the catalog's order.
std::vector<std::string> offered(const skills::Offer& offer) {
  std::vector<std::string> out;
  for (const auto& s : offer.catalog.skills()) out.push_back(s.name + ": " + s.description);
  return out;
}

struct Home {
  tovira::testing::TempHome temp;
  Path home = temp.path() / "home";
  Path data = home / ".tovira";
  skills::Store store{home, data, nullptr, {}};
  Path agents = home / ".agents" / "skills";

  Home() {
    // The universal root is reached through a link, as a user's dotfiles often are.
    write(temp.path() / "dots/a/skills/alpha/SKILL.md", skill_md("alpha", "first"));
    write(temp.path() / "dots/b/skills/alpha/SKILL.md", skill_md("alpha", "elsewhere"));
    std::filesystem::create_directories(home);
    std::filesystem::create_symlink(temp.path() / "dots/a", home / ".agents");
    write(home / ".claude/skills/beta/SKILL.md", skill_md("beta", "second"));
    write(temp.path() / "other/gamma/SKILL.md", skill_md("gamma", "planted"));
  }
  std::shared_ptr<const skills::Offer> offer() { return store.offer(std::nullopt, Json()); }
};

struct Change {
  const char* what;
  std::function<void(Home&)> apply;
  std::vector<std::string> after;
};

TEST(SkillOffer, IsKeptUntilWhatItWasFoundFromChanges) {
  const std::vector<std::string> before = {"alpha: first", "beta: second"};
  const Change changes[] = {
      {"a skill's file edited in place",
       [](Home& h) { write(h.home / ".claude/skills/beta/SKILL.md", skill_md("beta", "edited")); },
       {"alpha: first", "beta: edited"}},
      {"a skill added",
       [](Home& h) { write(h.home / ".claude/skills/delta/SKILL.md", skill_md("delta", "new")); },
       {"alpha: first", "beta: second", "delta: new"}},
      {"a skill removed",
       [](Home& h) { std::filesystem::remove_all(h.home / ".claude/skills/beta"); },
       {"alpha: first"}},
      {"a skill's marker written",
       [](Home& h) { write(h.home / ".claude/skills/beta/.disabled", ""); },
       {"alpha: first"}},
      {"the disabled list written",
       [](Home& h) {
         write(h.data / "skills-disabled.json", "[\"" + (h.home / ".claude/skills/beta").string() + "\"]");
       },
       {"alpha: first"}},
      {"a skill's folder replaced by a link",
       [](Home& h) {
         std::filesystem::remove_all(h.home / ".claude/skills/beta");
         std::filesystem::create_directory_symlink(h.temp.path() / "other/gamma", h.home / ".claude/skills/beta");
       },
       {"alpha: first", "gamma: planted"}},
      {"a link on the way pointed elsewhere",
       [](Home& h) {
         Path next = h.home / ".agents-next";
         std::filesystem::create_symlink(h.temp.path() / "dots/b", next);
         ASSERT_EQ(::rename(next.c_str(), (h.home / ".agents").c_str()), 0);
       },
       {"alpha: elsewhere", "beta: second"}},
  };
  std::vector<std::unique_ptr<Home>> homes;
  for (std::size_t i = 0; i < std::size(changes); ++i) homes.push_back(std::make_unique<Home>());
  // What changed within the last clock tick may not show in its times yet: the files settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    Home& h = *homes[i];
    auto first = h.offer();
    EXPECT_EQ(offered(*first), before) << changes[i].what;
    EXPECT_EQ(h.offer(), first) << changes[i].what << ": the unchanged offer is the kept one";
    changes[i].apply(h);
    EXPECT_EQ(offered(*h.offer()), changes[i].after) << changes[i].what;
  }
}

TEST(SkillOffer, FreshFilesAreReadAgainUntilTheySettle) {
  Home h;
  auto first = h.offer();
  EXPECT_EQ(offered(*first), (std::vector<std::string>{"alpha: first", "beta: second"}));
  // Written within the same tick as the first look, an edit could keep the file's times.
  EXPECT_NE(h.offer(), first);
}

}  // namespace
