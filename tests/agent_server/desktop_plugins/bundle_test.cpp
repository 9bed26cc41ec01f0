// Reading plugin bundles: manifests in their variants, permissions, settings
// declarations, skills and MCP declarations, each refusal with its own sentence.
#include <fstream>

#include <gtest/gtest.h>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace dp = tovira_app_server::desktop_plugins;
namespace texts = dp::texts;
using dp::Json;
using Path = std::filesystem::path;

using tovira::testing::write;

// Describes one bundle as pairs of relative path and content. The expected error is a std::string,
// so it is compared by its words.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string error;  // empty: the bundle reads
};

// A small complete skill: name and description between the dashes, then a body. Most cases include
// it so that the bundle has something to load and the part under test decides the outcome.
constexpr const char* kSkill = "---\nname: greet\ndescription: Says hello\n---\nSay hello.\n";

TEST(BundleRead, RefusalsInTheirWords) {
  // 1,048,577 bytes is one more than 1024 × 1024. Blanks between two braces are still a valid
  // empty JSON object, so nothing but the size can cause the refusal.
  std::string big(1'048'577, ' ');
  big[0] = '{';
  big[big.size() - 1] = '}';
  // One byte shorter than the text above and otherwise alike, so the pair fixes the limit as
  // inclusive.
  std::string exact(1'048'576, ' ');
  exact[0] = '{';
  exact[exact.size() - 1] = '}';
  // Several cases turn on normalisation. " LINUX " is accepted because blanks and case are
  // ignored, "s" and "./s/" are the same skill directory, and the servers "a" and " a" clash once
  // trimmed. Others fix which source decides: a broken mcp.json does no harm when the manifest
  // contributes servers, but a .tovira-plugin that is a plain file is an error even though a good
  // plugin.json lies beside it.
  const Case cases[] = {
      {"root skill without manifest", {{"SKILL.md", kSkill}}, ""},
      {"duplicate keys",
       {{"plugin.json", R"({"name":"a","name":"b"})"}, {"SKILL.md", kSkill}},
       texts::kCannotReadManifest},
      {"not json", {{"plugin.json", "{"}, {"SKILL.md", kSkill}}, texts::kCannotReadManifest},
      {"manifest over 1 MiB", {{"plugin.json", big}, {"SKILL.md", kSkill}}, texts::kManifestTooLarge},
      {"manifest of exactly 1 MiB", {{"plugin.json", exact}, {"SKILL.md", kSkill}}, ""},
      {"manifest list", {{"plugin.json", "[]"}, {"SKILL.md", kSkill}}, texts::kUnsupported},
      {"schema 2", {{"plugin.json", R"({"schema_version":2})"}, {"SKILL.md", kSkill}}, texts::kUnsupported},
      {"schema 2 as text", {{"plugin.json", R"({"schema_version":"2"})"}, {"SKILL.md", kSkill}}, ""},
      {"linux in capitals", {{"plugin.json", R"({"runtime":{"os":[" LINUX "]}})"}, {"SKILL.md", kSkill}}, ""},
      {"os without linux",
       {{"plugin.json", R"({"runtime":{"os":["darwin"]}})"}, {"SKILL.md", kSkill}},
       texts::kUnsupported},
      {"os as plain string",
       {{"plugin.json", R"({"runtime":{"os":"linux"}})"}, {"SKILL.md", kSkill}},
       texts::kUnsupported},
      {"tools contributed",
       {{"plugin.json", R"({"contributes":{"tools":[1]}})"}, {"SKILL.md", kSkill}},
       texts::kUnsupported},
      {"permissions a string",
       {{"plugin.json", R"({"permissions":"network"})"}, {"SKILL.md", kSkill}},
       texts::kBadPermissions},
      {"unknown permission",
       {{"plugin.json", R"({"permissions":["filesystem"]})"}, {"SKILL.md", kSkill}},
       texts::kUnknownPermission},
      {"empty permission",
       {{"plugin.json", R"({"permissions":[" "]})"}, {"SKILL.md", kSkill}},
       texts::kUnknownPermission},
      {"config an array", {{"plugin.json", R"({"config":[]})"}, {"SKILL.md", kSkill}}, texts::kBadConfig},
      {"setting name with blank",
       {{"plugin.json", R"({"config":{" a":{}}})"}, {"SKILL.md", kSkill}},
       texts::kBadConfig},
      {"setting name with tab",
       {{"plugin.json", R"({"config":{"a\tb":{}}})"}, {"SKILL.md", kSkill}},
       texts::kBadConfig},
      {"skill dir with ..", {{"plugin.json", R"({"contributes":{"skills":[{"dir":"../x"}]}})"}}, texts::kSkillOutside},
      {"skill dir blank", {{"plugin.json", R"({"contributes":{"skills":[{"dir":"  "}]}})"}}, texts::kBadSkillDir},
      {"skill entry without dir", {{"plugin.json", R"({"contributes":{"skills":[{}]}})"}}, texts::kCannotReadManifest},
      {"same skill dir twice",
       {{"plugin.json", R"({"contributes":{"skills":[{"dir":"s"},{"dir":"./s/"}]}})"}, {"s/SKILL.md", kSkill}},
       texts::kDuplicateSkillDir},
      {"nothing to load", {{"plugin.json", R"({"name":"x"})"}}, texts::kNothingToLoad},
      {"plain file named skills", {{"plugin.json", "{}"}, {"skills", "x"}}, texts::kCannotReadSkills},
      {"mcpServers a list", {{"mcp.json", R"({"mcpServers":[]})"}}, texts::kBadMcpFile},
      {"mcp file without servers", {{"mcp.json", R"({"other":1})"}}, texts::kNothingToLoad},
      {"stdio server without permission",
       {{"mcp.json", R"({"mcpServers":{"a":{"command":"x"}}})"}},
       "插件清单缺少所需权限：process.execute"},
      {"stdio server declared",
       {{"plugin.json", R"({"permissions":["exec"]})"}, {"mcp.json", R"({"mcpServers":{"a":{"command":" x "}}})"}},
       ""},
      {"url with user name",
       {{"plugin.json", R"({"permissions":["network"]})"},
        {"mcp.json", R"({"mcpServers":{"a":{"url":"http://u@h/"}}})"}},
       texts::kBadMcpServer},
      {"url with fragment",
       {{"plugin.json", R"({"permissions":["network"]})"},
        {"mcp.json", R"({"mcpServers":{"a":{"url":"http://h/#f"}}})"}},
       texts::kBadMcpServer},
      {"names equal once trimmed",
       {{"plugin.json", R"({"permissions":["exec"]})"},
        {"mcp.json", R"({"mcpServers":{"a":{"command":"x"}," a":{"command":"y"}}})"}},
       texts::kBadMcpServer},
      {"server with neither",
       {{"plugin.json", R"({"permissions":["exec"]})"}, {"mcp.json", R"({"mcpServers":{"a":{}}})"}},
       texts::kBadMcpServer},
      {"contributed servers win over an invalid file",
       {{"plugin.json", R"({"permissions":["network"],"contributes":{"mcpServers":{"a":{"url":"http://h:8/p"}}}})"},
        {"mcp.json", "{"}},
       ""},
      {"first manifest unreadable",
       {{".tovira-plugin", "file"}, {"plugin.json", "{}"}, {"SKILL.md", kSkill}},
       texts::kCannotReadManifest},
      {"skill setting conflicts",
       {{"plugin.json", R"({"permissions":["exec"],"config":{"k":{"secret":true}}})"},
        {"skills/s/manifest.json", R"({"config":{"k":{"secret":false}}})"},
        {"skills/s/SKILL.md", kSkill}},
       texts::kConfigConflict},
  };
  // Each bundle is written into its own temporary home, so files of an earlier case cannot make a
  // later one readable.
  for (const Case& c : cases) {
    tovira::testing::TempHome temp;
    Path dir = temp / "bundle";
    std::filesystem::create_directories(dir);
    for (const auto& [name, body] : c.files) write(dir / name, body);
    // The second argument is the name the plugin gets when its manifest gives none, as the next
    // test checks.
    auto read = dp::bundle::Bundle::read(dir, "fallback", {});
    // Where a refusal is due but the bundle reads, the word "read" stands in for the error, so
    // error() is not asked of a success and the failure message shows what happened.
    if (c.error.empty())
      EXPECT_TRUE(read) << c.name << ": " << (read ? "" : read.error());
    else
      EXPECT_EQ(read ? std::string("read") : read.error(), c.error) << c.name;
  }
}

// One bundle that reads brings together what the cases above do not look at: the cleaned manifest,
// the merged settings and the order of skills.
TEST(BundleRead, ManifestIsNormalisedAndSettingsMerged) {
  tovira::testing::TempHome temp;
  Path dir = temp / "bundle";
  write(dir / ".tovira-plugin/plugin.json",
        R"({"id":" demo ","permissions":["NETWORK"," exec ","channel:send","network.access"],)"
        R"("config":{"token":{"secret":true,"required":true}}})");
  // This text is not JSON, so the read would fail if the file were opened. It shows that the
  // manifest in .tovira-plugin takes precedence.
  write(dir / "plugin.json", "not read");
  write(dir / "skills/b/SKILL.md", kSkill);
  // The token is declared again with its keys in another order, which is no conflict because the
  // values agree. In the table above, secret being true in one place and false in the other is
  // one. The region setting is new and gets added.
  write(dir / "skills/b/manifest.json", R"({"config":{"token":{"required":true,"secret":true},"region":{}}})");
  write(dir / "skills/a/SKILL.md", "---\nname: other\ndescription: d\n---\nbody\n");
  // A directory without a SKILL.md is passed over without an error, which is why two skills are
  // expected below and not three.
  write(dir / "skills/ignored/readme.txt", "x");
  auto read = dp::bundle::Bundle::read(dir, "fallback", {});
  ASSERT_TRUE(read) << read.error();
  // The blanks around " demo " are trimmed. The id does not serve as a name, so the name comes
  // from the fallback argument.
  EXPECT_EQ(read->plugin.plugin_id, "demo");
  EXPECT_EQ(read->plugin.name, "fallback");
  // A hyphenated UUID has 36 characters, 32 digits and 4 hyphens; the manifest itself gives none.
  EXPECT_EQ(read->plugin.uuid.size(), 36u);
  // Four entries become three: "NETWORK" and "network.access" are the same permission, " exec "
  // becomes process.execute and "channel:send" becomes channel.send. The result is in alphabetical
  // order, not in the order of the manifest.
  EXPECT_EQ(read->plugin.manifest["permissions"],
            Json::parse(R"(["channel.send","network.access","process.execute"])"));
  // Comparing text makes key order count: the plugin's own declaration keeps its form, and the
  // skill's extra setting follows it.
  EXPECT_EQ(tovira::platform::json::dump(read->plugin.manifest["config"]),
            R"({"token":{"secret":true,"required":true},"region":{}})");
  // Must stop the test on a mismatch, since the next lines index into the list.
  ASSERT_EQ(read->skills.size(), 2u);
  // Skills are ordered by directory. Ordering by name would put "greet" from skills/b ahead of
  // "other" from skills/a, and b was also written first.
  EXPECT_EQ(read->skills[0].directory, Path("skills/a"));
  EXPECT_EQ(read->skills[1].name, "greet");
}

}  // namespace
