// The memory import behind the file dialog, without a window.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "agent_server/memory/texts.hpp"
#include "desktop/host/texts.hpp"
#include "desktop/host/workspace_commands.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace wc = tovira_desktop::workspace_commands;
namespace mtexts = tovira_app_server::memory::texts;
using tovira_app_server::runtime::Runtime;

// The order of the members matters: runtime is built from home's path, so home has to be declared
// first, and it is destroyed last, after the runtime that uses its folders.
struct MemoryImport : ::testing::Test {
  tovira::testing::TempHome home;
  Runtime runtime = Runtime::create(home.path() / ".config" / "agent-home", home.path() / "data" / "tovira.db");
  // The file goes under "picked", apart from the agent home and the data folder. The stream is a
  // temporary, so it is flushed and closed before the path is returned.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto p = home.path() / "picked" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

TEST_F(MemoryImport, CancelledDialogAnswersNullAndAForeignChoiceTheFixedText) {
  auto cancelled = wc::import_choice(runtime, std::nullopt, std::nullopt);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  // The words "not local" do not reach the answer; the fixed text takes their place.
  EXPECT_EQ(wc::import_choice(runtime, std::nullopt, std::string("not local")).error(),
            tovira_desktop::texts::kPickedNotLocal);
}

TEST_F(MemoryImport, AcceptsTheTextExtensionsInAnyCaseAndWritesNothing) {
  for (const char* name : {"notes.md", "NOTES.MD", "plan.Markdown", "list.txt"}) {
    auto p = write(name, "# remember\nthe tea is green\n");
    auto answer = wc::import_choice(runtime, p.string(), std::nullopt);
    ASSERT_TRUE(answer) << name << ": " << answer.error();
    EXPECT_EQ((*answer)["content"], "# remember\nthe tea is green\n") << name;
    EXPECT_NE((*answer)["path"].get<std::string>().find(name), std::string::npos) << name;
  }
  // The text goes back to the caller in "content"; four accepted imports must not create the
  // memory folder.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "agent-home" / "memory"));
}

TEST_F(MemoryImport, RefusesOtherExtensionsAndLargeFiles) {
  // The last extension decides: "notes.md.bak" contains ".md" but ends in ".bak".
  EXPECT_EQ(wc::import_choice(runtime, write("notes.md.bak", "x").string(), std::nullopt).error(),
            mtexts::kImportExtension);
  // 600 * 1024 is 614,400 bytes. The name has an accepted extension, so the size is what refuses
  // it.
  EXPECT_EQ(wc::import_choice(runtime, write("big.md", std::string(600 * 1024, 'a')).string(), std::nullopt).error(),
            mtexts::kFileTooLarge);
}

}  // namespace

namespace {

TEST(WorkspaceOpenReport, AVanishedTargetFailsWithTheSystemText) {
  tovira::testing::TempHome home;
  auto gone = home.path() / "gone.md";
  auto opened = tovira_desktop::workspace_commands::open_or_reveal(gone, true, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::strerror(ENOENT));
  // With the last argument true, the wording of the error is left open and must just not be empty.
  auto revealed = tovira_desktop::workspace_commands::open_or_reveal(gone, true, true);
  ASSERT_FALSE(revealed);
  EXPECT_FALSE(revealed.error().message.empty());
}

}  // namespace
