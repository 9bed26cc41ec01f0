// A command's approval card as the window draws it: each row's label stands apart from its
// value, so the directory reads as a label and a path, not one run-together word.
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

TEST(ApprovalCardWindow, TheDirectoryLabelStandsApartFromThePath) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  auto work = home.path() / "work";
  std::filesystem::create_directories(work);
  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("run_command", {{"command", "ls"}, {"cwd", work.string()}})));
  models.push(slow({"Listed."}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  add_service(page, "Scripted", models.base_url() + "/v1");
  click(page, "Chat");
  click(page, "New session");
  ASSERT_TRUE(wait_true(page, "$('button.policy') && window.__toviraApp.currentId.value", 10s));
  run(page, "$('button.policy').click(); return true;");
  ASSERT_TRUE(wait_true(page, "$$('input[name=composer-profile]').length === 4", 10s));
  run(page, "$$('input[name=composer-profile]')[2].click(); return true;");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.settings.value.profile === 'always'", 10s));
  send(page, "list the files");
  ASSERT_TRUE(wait_true(page, "button('Allow once')", 20s)) << events_text(page);
  // Every row: the label's box ends before its value's box begins, on the line or above it.
  auto rows = run(page,
                  "return $$('.card.approval .kv').map((row) => {"
                  " const label = row.querySelector(':scope > .muted').getBoundingClientRect();"
                  " const value = row.querySelector(':scope > :not(.muted)').getBoundingClientRect();"
                  " const apart = label.bottom <= value.top + 1 || label.right + 4 <= value.left;"
                  " return row.textContent.trim().slice(0, 40) + (apart ? ' apart' : ' touching'); });");
  ASSERT_GE(rows.size(), 2u) << rows.dump();
  for (const auto& row : rows) EXPECT_TRUE(row.get<std::string>().ends_with(" apart")) << rows.dump();
  click(page, "Deny");
}

}  // namespace
