// Skill discovery over the roots, the front matter reader, the reading of a skill's files,
// a turn's catalog and the page's list and changes, on real folders in a temporary home.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent_server/skills/frontmatter.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/skills/texts.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/request.hpp"

namespace {

namespace skills = tovira_app_server::skills;
namespace texts = skills::texts;
namespace json = tovira::platform::json;
using json::Json;
using Path = std::filesystem::path;

using tovira::testing::write;

// Builds a SKILL.md from raw values without quoting them, so a test can put tabs or quotes
// straight into a field.
std::string skill_md(const std::string& name, const std::string& description, const std::string& body = "Body.") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body + "\n";
}

struct FrontCase {
  std::string input;
  std::map<std::string, std::string> fields;
  std::string body;
};

// Each input is split into fields and body, and input without a recognized header comes back whole
// as the body. That includes an empty header and one with CRLF line ends. A leading byte order
// mark is skipped, keys ignore case, surrounding quotes are stripped and the last duplicate wins.
// A folded block joins its lines with spaces and turns a blank line into a newline. A literal
// block removes the first line's indentation, so b keeps two of its four spaces. An indented name
// inside another key's block isn't a field.
TEST(Frontmatter, ReadsTheSubsetAndNothingElse) {
  const FrontCase cases[] = {
      {"\xEF\xBB\xBF---\nname: a\n---\n  body  \n", {{"name", "a"}}, "body"},
      {"---\nname: a\n---", {{"name", "a"}}, ""},
      {"---\n---\nname: a\n", {}, "---\n---\nname: a\n"},
      {"---\r\nname: a\r\n---\r\n", {}, "---\r\nname: a\r\n---\r\n"},
      {"---\nNAME: \"'x'\"\n---\n", {{"name", "x"}}, ""},
      {"---\ndescription: >\n  first line\n  second line\n\n  third\n---\n",
       {{"description", "first line second line\nthird"}},
       ""},
      {"---\ndescription: |\n  a\n    b\n---\n", {{"description", "a\n  b"}}, ""},
      {"---\ndescription: |\nname: n\n---\n", {{"description", ""}, {"name", "n"}}, ""},
      {"---\ndescription: |x\n---\n", {{"description", "|x"}}, ""},
      {"---\nother: |\n  name: no\n  x\nname: yes\n---\n", {{"name", "yes"}}, ""},
      {"---\nname: one\nname: two\n---\n", {{"name", "two"}}, ""},
      // Nested and list forms are outside the subset: they give no field, never an error.
      {"---\nname:\n  - a\n  - b\ndescription: {x: 1}\n---\n", {{"name", ""}, {"description", "{x: 1}"}}, ""},
      {"no front matter", {}, "no front matter"},
  };
  for (const auto& c : cases) {
    auto s = skills::frontmatter::split(c.input);
    EXPECT_EQ(s.fields, c.fields) << c.input;
    EXPECT_EQ(s.body, c.body) << c.input;
  }
}

// Places a skill store over a temporary home, so each test lays out its own folders.
class SkillsTest : public ::testing::Test {
 protected:
  // The members below are built from this one in declaration order, so it has to stay first.
  tovira::testing::TempHome temp;
  Path home = temp.path() / "home";
  Path data = home / ".tovira";
  skills::Store store{home, data, nullptr, {}};

  Json list(const std::optional<std::string>& ws = std::nullopt) { return store.list(ws).value(); }
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["name"].get<std::string>());
    return out;
  }
};

TEST_F(SkillsTest, DiscoveryOrdersRootsAndDropsDuplicates) {
  write(home / ".agents/skills/x/SKILL.md", skill_md("alpha", "first"));
  std::filesystem::create_directories(data / "skills");
  // Links to a folder already found under .agents, so the same skill is reachable twice and must
  // be listed once.
  std::filesystem::create_directory_symlink(home / ".agents/skills/x", data / "skills/x");
  write(data / "skills/y/SKILL.md", skill_md("alpha", "duplicate name"));
  // Without front matter the name comes from the folder, z, and the description from the heading
  // with its # removed.
  write(data / "skills/z/SKILL.md", "# Zeta title\nmore\n");
  write(home / ".claude/skills/c/SKILL.md", skill_md("claude", "from claude"));
  write(home / ".claude/skills/nomd/README.md", "not a skill");
  // One byte more than 256 KiB, which is enough for the file not to count as a skill.
  write(home / ".claude/skills/big/SKILL.md", std::string(262'145, 'a'));
  // A name of 257 characters isn't used, and the skill takes its folder's name, long. The tab in
  // the next one has the same effect.
  write(home / ".codex/skills/long/SKILL.md", skill_md(std::string(257, 'n'), "long name"));
  write(home / ".codex/skills/tab/SKILL.md", skill_md("a\tb", "tab"));
  write(temp.path() / "ws/.agents/skills/p/SKILL.md", skill_md("project", "ws"));

  Json all = list(std::string((temp.path() / "ws").string()));
  // The result is sorted by name across all roots, which is what the fixed indexes below depend
  // on. The roots' order decides which duplicate stays: alpha comes from .agents, not from the
  // data folder.
  EXPECT_EQ(names(all), (std::vector<std::string>{"alpha", "claude", "long", "project", "tab", "z"}));
  EXPECT_EQ(all[0]["source"], texts::kSourceUniversal);
  // A writable skill is known by its folder name, while one from .claude is known by its full path
  // and can't be changed here.
  EXPECT_EQ(all[0]["id"], "x");
  EXPECT_EQ(all[0]["writable"], true);
  EXPECT_EQ(all[5]["description"], "Zeta title");
  EXPECT_EQ(all[5]["source"], texts::kSourceTovira);
  EXPECT_EQ(all[1]["id"], (home / ".claude/skills/c").string());
  EXPECT_EQ(all[1]["writable"], false);
  EXPECT_EQ(all[3]["source"], texts::kSourceProject);
  std::vector<std::string> keys;
  // The JSON object keeps insertion order, so this checks the order of the keys as well as their
  // presence.
  for (const auto& [k, v] : all[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "dirName", "dir", "name", "description", "enabled", "source", "writable"}));
  // Without the workspace its skills are not searched.
  EXPECT_EQ(names(list()).size(), 5u);
}

// Paths are judged by how they are written before the file is looked at. Doubled slashes and a dot
// in the middle are accepted, but a leading ./ is refused, and so is any .. step, even one that
// would end inside the skill. A missing folder and a missing file give different messages.
TEST_F(SkillsTest, ReadingAFileStaysInsideTheSkill) {
  write(home / ".agents/skills/s/SKILL.md", skill_md("s", "d"));
  write(home / ".agents/skills/s/ref/a.txt", "hello");
  write(home / ".agents/skills/s/.hidden", "x");
  write(home / ".agents/skills/s/big.txt", std::string(262'145, 'b'));
  write(home / ".agents/skills/s/bad.txt", "\xff\xfe");
  write(temp.path() / "outside.txt", "secret");
  // The link's target lies outside the skill; reading the link is refused with the same text as an
  // oversized file, so the target's content is never returned.
  std::filesystem::create_symlink(temp.path() / "outside.txt", home / ".agents/skills/s/link.txt");
  auto catalog = store.catalog(std::nullopt, Json());
  const std::pair<std::string, std::string> cases[] = {
      {"ref/a.txt", "hello"},
      {"ref//./a.txt", "hello"},
      {"", texts::kMissingFilePath},
      {"/etc/passwd", texts::kFileOutside},
      {"./ref/a.txt", texts::kFileOutside},
      {"ref/../SKILL.md", texts::kFileOutside},
      {".hidden", texts::kBadFilePath},
      {"missing.txt", texts::kFileNotFound},
      {"nodir/a.txt", texts::kCannotOpenSubdir},
      {"big.txt", texts::kFileTooLargeOrOdd},
      {"link.txt", texts::kFileTooLargeOrOdd},
      {"bad.txt", texts::kFileNotUtf8},
  };
  for (const auto& [path, expected] : cases) {
    auto got = catalog.file("s", path);
    // Content and refusal go through one comparison, so a row's expected text may be either.
    EXPECT_EQ(got ? *got : got.error(), expected) << path;
  }
  // Leaving out the path is answered like an empty one, and a name that isn't a string like a
  // missing name.
  EXPECT_EQ(skills::execute_tool(catalog, "read_skill_file", Json::object({{"name", "s"}})).error(),
            texts::kMissingFilePath);
  EXPECT_EQ(skills::execute_tool(catalog, "load_skill", Json::object({{"name", 3}})).error(), texts::kMissingSkillName);
  EXPECT_EQ(catalog.load("none").error(), texts::kNoSuchSkill);
}

TEST_F(SkillsTest, BadSkillsLeaveTheRestOfTheCatalog) {
  write(home / ".agents/skills/good/SKILL.md", skill_md("good", "fine"));
  write(home / ".agents/skills/huge/SKILL.md", "---\nname: huge\n---\n" + std::string(262'200, 'h'));
  // The bracketed name is kept as plain text, and [ sorts before the letters, which puts this
  // skill first. The nested description yields an empty value, so the body's first line is used in
  // its place.
  write(home / ".agents/skills/odd/SKILL.md", "---\nname: [odd, list]\ndescription:\n  nested: yes\n---\nOdd body\n");
  auto catalog = store.catalog(std::nullopt, Json());
  std::vector<std::string> got;
  for (const auto& s : catalog.skills()) got.push_back(s.name);
  // The oversized file is no skill; the front matter outside the subset falls back to the
  // folder's name and the body's first line.
  EXPECT_EQ(got, (std::vector<std::string>{"[odd, list]", "good"}));
  EXPECT_EQ(catalog.skills()[0].description, "Odd body");
}

TEST_F(SkillsTest, CatalogInstructionsSelectionAndLoading) {
  // The literal block holds a newline, a tab and a run of spaces; each run becomes one space, so
  // the skill takes a single line in the instructions.
  write(home / ".agents/skills/pdf/SKILL.md",
        "---\nname: pdf\ndescription: |\n  Read\n  \tPDF   files\n---\nUse it.\n");
  write(home / ".agents/skills/q/SKILL.md", skill_md("say \"hi\" now", "quoted", "Q."));
  auto catalog = store.catalog(std::nullopt, Json());
  std::string instructions = catalog.instructions(0);
  EXPECT_EQ(instructions, std::string(texts::kCatalogHeader) + "- pdf: Read PDF files\n- say \"hi\" now: quoted\n");
  // With 1000 no skill is listed and the header is followed by the kCatalogMore note alone; with 0
  // both skills appear.
  EXPECT_EQ(catalog.instructions(1000), std::string(texts::kCatalogHeader) + texts::kCatalogMore);
  // Quotes in a name are escaped in this heading but stand as written in the list above. Lookup
  // uses the unescaped name.
  EXPECT_EQ(catalog.load("say \"hi\" now").value(), "Instructions for skill \"say \\\"hi\\\" now\" (skill directory: " +
                                                        (home / ".agents/skills/q").string() + "):\n\nQ.");
  // A mention must end where the name ends: a space, a full stop or the end of the text will do,
  // but a letter, digit, hyphen or underscore makes it another word. A letter directly before the
  // dollar sign also rules it out, including one outside ASCII.
  const std::pair<std::string, bool> mentions[] = {
      {"use $pdf now", true}, {"$pdf.", true},  {"$pdfx", false}, {"$pdf1", false},
      {"$pdf-", false},       {"$pdf_", false}, {"a$pdf", false}, {"é$pdf", false},
  };
  for (const auto& [message, selected] : mentions) EXPECT_EQ(!catalog.selected(message).empty(), selected) << message;
  EXPECT_TRUE(catalog.selected("$pdf").starts_with("\n\nInstructions for skill \"pdf\""));
}

TEST_F(SkillsTest, SelectedSkillsAreCutToTheirShare) {
  write(home / ".agents/skills/a/SKILL.md", skill_md("a", "d", std::string(20000, 'a')));
  write(home / ".agents/skills/b/SKILL.md", skill_md("b", "d", std::string(20000, 'b')));
  auto catalog = store.catalog(std::nullopt, Json());
  std::string got = catalog.selected("$a and $b");
  std::string mark = texts::kExcerptTruncated;
  // Each skill contributes two newlines, 8192 bytes of text and the truncation mark. The heading
  // with the folder's path is part of the 8192, so the total doesn't vary with the length of the
  // temporary path.
  EXPECT_EQ(got.size(), 2 * (2 + 8192 + mark.size()));
}

TEST_F(SkillsTest, ChangesSwitchOffOnAndRemove) {
  write(home / ".agents/skills/w/SKILL.md", skill_md("w", "writable"));
  write(home / ".claude/skills/c/SKILL.md", skill_md("c", "claude"));
  // An empty marker file inside the folder switches the skill off at its source, independently of
  // the saved list.
  write(home / ".claude/skills/c/.disabled", "");
  // The page's requests through a runtime whose skill store is this one's.
  tovira_app_server::runtime::Runtime runtime =
      tovira_app_server::runtime::Runtime::create(home / "agent", std::nullopt).builder().with_skills(home, data);
  // Returns the result, or the error message in its place, so refusals can be compared directly
  // with their texts.
  auto call = [&](std::string method, Json params) {
    return tovira::testing::result_or_message(tovira::testing::request(runtime, method, params));
  };
  Json off = call("skills/toggle", Json::object({{"id", "w"}, {"enabled", false}}));
  // The reply is the whole list sorted by name, so c is at index 0 and w at index 1.
  EXPECT_EQ(off[1]["enabled"], false);
  // Switching off twice must leave one entry; the file read next would otherwise hold the path two
  // times.
  call("skills/toggle", Json::object({{"id", "w"}, {"enabled", false}}));
  std::ifstream in(data / "skills-disabled.json");
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  // The file holds the skill's full path, not the short id that the request used.
  EXPECT_EQ(saved, "[\n  \"" + (home / ".agents/skills/w").string() + "\"\n]\n");
  // Both skills are off, w through the saved list and c through its marker. The runtime was given
  // only the two folders, so this store learns of the change from disk.
  EXPECT_EQ(store.catalog(std::nullopt, Json()).skills().size(), 0u);
  EXPECT_EQ(call("skills/toggle", Json::object({{"id", "w"}, {"enabled", true}}))[1]["enabled"], true);
  std::string cid = (home / ".claude/skills/c").string();
  EXPECT_EQ(call("skills/toggle", Json::object({{"id", cid}, {"enabled", true}})), texts::kDisabledBySource);
  EXPECT_EQ(call("skills/remove", Json::object({{"id", cid}})), texts::kRemoveAtSource);
  // The string "true" isn't taken for a boolean and is answered as if the member were missing.
  EXPECT_EQ(call("skills/toggle", Json::object({{"id", "w"}, {"enabled", "true"}})), texts::kMissingEnabled);
  EXPECT_EQ(call("skills/toggle", Json::object({{"enabled", true}})), texts::kMissingSkillId);
  // An unknown id isn't an error: the reply is the unchanged list of two.
  EXPECT_EQ(call("skills/toggle", Json::object({{"id", "none"}, {"enabled", false}})).size(), 2u);
  // Removing deletes the skill's folder from disk, which only a writable skill allows.
  Json after = call("skills/remove", Json::object({{"id", "w"}}));
  EXPECT_EQ(after.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(home / ".agents/skills/w"));
  auto without = tovira_app_server::runtime::Runtime::create(home / "agent", std::nullopt);
  EXPECT_EQ(tovira::testing::result_or_message(tovira::testing::request(without, "skills/list", Json::object())),
            texts::kNoSkillStore);
  // Valid JSON of the wrong shape, an object where a list belongs. The page is told about it,
  // while a turn's catalog comes out empty and reports no error.
  write(data / "skills-disabled.json", "{}");
  EXPECT_EQ(call("skills/list", Json::object()), texts::kDisabledMalformed);
  EXPECT_TRUE(store.catalog(std::nullopt, Json()).empty());
}

}  // namespace
