// Pieces of the bridge and the uploads that need no window.
#include <gtest/gtest.h>

#include "desktop/host/host.hpp"
#include "desktop/host/texts.hpp"
#include "desktop/host/uploads.hpp"
#include "desktop/host/window_layout.hpp"
#include "desktop/shell/shell.hpp"

namespace {

using tovira_desktop::Json;

// The host must match as a whole, so a longer name that merely begins with localhost is refused.
// The http and https forms are refused too, as are other schemes.
TEST(DesktopBridgePieces, TrustedOriginIsOnlyTheApplicationScheme) {
  for (const char* url : {"tovira://localhost", "tovira://localhost/", "tovira://localhost/index.html?x#y"})
    EXPECT_TRUE(tovira_desktop::trusted_application_url(url)) << url;
  for (const char* url :
       {"tovira://localhost.evil/", "tovira://other/", "http://localhost/", "https://tovira.localhost/",
        "http://tovira.localhost:8080/", "file:///index.html", "about:blank", "tovira://localhostx/"})
    EXPECT_FALSE(tovira_desktop::trusted_application_url(url)) << url;
}

// Samples the list from both sides. Matching is exact: a capital letter or a trailing space is
// enough to refuse a name.
TEST(DesktopBridgePieces, AllowListHasItsEightyThreeMethods) {
  EXPECT_TRUE(tovira_desktop::method_allowed("initialize"));
  EXPECT_TRUE(tovira_desktop::method_allowed("session/search/cancel"));
  EXPECT_TRUE(tovira_desktop::method_allowed("wechat/loginStart"));
  // The model list of a service not saved yet, for the form that creates it.
  EXPECT_TRUE(tovira_desktop::method_allowed("provider/discover"));
  for (const char* m : {"shutdown", "Initialize", "turn/Start", "", "session/start "})
    EXPECT_FALSE(tovira_desktop::method_allowed(m)) << m;
}

TEST(DesktopBridgePieces, DecodeRpcResponse) {
  EXPECT_EQ(*tovira_desktop::decode_rpc_response(Json::parse(R"({"id":1,"result":{"a":1}})")),
            Json::parse(R"({"a":1})"));
  // A response with neither result nor error counts as a success with a null value.
  EXPECT_EQ(*tovira_desktop::decode_rpc_response(Json::parse(R"({"id":1})")), Json(nullptr));
  EXPECT_EQ(tovira_desktop::decode_rpc_response(Json::parse(R"({"error":{"code":-32602,"message":"bad"}})")).error(),
            "bad");
  // Any error object is a failure, even one without a text message.
  EXPECT_FALSE(tovira_desktop::decode_rpc_response(Json::parse(R"({"error":{"code":-1}})")));
}

TEST(DesktopUploadPieces, BinaryBody) {
  using tovira_desktop::binary_body;
  EXPECT_EQ(*binary_body(std::string("abc"), nullptr, 3), "abc");
  // The limit in the message is in whole MiB, so a limit of 3 bytes is shown as 0.
  EXPECT_EQ(binary_body(std::string("abcd"), nullptr, 3).error(), "上传内容超过 0 MiB");
  // 25 MiB is 26,214,400 bytes; this body is one byte longer.
  EXPECT_EQ(binary_body(std::string(26'214'401, 'x'), nullptr, tovira_desktop::kUploadLimit).error(),
            "上传内容超过 25 MiB");
  // An empty body is a valid upload of zero bytes, not a missing one.
  EXPECT_EQ(binary_body(std::string(), nullptr, 3)->size(), 0u);
  Json ok = Json::parse("[1,2,255]");
  // The second form carries the bytes as a JSON array of numbers. The explicit length 3 states the
  // expected size.
  EXPECT_EQ(*binary_body(std::nullopt, &ok, 10), std::string("\x01\x02\xff", 3));
  // Every item must be an integer from 0 to 255. 1.0 is refused although its value is whole,
  // because JSON parses it as a floating-point number.
  for (const char* bad : {"[1,256]", "[1.0]", "[-1]", "\"abc\"", "{}"}) {
    Json v = Json::parse(bad);
    EXPECT_EQ(binary_body(std::nullopt, &v, 10).error(), tovira_desktop::texts::kUploadInvalid) << bad;
  }
}

// The header value is read as form data and the first pair's value is taken, whatever follows it.
TEST(DesktopUploadPieces, FileNameHeader) {
  using tovira_desktop::form_first_value;
  EXPECT_EQ(*form_first_value("name=Q3%20report.pdf"), "Q3 report.pdf");
  EXPECT_EQ(*form_first_value("name=a+b.txt&x=1"), "a b.txt");
  EXPECT_EQ(*form_first_value("&&name=x.txt"), "x.txt");
  // Text without an equals sign is a key with an empty value, which differs from having no pair at
  // all, as in the empty string and "&" below.
  EXPECT_EQ(*form_first_value("report.pdf"), "");
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD. The literal is split because the letter a
  // would otherwise be read as part of the hex escape.
  EXPECT_EQ(*form_first_value("name=%FFa"),
            "\xEF\xBF\xBD"
            "a");
  // A percent sign without two hex digits after it stays as it is.
  EXPECT_EQ(*form_first_value("name=100%"), "100%");
  EXPECT_FALSE(form_first_value(""));
  EXPECT_FALSE(form_first_value("&"));
  // A tab is accepted, bytes outside ASCII are not, and 2048 is the longest length allowed.
  EXPECT_TRUE(tovira_desktop::header_value_ok("name=a\tb"));
  EXPECT_FALSE(tovira_desktop::header_value_ok("name=\xC3\xA4"));
  EXPECT_FALSE(tovira_desktop::header_value_ok(std::string(2049, 'a')));
  EXPECT_TRUE(tovira_desktop::header_value_ok(std::string(2048, 'a')));
}

TEST(DesktopWindowLayout, SizeFileAndFit) {
  using namespace tovira_desktop::window_layout;
  EXPECT_EQ(size_json({1280, 720}), R"({"width":1280.0,"height":720.0})");
  // Whole numbers and fractions are both accepted, and the unknown key x is ignored.
  EXPECT_TRUE(parse_size(R"({"width":1280,"height":720.5,"x":1})"));
  for (const char* bad : {R"({"width":0,"height":5})", R"({"width":5})", R"({"width":"5","height":5})", "[]", "x"})
    EXPECT_FALSE(parse_size(bad)) << bad;
  // A window of 1922 does not fit in 1920, so it starts at the left edge. One of 1000 may start no
  // further right than 1920 - 1000 = 920, so 1500 is pulled back to 920.
  EXPECT_EQ(fit_x(1500, 0, 1920, 1922), 0);
  EXPECT_EQ(fit_x(100, 0, 1920, 1000), 100);
  EXPECT_EQ(fit_x(1500, 0, 1920, 1000), 920);
  EXPECT_EQ(fit_x(-50, 0, 1920, 1000), 0);
}

TEST(DesktopWindowLayout, FirstWindowFitsTheScreen) {
  using tovira_desktop::window_layout::first_size;
  struct Case {
    int area_w, area_h, deco_w, deco_h;
    double width, height;
  };
  // The first row agrees with 85% of the height, 1050 * 0.85 = 892.5, rounded to 893, and the
  // second with 80% of the width, 1366 * 0.8 = 1092.8, rounded to 1093. In the last row the
  // decorations set the limit: 640 - 10 = 630 and 480 - 40 = 440.
  for (const Case& c : std::initializer_list<Case>{
           {1920, 1050, 0, 0, 1440, 893},  // most of a common screen
           {1366, 740, 2, 37, 1093, 629},
           {3840, 2100, 0, 0, 1440, 1000},  // no wider than a comfortable line length
           {1024, 600, 0, 37, 819, 563},    // a small screen: never past the work area
           {640, 480, 10, 40, 630, 440},
       }) {
    auto s = first_size(c.area_w, c.area_h, c.deco_w, c.deco_h);
    EXPECT_EQ(s.width, c.width) << c.area_w << "x" << c.area_h;
    EXPECT_EQ(s.height, c.height) << c.area_w << "x" << c.area_h;
  }
}

TEST(DesktopShellPieces, AssetPaths) {
  using tovira_desktop::shell::asset_path;
  EXPECT_EQ(*asset_path("tovira://localhost/"), "index.html");
  // The query and fragment are cut off and %20 is decoded to a space.
  EXPECT_EQ(*asset_path("tovira://localhost/assets/a%20b.js?v=1#x"), "assets/a b.js");
  EXPECT_FALSE(asset_path("tovira://localhost/../etc/passwd"));
  // The escaped dots decode to "..", so the parent check has to hold for the decoded path as well.
  EXPECT_FALSE(asset_path("tovira://localhost/a/%2e%2e/b"));
  EXPECT_FALSE(asset_path("https://localhost/index.html"));
  // The root address maps to index.html, so the packaged assets must contain it.
  bool has_index = false;
  for (const auto& a : tovira_desktop::shell::packaged_assets()) has_index = has_index || a.path == "index.html";
  EXPECT_TRUE(has_index);
}

}  // namespace
