// write_pptx through a real turn: the scripted model is offered the tool, writes a deck
// into its workspace, reads it back with read_office, and a bad request fails the call
// with its own text and writes nothing.
#include <filesystem>
#include <fstream>

#include "agent_server/office/texts.hpp"
#include "platform/fs/fs.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
namespace fs = std::filesystem;

// LoopFixture brings the scripted model, session start and turn runner. The base part is built
// first, then dir_, whose directory ws_ lies in and which must therefore outlive each test body.
class TurnPptx : public ::testing::Test, protected LoopFixture {
 protected:
  TurnPptx() : dir_(tovira::platform::fs::TempDir::create("ws").value()) {
    // canonical needs an existing path, so "ws" is appended after it resolves the temporary
    // directory and is created on the next line.
    ws_ = fs::canonical(dir_.path()) / "ws";
    fs::create_directories(ws_);
  }
  std::string session() { return start("", R"(,"workdir":")" + ws_.string() + R"(","approvalPolicy":"on-write")"); }
  // Both replies are queued before the turn runs: the first makes the model call the tool, the
  // second answers the follow-up request with plain text so that the turn can end.
  Outcome call(const std::string& sid, const std::string& name, const Json& args, const std::string& rid) {
    models.push(ScriptedReply::sse(tool_stream("call_1", name, json::dump(args))));
    models.push(ScriptedReply::sse(text_stream({"done"})));
    return run(admit(sid, "please", rid));
  }
  tovira::platform::fs::TempDir dir_;
  fs::path ws_;
};

TEST_F(TurnPptx, TheModelWritesADeckAndReadsItBack) {
  std::string sid = session();
  Json deck = Json::object({{"path", "decks/plan.pptx"},
                            {"title", "计划"},
                            {"slides", Json::array({Json::object({{"title", "路线图"}, {"layout", "title"}}),
                                                    Json::object({{"title", "要点"},
                                                                  {"bullets", Json::array({"第一", "  细节"})},
                                                                  {"notes", "记得提问"}})})}});
  Outcome wrote = call(sid, "write_pptx", deck, "r1");
  // The front call is the very first request of the session, so the name found there comes from
  // the offered tools and not from an earlier tool call.
  std::string first = models.calls().front().request.body;
  EXPECT_NE(first.find("\"write_pptx\""), std::string::npos);
  auto tools = wrote.items("item/completed", "toolCall");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["toolFailed"], false) << tools[0].dump();
  fs::path file = ws_ / "decks" / "plan.pptx";
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file, std::ios::binary);
  // Filled with NULs, so a file shorter than four bytes fails the comparison with the ZIP local
  // header signature.
  std::string head(4, '\0');
  in.read(head.data(), 4);
  EXPECT_EQ(head, std::string("PK\x03\x04", 4));

  Outcome read = call(sid, "read_office", Json::object({{"path", "decks/plan.pptx"}}), "r2");
  auto result = read.items("item/completed", "toolCall").at(0);
  EXPECT_EQ(result["toolFailed"], false) << result.dump();
  // toolResult is a string that itself holds JSON, hence the second parse.
  Json page = json::parse(result["toolResult"].get<std::string>()).value();
  // The two leading spaces of "  细节" become one nesting level in the list, and a slide with a
  // title alone yields an empty body.
  EXPECT_EQ(page["text"],
            "## Slide 1: 路线图\n\n\n\n## Slide 2: 要点\n\n- 第一\n  - 细节\n\n### Speaker notes\n\n记得提问\n\n");
  EXPECT_EQ(page["totalSlides"], 2);

  Outcome refused =
      call(sid, "write_pptx", Json::object({{"path", "bad.ppt"}, {"slides", Json::array({Json::object()})}}), "r3");
  auto failed = refused.items("item/completed", "toolCall").at(0);
  EXPECT_EQ(failed["toolFailed"], true);
  EXPECT_NE(failed["toolResult"].get<std::string>().find(tovira_app_server::office::texts::kPptxExtension),
            std::string::npos)
      << failed.dump();
  // The refusal must come before anything reaches the disk.
  EXPECT_FALSE(fs::exists(ws_ / "bad.ppt"));
}

}  // namespace
