// The window started over databases it cannot read: the application database replaced by
// text and the sessions database with garbage over one of its pages. The window opens and
// works, each database is kept aside byte for byte with a fresh one in its place, and the
// page says what happened, where the old file is and how to get it back. An application
// database that reads well but whose chat-channel tables cannot be taken is left where it is,
// and the page says the channels are unavailable.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/desktop/window/fixture.hpp"
#include "tests/support/damaged_store.hpp"
#include "tests/support/sqlite_shell.hpp"

namespace {

using namespace desktop_window_test;
using tovira::testing::Damage;
using tovira::testing::file_bytes;
using tovira::testing::kept_copies;

struct Stores {
  std::filesystem::path application;
  std::filesystem::path sessions;
};

// A home as a user's: a conversation in the sessions database and a model service in the
// application database, made by the server itself.
Stores real_stores(const std::filesystem::path& home) {
  const auto frames = home / "make.jsonl";
  std::ofstream(frames)
      << R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":{"model":{"model":"m","providerId":1},"title":"kept"}})"
      << "\n"
      << R"({"jsonrpc":"2.0","id":2,"method":"provider/create","params":{"name":"Kept service","type":"openai-compatible","baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-kept","models":["a"]}})"
      << "\n";
  int status = -1;
  tovira::testing::run_command("HOME='" + home.string() + "' '" +
                                   tovira::testing::Desktop::shipped_application().string() + "' --stdio < '" +
                                   frames.string() + "' > /dev/null 2>&1",
                               &status);
  EXPECT_EQ(status, 0);
  return {home / ".tovira" / "tovira.db", home / ".config" / "tovira" / "agent-home" / "sessions.db"};
}

OrderedJson rpc(WebDriverPage& page, const std::string& method) {
  auto answer = page.invoke("desktop_rpc", {{"method", method}, {"params", OrderedJson::object()}});
  EXPECT_TRUE(answer.ok) << method << ": " << answer.error;
  return answer.value;
}

// The notices the page shows, as their texts.
std::vector<std::string> banners(WebDriverPage& page) {
  std::vector<std::string> out;
  for (auto& text : page.execute("return Array.from(document.querySelectorAll('.banner.start-notice'))"
                                 ".map((b) => b.textContent);"))
    out.push_back(text.get<std::string>());
  return out;
}

bool wait_banners(WebDriverPage& page, std::size_t count) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    if (banners(page).size() == count) return true;
  return false;
}

TEST(DesktopStart, UnreadableDatabasesAreKeptAsideAndTheWindowSaysWhere) {
  Fixture f;
  Stores stores = real_stores(f.home.path());
  tovira::testing::damage(stores.application, Damage::NotADatabase);
  tovira::testing::damage(stores.sessions, Damage::DataPage);
  const std::string application = file_bytes(stores.application);
  const std::string sessions = file_bytes(stores.sessions);

  auto page = f.desktop.drive();
  auto kept_application = kept_copies(stores.application);
  auto kept_sessions = kept_copies(stores.sessions);
  ASSERT_EQ(kept_application.size(), 1u);
  ASSERT_EQ(kept_sessions.size(), 1u);
  // Compared whole but not printed: a database's bytes say nothing on a screen.
  EXPECT_TRUE(file_bytes(kept_application[0]) == application);
  EXPECT_TRUE(file_bytes(kept_sessions[0]) == sessions);

  auto notices = page.invoke("desktop_start_notices", OrderedJson::object());
  ASSERT_TRUE(notices.ok) << notices.error;
  ASSERT_EQ(notices.value.size(), 2u) << notices.value.dump();
  EXPECT_EQ(notices.value[0]["kind"], "setAside");
  EXPECT_EQ(notices.value[0]["database"], "sessions");
  EXPECT_EQ(notices.value[0]["path"], stores.sessions.string());
  EXPECT_EQ(notices.value[0]["keptAs"], kept_sessions[0].string());
  EXPECT_EQ(notices.value[1]["database"], "application");
  EXPECT_EQ(notices.value[1]["keptAs"], kept_application[0].string());

  // The page tells both, each with the place of the kept file and the way back.
  ASSERT_TRUE(wait_banners(page, 2));
  auto shown = banners(page);
  EXPECT_NE(shown[0].find(kept_sessions[0].string()), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find(".recover"), std::string::npos) << shown[0];
  EXPECT_NE(shown[1].find(kept_application[0].string()), std::string::npos) << shown[1];

  // A clean start otherwise: both stores answer, fresh.
  EXPECT_EQ(rpc(page, "session/list")["sessions"].size(), 0u);
  EXPECT_EQ(rpc(page, "provider/list")["providers"].size(), 0u);
}

TEST(DesktopStart, ChannelTablesTheChannelsCannotTakeLeaveTheDatabaseInUse) {
  Fixture f;
  Stores stores = real_stores(f.home.path());
  ASSERT_EQ(tovira::testing::sqlite_shell(stores.application,
                                          "CREATE TABLE plugins(x); CREATE TABLE plugin_configs(x); "
                                          "CREATE TABLE channel_bindings(x); CREATE TABLE channel_connections(x);"),
            "");
  auto page = f.desktop.drive();
  EXPECT_TRUE(kept_copies(stores.application).empty());
  auto notices = page.invoke("desktop_start_notices", OrderedJson::object());
  ASSERT_TRUE(notices.ok) << notices.error;
  ASSERT_EQ(notices.value.size(), 1u) << notices.value.dump();
  EXPECT_EQ(notices.value[0]["kind"], "channels");
  ASSERT_TRUE(wait_banners(page, 1));
  // Everything the database held is still there.
  auto providers = rpc(page, "provider/list")["providers"];
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]["name"], "Kept service");
  EXPECT_EQ(rpc(page, "session/list")["sessions"].size(), 1u);
}

}  // namespace
