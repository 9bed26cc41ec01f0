// What the user is told when the workspace refuses to save a mail attachment, with the real
// writer on a real directory: where the writer speaks of generated media, what became of the
// attachment; its path rules keep their own words.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_server/mail/message.hpp"
#include "agent_server/mail/texts.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "agent_server/workspace/write.hpp"
#include "platform/text/text.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira_app_server::mail::message {
namespace {

namespace fs = std::filesystem;
using tovira::platform::text::fill;

TEST(MailAttachmentSave, SaysWhatBecameOfTheAttachment) {
  tovira::testing::TempHome home;
  fs::path root = home.path() / "ws";
  fs::create_directories(root / "taken" / "dir");
  auto w = agent_tools::Workspace::over(root, {});
  ASSERT_TRUE(w) << w.error();
  const std::string long_name = "docs/" + std::string(252, 'x') + ".pdf";
  struct Case {
    std::string target;
    std::string expected;  // empty: saved
  } cases[] = {
      {"邮件附件/报价.pdf", ""},
      {"邮件附件/报价.pdf", fill(texts::kSaveExists, "邮件附件/报价.pdf")},
      {"taken/dir", fill(texts::kSaveExists, "taken/dir")},
      {long_name, fill(texts::kSaveNameTooLong, long_name)},
  };
  for (const auto& c : cases) {
    auto saved = agent_tools::write::save_binary_output(*w, c.target, "%PDF", {});
    if (c.expected.empty()) {
      EXPECT_TRUE(saved) << c.target << ": " << saved.error();
      continue;
    }
    ASSERT_FALSE(saved) << c.target;
    EXPECT_EQ(save_failure(*w, c.target, saved.error().message), c.expected) << c.target;
  }
  EXPECT_EQ(fs::file_size(root / "邮件附件" / "报价.pdf"), 4u);
  // A path the workspace's rules refuse keeps the workspace's words.
  auto outside = agent_tools::write::save_binary_output(*w, "../outside.pdf", "%PDF", {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(save_failure(*w, "../outside.pdf", outside.error().message), outside.error().message);
}

}  // namespace
}  // namespace tovira_app_server::mail::message
