// A refused write says what happened in the writers' own words: a path that does not stay
// in the workspace, a path that holds a NUL, or a protected target; never that only reading
// is possible. The readers
// keep theirs. One table over every writer of the workspace.
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "agent_server/office/office.hpp"
#include "agent_server/workspace/texts.hpp"
#include "agent_server/workspace/write.hpp"
#include "tests/agent_server/workspace/own_home.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace at = tovira_app_server::agent_tools;
namespace texts = tovira_app_server::agent_tools::texts;
using workspace_test::OwnHome;

TEST(WriteWords, RefusedWritesSayWhatHappened) {
  tovira_app_server::office::install();
  tovira::testing::TempHome dir;
  const fs::path home = fs::canonical(dir.path());
  OwnHome own(home.string());
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "id_rsa") << "key\n";
  // The home directory as the workspace: its key store is inside it and protected.
  auto opened = at::Workspace::open(home.string(), home / ".config" / "tovira" / "agent-home", std::nullopt);
  ASSERT_TRUE(opened);
  const at::Workspace& w = *opened;
  using Writer = std::function<tovira::platform::Result<void>(const std::string& path)>;
  auto done = [](auto r) -> tovira::platform::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto json_path = [](const std::string& p) {
    std::string out;
    for (char c : p) out += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    return out;
  };
  const std::pair<const char*, Writer> writers[] = {
      {"write_file",
       [&](const std::string& p) {
         return done(at::write::plan_write(w, "write_file", R"({"path":")" + json_path(p) + R"(","content":"x"})"));
       }},
      {"edit_file",
       [&](const std::string& p) {
         return done(at::write::plan_write(w, "edit_file",
                                           R"({"path":")" + json_path(p) + R"(","old_text":"a","new_text":"b"})"));
       }},
      {"write_docx",
       [&](const std::string& p) {
         return done(
             at::write::plan_write(w, "write_docx", R"({"path":")" + json_path(p) + R"(.docx","content":"x"})"));
       }},
      {"memory and undo", [&](const std::string& p) { return at::write::replace(w, p, std::nullopt, "x", 0600, {}); }},
      {"saved attachment", [&](const std::string& p) { return done(at::write::save_binary_output(w, p, "x", {})); }},
  };
  struct Case {
    std::string path;
    const char* written;  // what a writer says
    const char* read;     // what a reader says of the same path
  };
  const Case cases[] = {
      {"/etc/cron.d/evil", texts::kOutsideWorkspace, texts::kOnlyInside},
      {"../elsewhere/x", texts::kOutsideWorkspace, texts::kPlainOnly},
      {std::string("notes\0/x", 8), texts::kPathHasNul, texts::kPlainOnly},
      {".ssh/authorized_keys", texts::kProtectedTarget, texts::kPlainOnly},
      {(home / ".ssh" / "id_rsa").string(), texts::kProtectedTarget, texts::kPlainOnly},
  };
  for (const Case& c : cases)
    for (const auto& [name, write] : writers) {
      auto r = write(c.path);
      ASSERT_FALSE(r) << name << " " << c.path;
      EXPECT_EQ(r.error(), std::string(c.written)) << name << " " << c.path;
      EXPECT_EQ(w.relative(c.path).error(), std::string(c.read)) << c.path;
    }
  EXPECT_FALSE(fs::exists("/etc/cron.d/evil"));
  EXPECT_FALSE(fs::exists(home / ".ssh" / "authorized_keys"));
}

}  // namespace
