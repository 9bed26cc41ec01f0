// The workspace commands from the page: the git review panel and opening workspace files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "desktop/host/texts.hpp"
#include "platform/text/text.hpp"
#include "tests/desktop/window/fixture.hpp"

namespace {

using namespace desktop_window_test;
using namespace std::chrono_literals;
using tovira::platform::text::fill;
namespace texts = tovira_desktop::texts;

std::string start_session(Fixture& f, WebDriverPage& page, const std::string& workdir) {
  OrderedJson model = {{"model", "m"}, {"baseUrl", f.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}};
  OrderedJson params = {{"model", model}};
  if (!workdir.empty()) params["workdir"] = workdir;
  auto start = page.invoke("desktop_rpc", {{"method", "session/start"}, {"params", params}});
  EXPECT_TRUE(start.ok) << start.error;
  return start.ok ? start.value["sessionId"].get<std::string>() : "";
}

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(DesktopWorkspaceGit, StatusOfAWorkTreeAndTheNoRepoAnswers) {
  Fixture f;
  auto repo = f.home.path() / "repo";
  std::filesystem::create_directories(repo);
  sh("cd '" + repo.string() +
     "' && git init -q . && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m init"
     " && echo hello > new.txt");
  auto plain = f.home.path() / "plain";
  auto gone = f.home.path() / "gone";
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(gone);

  auto page = f.desktop.drive();
  ASSERT_TRUE(page.invoke("desktop_rpc", {{"method", "initialize"}, {"params", OrderedJson::object()}}).ok);
  std::string in_repo = start_session(f, page, repo.string());
  std::string empty = start_session(f, page, "");
  std::string outside = start_session(f, page, plain.string());
  std::string deleted = start_session(f, page, gone.string());
  std::filesystem::remove_all(gone);

  auto status = page.invoke("desktop_workspace_git", {{"sessionId", in_repo}, {"request", {{"kind", "status"}}}});
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["kind"], "status");
  EXPECT_NE(status.value.dump().find("new.txt"), std::string::npos) << status.value.dump();

  // Inside a work tree a request of another kind is the review's error, not "no-repo".
  auto odd = page.invoke("desktop_workspace_git", {{"sessionId", in_repo}, {"request", {{"kind", "push"}}}});
  EXPECT_FALSE(odd.ok);
  EXPECT_FALSE(odd.error.empty());

  for (const auto& id : {empty, deleted, outside}) {
    auto none = page.invoke("desktop_workspace_git", {{"sessionId", id}, {"request", {{"kind", "status"}}}});
    ASSERT_TRUE(none.ok) << none.error;
    EXPECT_EQ(none.value, OrderedJson({{"kind", "no-repo"}}));
  }

  auto unknown =
      page.invoke("desktop_workspace_git", {{"sessionId", "no-such-session"}, {"request", {{"kind", "status"}}}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_FALSE(unknown.error.empty());

  auto missing = page.invoke("desktop_workspace_git", {{"sessionId", in_repo}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("request"), std::string::npos);
}

TEST(DesktopWorkspaceOpen, RefusalsComeFromTheRuntimeAndDirectoriesAreOnlyRevealed) {
  Fixture f;
  auto dir = f.home.path() / "work";
  std::filesystem::create_directories(dir / "sub");
  auto page = f.desktop.drive();
  ASSERT_TRUE(page.invoke("desktop_rpc", {{"method", "initialize"}, {"params", OrderedJson::object()}}).ok);
  std::string with_dir = start_session(f, page, dir.string());
  auto gone = f.home.path() / "gone";
  std::filesystem::create_directories(gone);
  std::string without = start_session(f, page, gone.string());
  std::filesystem::remove_all(gone);

  auto no_workspace =
      page.invoke("desktop_workspace_open", {{"sessionId", without}, {"path", "a.md"}, {"reveal", false}});
  EXPECT_EQ(no_workspace.error, texts::kNoWorkspace);
  auto missing_file =
      page.invoke("desktop_workspace_open", {{"sessionId", with_dir}, {"path", "a.md"}, {"reveal", false}});
  EXPECT_FALSE(missing_file.ok);
  EXPECT_FALSE(page.invoke("desktop_workspace_open", {{"sessionId", "nope"}, {"path", "a.md"}, {"reveal", false}}).ok);
  auto escape =
      page.invoke("desktop_workspace_open", {{"sessionId", with_dir}, {"path", "../../etc/passwd"}, {"reveal", false}});
  EXPECT_FALSE(escape.ok);
  auto bad_type = page.invoke("desktop_workspace_open", {{"sessionId", with_dir}, {"path", "sub"}, {"reveal", "yes"}});
  EXPECT_FALSE(bad_type.ok);
  EXPECT_NE(bad_type.error.find("reveal"), std::string::npos);

  // A directory is never opened, only shown. This desktop has no file manager on its bus and
  // nothing that opens folders or Markdown: the answers say so in our words, with the path.
  std::ofstream(dir / "a.md") << "# a\n";
  auto sub = page.invoke("desktop_workspace_open", {{"sessionId", with_dir}, {"path", "sub"}, {"reveal", false}});
  EXPECT_EQ(sub.error,
            fill(texts::kFileUnshown, {texts::kNoFileManager, std::filesystem::canonical(dir / "sub").string()}));
  auto md = page.invoke("desktop_workspace_open", {{"sessionId", with_dir}, {"path", "a.md"}, {"reveal", false}});
  EXPECT_EQ(md.error,
            fill(texts::kFileUnopened, {texts::kNoApplication, std::filesystem::canonical(dir / "a.md").string()}));
  auto shown = page.invoke("desktop_workspace_open", {{"sessionId", with_dir}, {"path", "a.md"}, {"reveal", true}});
  EXPECT_EQ(shown.error,
            fill(texts::kFileUnshown, {texts::kNoFileManager, std::filesystem::canonical(dir / "a.md").string()}));
}

// Where no file manager answers on the bus, showing a file opens its folder with the
// application for folders, and the answer is the usual report.
TEST(DesktopWorkspaceOpen, WithoutAFileManagerTheFolderOpensInstead) {
  Fixture f;
  auto dir = f.home.path() / "work";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "run.sh") << "echo hi\n";
  auto opened = f.home.path() / "opened.txt";
  std::filesystem::create_directories(f.home.path() / ".local" / "share" / "applications");
  std::ofstream(f.home.path() / ".local" / "share" / "applications" / "tovira-test-folder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Folders\nMimeType=inode/directory;\n"
      << "Exec=/bin/sh -c 'printf %s \"$1\" > " << opened.string() << "' sh %f\n";
  std::filesystem::create_directories(f.home.path() / ".config");
  std::ofstream(f.home.path() / ".config" / "mimeapps.list")
      << "[Default Applications]\ninode/directory=tovira-test-folder.desktop\n";
  auto page = f.desktop.drive();
  ASSERT_TRUE(page.invoke("desktop_rpc", {{"method", "initialize"}, {"params", OrderedJson::object()}}).ok);
  std::string session = start_session(f, page, dir.string());
  // A script is never opened: it is shown, here through its folder.
  auto shown = page.invoke("desktop_workspace_open", {{"sessionId", session}, {"path", "run.sh"}, {"reveal", false}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value["action"], "reveal");
  EXPECT_EQ(shown.value["detail"], texts::kRevealed);
  for (int i = 0; i < 100 && !std::filesystem::exists(opened); ++i) std::this_thread::sleep_for(100ms);
  std::ifstream in(opened);
  std::string folder((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(folder, dir.string());
}

}  // namespace
