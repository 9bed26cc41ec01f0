// Desktop preferences: the effective settings, patch validation, the file, and what reaches
// the runtime.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/host/preferences.hpp"
#include "desktop/host/texts.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using tovira_app_server::approval::Policy;
using tovira_desktop::Json;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Neither the config folder nor the preferences folder is created here, so each test starts with
// nothing stored and makes the folders itself when it needs files in them.
struct Host {
  tovira::testing::TempHome home;
  tovira_desktop::DesktopHost host{
      tovira_app_server::runtime::Runtime::create(home.path() / "agent-home", std::nullopt)};
  Host() {
    host.config_dir = home.path() / "config" / "tovira";
    host.preferences_path = home.path() / "config" / "com.tovira.desktop" / "desktop-preferences.json";
  }
  // A null patch becomes an empty optional, which only reads the settings. The text {} is
  // different: it is a patch without keys, and it does write the file.
  tovira::platform::Result<Json> call(const char* patch) {
    std::optional<Json> p;
    if (patch) p = Json::parse(patch);
    return tovira_desktop::desktop_preferences(host, p);
  }
};

TEST(DesktopPreferences, NothingStoredReadsDefaultsAndWritesNothing) {
  Host h;
  auto r = h.call(nullptr);
  ASSERT_TRUE(r) << r.error();
  // The one default reported is sandboxCommands; the policy and language defaults show only in the
  // runtime, as Auto and English.
  EXPECT_EQ(*r, Json::parse(R"({"sandboxCommands":true})"));
  EXPECT_FALSE(std::filesystem::exists(h.host.preferences_path));
  EXPECT_EQ(h.host.runtime.desktop_services().desktop_policy(), Policy::Auto);
  EXPECT_TRUE(h.host.runtime.desktop_services().desktop_english());
}

TEST(DesktopPreferences, ProfileReachesTheRuntimeAtOnceAndTheFileIsPrivate) {
  Host h;
  auto r = h.call(R"({"profile":"bypass","language":"zh-CN"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.host.runtime.desktop_services().desktop_policy(), Policy::Bypass);
  EXPECT_FALSE(h.host.runtime.desktop_services().desktop_english());
  struct stat st {};
  ASSERT_EQ(::stat(h.host.preferences_path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds just the keys that were patched. The sandboxCommands default that a read
  // reports is not written into it.
  EXPECT_EQ(slurp(h.host.preferences_path), "{\n  \"profile\": \"bypass\",\n  \"language\": \"zh-CN\"\n}");
  ASSERT_TRUE(h.call(R"({"profile":"on-write"})"));
  EXPECT_EQ(h.host.runtime.desktop_services().desktop_policy(), Policy::OnWrite);
  EXPECT_TRUE(h.host.sandbox_commands.load());
  ASSERT_TRUE(h.call(R"({"sandboxCommands":false})"));
  EXPECT_FALSE(h.host.sandbox_commands.load());
  ASSERT_TRUE(h.call(R"({"sandboxCommands":true})"));
  EXPECT_TRUE(h.host.sandbox_commands.load());
}

TEST(DesktopPreferences, RefusedPatchesChangeNothing) {
  Host h;
  ASSERT_TRUE(h.call(R"({"profile":"always"})"));
  // Taken after a valid patch, so that a refused one could be seen both as changed file text and
  // as a policy other than Always.
  std::string before = slurp(h.host.preferences_path);
  struct Case {
    const char* patch;
    std::string error;
  };
  // Numbers are judged by their JSON type: 14.0 is refused like 14.5, while the plain 14 after the
  // loop is accepted. Roles refuse an unknown role and an unknown key inside a known one. In the
  // mystery case the valid theme beside the unknown key is not stored either, so a patch is taken
  // whole or not at all.
  const Case cases[] = {
      {R"([1])", tovira_desktop::texts::kBadPreferences},
      {R"({"profile":"never"})", "无效的桌面配置：profile"},
      {R"({"profile":null})", "无效的桌面配置：profile"},
      {R"({"fontSize":14.5})", "无效的桌面配置：fontSize"},
      {R"({"fontSize":14.0})", "无效的桌面配置：fontSize"},
      {R"({"providerId":-1})", "无效的桌面配置：providerId"},
      {R"({"browserBackend":"chrome"})", "无效的桌面配置：browserBackend"},
      {R"({"roles":{"vision":{"providerId":3,"model":"m","x":1}}})", "无效的桌面配置：roles"},
      {R"({"roles":{"music":{"providerId":3,"model":"m"}}})", "无效的桌面配置：roles"},
      {R"({"theme":"dark","mystery":1})", "该设置尚未迁移到桌面应用：mystery"},
      {R"({"browserPairToken":"abcdefghijklmnopqrstuvwxyz"})", "该设置尚未迁移到桌面应用：browserPairToken"},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.patch);
    ASSERT_FALSE(r) << c.patch;
    EXPECT_EQ(r.error(), c.error) << c.patch;
    EXPECT_EQ(slurp(h.host.preferences_path), before) << c.patch;
    EXPECT_EQ(h.host.runtime.desktop_services().desktop_policy(), Policy::Always) << c.patch;
  }
  ASSERT_TRUE(h.call(R"({"fontSize":14,"roles":{"vision":{"providerId":3,"model":"m"}}})"));
}

TEST(DesktopPreferences, ConfigUnderPreferencesAndUnknownKeysDropped) {
  Host h;
  std::filesystem::create_directories(h.host.config_dir);
  std::filesystem::create_directories(h.host.preferences_path.parent_path());
  std::ofstream(h.host.config_dir / "config.json") << R"({"theme":"light","profile":"always","junk":1})";
  std::ofstream(h.host.preferences_path) << R"({"profile":"bypass","other":2,"sandboxCommands":false})";
  auto r = h.call(nullptr);
  ASSERT_TRUE(r) << r.error();
  // The theme comes from config.json and the profile from the preferences file, which wins over
  // "always". The keys junk and other are in neither the result nor the rewritten file.
  EXPECT_EQ(r->dump(), R"({"theme":"light","profile":"bypass","sandboxCommands":false})");
  ASSERT_TRUE(h.call("{}"));
  // The empty patch rewrites the preferences from their own keys only: the theme inherited from
  // config.json is not copied in, and the unknown key is gone.
  EXPECT_EQ(slurp(h.host.preferences_path), "{\n  \"profile\": \"bypass\",\n  \"sandboxCommands\": false\n}");
}

TEST(DesktopPreferences, MalformedFilesAreRefusedAndNeverOverwritten) {
  Host h;
  std::filesystem::create_directories(h.host.preferences_path.parent_path());
  // An array is valid JSON but not an object, an empty file counts as malformed rather than as
  // nothing stored, and text after a complete object is refused as well.
  for (const char* content : {"[]", "", "{} x", "{\"a\":"}) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the call below reads it.
    std::ofstream(h.host.preferences_path, std::ios::trunc) << content;
    auto r = h.call(R"({"theme":"dark"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tovira_desktop::texts::kBadConfigFile);
    EXPECT_EQ(slurp(h.host.preferences_path), content);
  }
}

TEST(DesktopPreferences, PolicyNames) {
  EXPECT_EQ(tovira_desktop::desktop_policy(nullptr), "auto");
  for (const char* name : {"always", "bypass", "on-write"}) {
    Json v = name;
    EXPECT_EQ(tovira_desktop::desktop_policy(&v), name);
  }
  // Anything that is not exactly a known name falls back to auto: another word, other case, a
  // number or a JSON null.
  for (Json v : {Json("never"), Json("Always"), Json(3), Json(nullptr)})
    EXPECT_EQ(tovira_desktop::desktop_policy(&v), "auto");
  // A role's model name may have 512 characters; 513 is one too many.
  EXPECT_FALSE(tovira_desktop::valid_roles(
      Json::parse(R"({"stt":{"providerId":1,"model":")" + std::string(513, 'm') + R"("}})")));
  EXPECT_TRUE(tovira_desktop::valid_roles(
      Json::parse(R"({"stt":{"providerId":1,"model":")" + std::string(512, 'm') + R"("}})")));
  EXPECT_TRUE(tovira_desktop::valid_roles(Json::object()));
}

}  // namespace
