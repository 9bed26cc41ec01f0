// The file browser frames through the runtime: shapes, caps, version check, media.
#include <filesystem>
#include <fstream>

#include "platform/fs/fs.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
namespace fs = std::filesystem;

// Fixture that pairs one started session with a real temporary directory as its workdir. Tests put
// files on disk, send one JSON-RPC frame through the runtime and check the reply against ws_.
class Frames : public ::testing::Test, protected LoopFixture {
 protected:
  Frames() : dir_(tovira::platform::fs::TempDir::create("ws").value()) {
    // Canonical, because the tests compare reported paths with ws_ as plain strings.
    ws_ = fs::canonical(dir_.path());
    // The second argument is a raw piece of JSON, hence the leading comma and the hand-written
    // quotes around the path.
    sid_ = start("", R"(,"workdir":")" + ws_.string() + R"(")");
  }
  // Creates missing parents and truncates an existing file, so a second put replaces the content.
  // Binary mode keeps BOMs, NULs and exact sizes, and the temporary stream is closed at the end of
  // the statement, before the next frame reads the file.
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((ws_ / rel).parent_path());
    std::ofstream(ws_ / rel, std::ios::binary) << bytes;
  }
  // Takes params by value so that the session id can be added here; callers pass just the method's
  // own fields.
  Json frame(const std::string& method, Json params) {
    params["sessionId"] = sid_;
    Json f = Json::object({{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}, {"params", params}});
    return J(h.send(json::dump(f)));
  }
  tovira::platform::fs::TempDir dir_;
  fs::path ws_;
  std::string sid_;
};

TEST_F(Frames, BrowseListsDirectoriesFirstAndLeavesLinksOut) {
  put("b.txt", "b");
  put("A.txt", "a");
  put("sub/c.txt", "c");
  // The link must not become a fourth entry: only sub, A.txt and b.txt are counted below.
  fs::create_symlink("/etc", ws_ / "link");
  Json r = frame("files/browse", Json::object({{"path", ""}}))["result"];
  EXPECT_EQ(r["root"], ws_.string());
  ASSERT_EQ(r["entries"].size(), 3u) << r.dump();
  EXPECT_EQ(
      r["entries"][0],
      Json::object({{"name", "sub"}, {"path", "sub"}, {"absolutePath", (ws_ / "sub").string()}, {"directory", true}}));
  EXPECT_EQ(r["entries"][1]["name"], "A.txt");
  EXPECT_EQ(r["entries"][2]["name"], "b.txt");
  EXPECT_EQ(r["truncated"], false);
  // Browse paths are relative to the root; an absolute path is refused even when it names the root
  // itself.
  EXPECT_EQ(frame("files/browse", Json::object({{"path", ws_.string()}}))["error"]["message"], "文件浏览路径无效。");
}

TEST_F(Frames, BrowseCapsAtAThousandItems) {
  // One file over the cap: 1001 files give 1000 entries and truncated set.
  for (int i = 0; i < 1001; ++i) put("many/f" + std::to_string(i), "");
  Json r = frame("files/browse", Json::object({{"path", "many"}}))["result"];
  EXPECT_EQ(r["entries"].size(), 1000u);
  EXPECT_EQ(r["truncated"], true);
  // With f0 gone exactly 1000 files remain. A full list is not a truncated one, so the flag must
  // tell 1000 from 1001.
  fs::remove(ws_ / "many" / "f0");
  EXPECT_EQ(frame("files/browse", Json::object({{"path", "many"}}))["result"]["truncated"], false);
}

TEST_F(Frames, SearchRanksNamesAndSkipsBuildTrees) {
  put("x/report.md", "");
  put("report/notes.txt", "");
  put("x/my-report.txt", "");
  put("node_modules/report.md", "");
  put("Build/report.md", "");
  // The query is trimmed and matched without regard to case. node_modules is skipped, while the
  // directory Build is searched.
  Json r = frame("files/browse", Json::object({{"path", ""}, {"query", " REPORT.md "}}))["result"];
  std::vector<std::string> paths;
  for (auto& e : r["entries"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"Build/report.md", "x/report.md"}));
  Json all = frame("files/browse", Json::object({{"path", ""}, {"query", "report"}}))["result"];
  // The four matching files outside node_modules. notes.txt matches through its directory alone,
  // so it ranks after the files whose own names match.
  EXPECT_EQ(all["entries"].size(), 4u);
  EXPECT_EQ(all["entries"].back()["path"], "report/notes.txt");
}

TEST_F(Frames, PreviewVersionBomAndCaps) {
  put("t.txt", "\xEF\xBB\xBFhello");
  Json first = frame("files/preview", Json::object({{"path", "t.txt"}}))["result"];
  EXPECT_EQ(first["path"], (ws_ / "t.txt").string());
  EXPECT_EQ(first["content"], "hello");
  EXPECT_EQ(first["version"].get<std::string>().size(), 44u);
  // Sending back the current version yields a bare false instead of an object, so a caller has to
  // tell the two shapes apart.
  EXPECT_EQ(frame("files/preview", Json::object({{"path", "t.txt"}, {"version", first["version"]}}))["result"], false);
  put("t.txt", "changed");
  EXPECT_EQ(
      frame("files/preview", Json::object({{"path", "t.txt"}, {"version", first["version"]}}))["result"]["content"],
      "changed");
  // 524288 is 512 * 1024: a file of exactly the cap is still shown, and one byte more is refused.
  put("big.txt", std::string(524288, 'a'));
  EXPECT_TRUE(frame("files/preview", Json::object({{"path", "big.txt"}}))["result"].is_object());
  put("big.txt", std::string(524289, 'a'));
  EXPECT_EQ(frame("files/preview", Json::object({{"path", "big.txt"}}))["error"]["message"],
            "文件超过 512 KB，无法在应用内预览。");
  // The explicit length keeps the NUL; without it the string would end after "a" and preview as
  // ordinary text.
  put("z.txt", std::string("a\0b", 3));
  EXPECT_EQ(frame("files/preview", Json::object({{"path", "z.txt"}}))["error"]["message"],
            "这个文件不是 UTF-8 文本，无法预览。");
  fs::create_directories(ws_ / "d");
  EXPECT_TRUE(frame("files/preview", Json::object({{"path", "d"}}))["result"].is_null());
}

TEST_F(Frames, MediaChecksLeadingBytes) {
  // The upper-case extension must still be recognised as PNG, and the eight signature bytes must
  // agree with it.
  put("p.PNG", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  Json r = frame("files/media", Json::object({{"path", "p.PNG"}}))["result"];
  EXPECT_EQ(r["kind"], "image");
  EXPECT_TRUE(r["dataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
  // These bytes open a JPEG, so the name and the content disagree.
  put("fake.png", "\xff\xd8\xff");
  EXPECT_EQ(frame("files/media", Json::object({{"path", "fake.png"}}))["error"]["message"], "媒体内容与文件格式不一致");
  put("s.mp3", "\xff\xfb\x90");
  EXPECT_EQ(frame("files/media", Json::object({{"path", "s.mp3"}}))["result"]["kind"], "audio");
  put("v.mp4", std::string("\0\0\0\x18", 4) + "ftypmp42");
  EXPECT_EQ(frame("files/media", Json::object({{"path", "v.mp4"}}))["result"]["kind"], "audio");
  put("x.bmp", "BM");
  EXPECT_EQ(frame("files/media", Json::object({{"path", "x.bmp"}}))["error"]["message"],
            "不支持在应用内预览此媒体格式");
}

TEST_F(Frames, ExistingOutputsOnceEachFirst128) {
  put("out.txt", "x");
  // The number and the missing file are dropped without an error, and the repeated name is
  // reported once.
  Json paths = Json::array({"out.txt", 5, "missing.txt", "out.txt"});
  EXPECT_EQ(frame("files/existingOutputs", Json::object({{"paths", paths}}))["result"], Json::array({"out.txt"}));
  put("late.txt", "y");
  Json many = Json::array();
  // The numbers fill the first 128 places, so late.txt at index 128 is not looked at although it
  // exists. Skipped items therefore count towards the cap.
  for (int i = 0; i < 128; ++i) many.push_back(5);
  many.push_back("late.txt");
  EXPECT_EQ(frame("files/existingOutputs", Json::object({{"paths", many}}))["result"], Json::array());
  EXPECT_EQ(frame("files/existingOutputs", Json::object({{"paths", "x"}}))["error"]["message"], "文件列表无效");
  EXPECT_EQ(frame("files/browse", Json::object())["error"]["message"], "文件路径无效");
}

}  // namespace
