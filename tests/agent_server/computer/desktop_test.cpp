#include <gtest/gtest.h>

#include <functional>

#include "agent_server/computer/desktop.hpp"
#include "agent_server/computer/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/agent_server/computer/host.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace computer = tovira_app_server::computer;
namespace texts = computer::texts;
namespace async = tovira::platform::async;
namespace sqlite = tovira::platform::sqlite;
using computer::Json;

computer::Action action(std::string_view tool, std::string_view args) { return **computer::parse(tool, args); }

struct ComputerState : ::testing::Test {
  tovira::testing::TempHome home;
  std::filesystem::path db = home / "tovira.db";
  std::shared_ptr<computer_test::Host> host = std::make_shared<computer_test::Host>();
  computer::Desktop desktop{db, host};
  async::Runtime rt{1, 1, 1};

  tovira::platform::Result<Json> observe(std::string_view tool, std::string_view args) {
    return rt.block_on(desktop.observe("s1", action(tool, args)));
  }
};

TEST_F(ComputerState, FreshInstallationHasNoRowUntilToggled) {
  auto row = desktop.load();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, texts::kPluginUuid);
  EXPECT_FALSE(row->second);
  EXPECT_FALSE((*desktop.view())["enabled"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(db));
  EXPECT_EQ(desktop.toggle("other", true).error(), texts::kNoPlugin);

  ASSERT_TRUE(desktop.toggle(texts::kPluginUuid, true));
  EXPECT_TRUE(desktop.load()->second);
  EXPECT_TRUE(desktop.enabled());
  auto c = *sqlite::Connection::open(db, sqlite::Open::ReadOnly);
  auto s = *c.prepare("SELECT created_at, updated_at, manifest, install_dir, version FROM plugins");
  ASSERT_TRUE(*s.step());
  std::string created = s.text(0);
  EXPECT_EQ(s.text(2), computer::plugin_manifest());
  EXPECT_EQ(s.text(3), (home / "plugins" / "builtin-tovira.computer-use").string());
  EXPECT_EQ(s.text(4), "0.5.0");
  s.reset();

  ASSERT_TRUE(desktop.toggle(texts::kPluginUuid, false));
  EXPECT_FALSE(desktop.enabled());
  ASSERT_TRUE(*s.step());
  EXPECT_EQ(s.text(0), created);
  s.reset();
  EXPECT_EQ(desktop.toggle("edb50659-0dad-5bb1-87b7-bb2994f6133c", true).error(), texts::kNoPlugin);
  EXPECT_FALSE(desktop.load()->second);
}

TEST_F(ComputerState, ManifestText) {
  std::string m = computer::plugin_manifest();
  EXPECT_TRUE(m.starts_with("{\n  \"schema_version\": 1,\n  \"id\": \"tovira.computer-use\",\n"));
  EXPECT_NE(m.find("\"permissions\": [\n    \"computer.control\",\n    \"filesystem.write\"\n  ],"), std::string::npos);
  EXPECT_TRUE(m.ends_with("}\n"));
}

TEST_F(ComputerState, ControlWords) {
  struct Step {
    const char* word;
    computer::Control after;
  } steps[] = {{"pause", computer::Control::Paused}, {"pause", computer::Control::Paused},
               {"stop", computer::Control::Stopped}, {"pause", computer::Control::Stopped},
               {"resume", computer::Control::Ready}, {"stop", computer::Control::Stopped},
               {"resume", computer::Control::Ready}};
  for (const auto& s : steps) {
    ASSERT_TRUE(desktop.control(s.word)) << s.word;
    EXPECT_EQ(desktop.control_state(), s.after) << s.word;
  }
  EXPECT_EQ(desktop.control("Stop").error(), texts::kBadControl);
  EXPECT_EQ(desktop.control_state(), computer::Control::Ready);
}

TEST_F(ComputerState, ObserveChecksStateAndCapabilities) {
  EXPECT_EQ(observe("computer_list_windows", "{}").error(), texts::kDisabled);
  ASSERT_TRUE(desktop.toggle(texts::kPluginUuid, true));
  auto ok = observe("computer_list_windows", "{}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"session":"s1","action":"list_windows"})");

  ASSERT_TRUE(desktop.control("pause"));
  EXPECT_EQ(observe("computer_list_windows", "{}").error(), texts::kDisabled);
  ASSERT_TRUE(desktop.control("resume"));

  host->tree = false;
  EXPECT_EQ(observe("computer_get_window_state",
                    R"({"pid":1,"window_id":2,"include_screenshot":true,"include_accessibility_tree":false})")
                .error(),
            texts::kNoTree);
  host->input = false;
  EXPECT_EQ(observe("computer_press_key", R"({"pid":1,"window_id":2,"key":"a"})").error(), texts::kNoWindowInput);
  std::string token = R"("element_token":"0123456789abcdef0123456789abcdef:1")";
  EXPECT_EQ(observe("computer_insert_background_text", R"({"pid":1,"window_id":2,"value":"x",)" + token + "}").error(),
            texts::kNoBackgroundInput);
  host->elements = false;
  EXPECT_EQ(observe("computer_set_value", R"({"pid":1,"window_id":2,"value":"x",)" + token + "}").error(),
            texts::kNoElements);
  EXPECT_EQ(host->calls, 1);
}

TEST_F(ComputerState, SwitchedOffMidActionDropsTheResult) {
  ASSERT_TRUE(desktop.toggle(texts::kPluginUuid, true));
  host->during = [&] { ASSERT_TRUE(desktop.toggle(texts::kPluginUuid, false)); };
  EXPECT_EQ(observe("computer_list_windows", "{}").error(), texts::kDisabled);
  EXPECT_EQ(host->calls, 1);
  ASSERT_TRUE(desktop.toggle(texts::kPluginUuid, true));
  EXPECT_EQ(observe("computer_click", R"({"pid":1,"window_id":2,"x":3,"y":4})").error(), texts::kDisabledMayHaveRun);
  ASSERT_TRUE(desktop.toggle(texts::kPluginUuid, true));
  host->during = [&] { ASSERT_TRUE(desktop.control("stop")); };
  EXPECT_EQ(rt.block_on(desktop.capture(computer::WindowQuery{1, 2})).error(), texts::kDisabled);
}

TEST_F(ComputerState, CardFollowsCapabilities) {
  auto card = *desktop.view();
  EXPECT_EQ(card["description"], texts::kCardInput);
  EXPECT_EQ(card["tools"], 12);
  EXPECT_EQ(card["permissions"].dump(), R"(["computer.observe","computer.elements","computer.input"])");
  host->input = host->elements = host->tree = host->capture_ok = false;
  card = *desktop.view();
  EXPECT_EQ(card["description"], texts::kCardListOnly);
  EXPECT_EQ(card["tools"], 2);
  host->capture_ok = true;
  card = *desktop.view();
  EXPECT_EQ(card["permissions"].dump(), R"(["computer.listWindows","computer.captureWindow"])");
  EXPECT_EQ(card["description"], texts::kCardCapture);
}

}  // namespace
