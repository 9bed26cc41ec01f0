// Raw-body uploads from the page: the 25 MiB cap and the file-name header.
#include <gtest/gtest.h>

#include "desktop/host/texts.hpp"
#include "tests/desktop/window/fixture.hpp"

namespace {

using namespace desktop_window_test;

TEST(DesktopUploads, CapAndDecodedBaseName) {
  Fixture f;
  auto page = f.desktop.drive();
  std::map<std::string, std::string> headers = {{"x-tovira-filename", "name=dir%2Fsub%2FQ3%20report+final.pdf"},
                                                {"x-tovira-session", "draft-1"}};
  auto accepted = page.upload("desktop_stage_attachment", 26'214'400, headers);
  ASSERT_TRUE(accepted.ok) << accepted.error;
  EXPECT_EQ(accepted.value["name"], "Q3 report final.pdf");
  EXPECT_EQ(accepted.value["size"], 26'214'400);
  EXPECT_EQ(accepted.value["claimToken"].get<std::string>().size(), 32u);
  auto stored = f.home.path() / ".config" / "tovira" / "attachments" / "documents" /
                accepted.value["id"].get<std::string>() / "original";
  EXPECT_EQ(std::filesystem::file_size(stored), 26'214'400u);

  auto refused = page.upload("desktop_stage_attachment", 26'214'401, headers);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "上传内容超过 25 MiB");

  auto no_name = page.upload("desktop_stage_attachment", 10, {{"x-tovira-filename", "&"}, {"x-tovira-session", "s"}});
  EXPECT_EQ(no_name.error, tovira_desktop::texts::kAttachmentNameMissing);
  auto no_session = page.upload("desktop_stage_attachment", 10, {{"x-tovira-filename", "name=a.txt"}});
  EXPECT_EQ(no_session.error, tovira_desktop::texts::kUploadHeadersInvalid);
}

}  // namespace
