#include <gtest/gtest.h>

#include "agent_server/computer/computer.hpp"
#include "agent_server/computer/texts.hpp"

namespace {

namespace computer = tovira_app_server::computer;
namespace texts = computer::texts;
using computer::Action;
using Json = computer::Json;

constexpr const char* kHex = "0123456789abcdef0123456789ABCDEF";

std::string parse_error(std::string_view tool, std::string_view args) {
  auto r = computer::parse(tool, args);
  if (!r) return "<not a tool>";
  return r->has_value() ? "<ok>" : r->error().message;
}

Action parsed(std::string_view tool, std::string_view args) {
  auto r = computer::parse(tool, args);
  EXPECT_TRUE(r && r->has_value()) << tool << " " << args << ": " << (r && !r->has_value() ? r->error() : "");
  return r && r->has_value() ? **r : Action{computer::action::CheckPermissions{}};
}

TEST(ComputerArguments, ToolNamesMatchExactly) {
  EXPECT_FALSE(computer::parse("Computer_click", "garbage"));
  EXPECT_FALSE(computer::parse("computer_click ", "{}"));
  EXPECT_FALSE(computer::parse("read_file", "{}"));
  EXPECT_TRUE(computer::parse("computer_type_text", "{}"));
}

TEST(ComputerArguments, RefusalsCarryTheirTexts) {
  std::string token = std::string(kHex) + ":1";
  struct Case {
    const char* tool;
    std::string args;
    const char* want;
  } cases[] = {
      {"computer_click", R"({"pid":4,"window_id":9,"x":10,"y":20,"element_token":null})", texts::kBadElement},
      {"computer_click", "not json", texts::kBadElement},
      {"computer_click", R"({"pid":4,"window_id":9,"x":1,"y":2,"element_token":")" + token + "\"}", texts::kBadElement},
      {"computer_scroll", R"({"pid":4,"window_id":9,"x":1,"y":2,"direction":"up","amount":0})", texts::kBadInput},
      {"computer_scroll", R"({"pid":4,"window_id":9,"x":1,"y":2,"direction":"up","amount":21})", texts::kBadInput},
      {"computer_scroll", R"({"pid":4,"window_id":9,"x":1,"y":2,"direction":"up","amount":300})", texts::kBadInput},
      {"computer_scroll", R"({"pid":4,"window_id":9,"x":1,"direction":"up"})", texts::kBadInput},
      {"computer_click", R"({"pid":4,"window_id":9,"x":1,"y":2,"direction":"up"})", texts::kBadInput},
      {"computer_hotkey", R"({"pid":4,"window_id":9,"keys":["ctrl","control","s"]})", texts::kBadChord},
      {"computer_hotkey", R"({"pid":4,"window_id":9,"keys":["s"]})", texts::kBadInput},
      {"computer_hotkey", R"({"pid":4,"window_id":9,"keys":["ctrl","a-b"]})", texts::kBadKey},
      {"computer_hotkey", R"({"pid":4,"window_id":9,"keys":["super","s"]})", texts::kBadChord},
      {"computer_press_key", R"({"pid":4,"window_id":9,"key":"abcdefghijabcdefghijabcdefghijabc"})", texts::kBadKey},
      {"computer_press_key", R"({"pid":0,"window_id":9,"key":"a"})", texts::kBadInput},
      {"computer_press_key", R"({"pid":-1,"window_id":9,"key":"a"})", texts::kBadInput},
      {"computer_press_key", R"({"pid":2147483648,"window_id":9,"key":"a"})", texts::kBadInput},
      {"computer_press_key", R"({"pid":4,"window_id":0,"key":"a"})", texts::kBadInput},
      {"computer_click", R"({"pid":4,"window_id":9,"x":-1,"y":2})", texts::kBadPoint},
      {"computer_drag", R"({"pid":4,"window_id":9,"from":{"x":-1,"y":0},"to":[3,4]})", texts::kBadPoint},
      {"computer_type_text", R"({"pid":4,"window_id":9,"text":""})", texts::kBadText},
      {"computer_type_text", R"({"pid":4,"window_id":9,"text":"a\rb"})", texts::kBadText},
      {"computer_set_value",
       R"({"pid":4,"window_id":9,"element_token":")" + token + R"(","value":")" + std::string(2049, 'a') + "\"}",
       texts::kBadElement},
      {"computer_set_value", R"({"pid":4,"window_id":9,"element_token":"abc","value":"x"})", texts::kBadToken},
      {"computer_get_window_state", R"({"pid":1,"window_id":2,"include_accessibility_tree":false})",
       texts::kNothingToRead},
      {"computer_get_window_state", R"({"pid":1,"window_id":2,"timeout_ms":99})", texts::kBadQuery},
      {"computer_get_window_state", R"({"pid":1,"window_id":2,"timeout_ms":4001})", texts::kBadQuery},
      {"computer_get_window_state", R"({"pid":1,"window_id":2,"query":")" + std::string(201, 'q') + "\"}",
       texts::kBadQuery},
      {"computer_get_window_state", R"({"pid":1,"window_id":2,"max_elements":null})", texts::kBadQuery},
      {"computer_list_windows", R"({"app":"   "})", texts::kBadFilter},
      {"computer_list_windows", R"({"pid":0})", texts::kBadFilter},
      {"computer_list_windows", R"({"bogus":1})", texts::kBadObserve},
      {"computer_check_permissions", R"({"prompt":true})", texts::kNoPrompt},
      {"computer_check_permissions", R"({"other":1})", texts::kBadObserve},
      {"computer_check_permissions", R"({} {})", texts::kBadObserve},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.tool, c.args), c.want) << c.tool << " " << c.args;
}

TEST(ComputerArguments, ElementTokenForms) {
  struct Case {
    std::string token;
    const char* want;
  } cases[] = {
      {std::string(kHex) + ":1", "<ok>"},
      {std::string(kHex) + ":250", "<ok>"},
      {std::string(kHex) + ":+7", "<ok>"},
      {std::string(kHex) + ":007", "<ok>"},
      {std::string(kHex) + ":0", texts::kBadTokenOrWindow},
      {std::string(kHex) + ":251", texts::kBadTokenOrWindow},
      {std::string(kHex) + ":", texts::kBadTokenOrWindow},
      {std::string(kHex) + ":-1", texts::kBadTokenOrWindow},
      {std::string(kHex) + ":+", texts::kBadTokenOrWindow},
      {std::string(kHex).substr(1) + ":1", texts::kBadTokenOrWindow},
      {std::string(kHex) + "a:1", texts::kBadTokenOrWindow},
      {std::string(kHex), texts::kBadToken},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_error("computer_click", R"({"pid":4,"window_id":9,"element_token":")" + c.token + "\"}"), c.want)
        << c.token;
}

TEST(ComputerArguments, ValuesAreReadAndNormalised) {
  auto click = parsed("computer_click", R"({"pid":4,"window_id":9,"x":10,"y":20})");
  auto& in = std::get<computer::action::Input>(click.kind);
  auto& c = std::get<computer::input::Click>(in.input);
  EXPECT_EQ(in.pid, 4u);
  EXPECT_EQ(c.count, 1);
  EXPECT_FALSE(c.right);

  auto scroll = parsed("computer_scroll", R"({"pid":4,"window_id":9,"x":0,"y":2,"direction":"down"})");
  EXPECT_EQ(std::get<computer::input::Scroll>(std::get<computer::action::Input>(scroll.kind).input).amount, 3);

  auto hotkey = parsed("computer_hotkey", R"({"pid":4,"window_id":4294967295,"keys":["Control","Shift","S"]})");
  auto& key = std::get<computer::input::Key>(std::get<computer::action::Input>(hotkey.kind).input);
  EXPECT_EQ(key.key, "s");
  EXPECT_EQ(key.modifiers, (std::vector<std::string>{"ctrl", "shift"}));

  auto press = parsed("computer_press_key", R"({"pid":2147483647,"window_id":9,"key":"RETURN"})");
  EXPECT_EQ(std::get<computer::input::Key>(std::get<computer::action::Input>(press.kind).input).key, "return");

  std::string token = std::string(kHex) + ":3";
  auto bg = parsed("computer_press_background_key",
                   R"({"pid":4,"window_id":9,"element_token":")" + token + R"(","keys":["tab"]})");
  auto& keys = std::get<computer::element::Keys>(std::get<computer::action::Element>(bg.kind).operation);
  EXPECT_TRUE(keys.modifiers.empty());
  parsed("computer_set_value", R"({"pid":4,"window_id":9,"element_token":")" + token + R"(","value":""})");

  auto list = parsed("computer_list_windows", R"({"app":"  xterm  "})");
  EXPECT_EQ(std::get<computer::action::ListWindows>(list.kind).filter.app, "xterm");
  parsed("computer_check_permissions", "{}");
  parsed("computer_check_permissions", R"({"prompt":false})");

  auto state = parsed("computer_get_window_state", R"({"pid":1,"window_id":2})");
  EXPECT_EQ(std::get<computer::action::GetWindowState>(state.kind).query, (computer::WindowQuery{1, 2}));
}

TEST(ComputerArguments, WindowTextLimits) {
  std::string bmp;
  for (int i = 0; i < 4096; ++i) bmp += "中";
  EXPECT_TRUE(computer::valid_window_text(bmp));
  std::string astral;
  for (int i = 0; i < 2049; ++i) astral += "😀";
  EXPECT_FALSE(computer::valid_window_text(astral));
  EXPECT_TRUE(computer::valid_window_text("a\tb\nc"));
  EXPECT_FALSE(computer::valid_window_text("\x7f"));
  EXPECT_FALSE(computer::valid_window_text("\xc2\x85"));  // U+0085
}

TEST(ComputerRecords, WindowQueryRoundTripsAndDefaults) {
  auto q = computer::read_window_query(Json::parse(R"({"pid":1,"window_id":2})"));
  ASSERT_TRUE(q);
  EXPECT_EQ(computer::write_window_query(*q),
            R"({"pid":1,"window_id":2,"query":null,"max_elements":120,"max_depth":15,"timeout_ms":1500,)"
            R"("include_screenshot":false,"include_accessibility_tree":true,"max_dimension":1280})");
  computer::WindowQuery full{7, 8, "ok", 5, 6, 700, true, false, 99};
  auto back = computer::read_window_query(Json::parse(computer::write_window_query(full)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  auto array = computer::read_window_query(Json::parse(R"([7,8,"ok",5,6,700,true,false,99])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, full);
  EXPECT_FALSE(computer::read_window_query(Json::parse(R"({"pid":1,"window_id":2,"extra":1})")));
}

TEST(ComputerRecords, WindowFrameReading) {
  auto f = computer::read_window_frame(Json::parse(R"({"x":1,"y":2.5,"width":3,"height":4,"extra":true})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (computer::WindowFrame{1, 2.5, 3, 4}));
  EXPECT_TRUE(computer::read_window_frame(Json::parse("[1,2,3,4]")));
  auto missing = computer::read_window_frame(Json::parse(R"({"x":1,"y":2,"width":3})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `height`");
  EXPECT_FALSE(computer::read_input_target(Json::parse(R"({"pid":1,"window_id":2,"x":3})")));
  EXPECT_TRUE(computer::read_input_target(Json::parse(R"({"pid":1,"window_id":2})")));
}

}  // namespace
