// write_xlsx through a real turn: the tool is offered to the model, the scripted model
// calls it, and the workbook lands in the workspace through the planned write, where
// read_office reads its cells back; a second call updates one cell of it.
#include <filesystem>
#include <fstream>

#include "agent_server/office/office.hpp"
#include "platform/fs/fs.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WorkbookTurn : public ::testing::Test, protected LoopFixture {
 protected:
  WorkbookTurn() : dir_(tovira::platform::fs::TempDir::create("ws").value()) {
    ws_ = fs::canonical(dir_.path()) / "ws";
    fs::create_directories(ws_);
  }
  // One turn in which the model calls write_xlsx, after reading the file when `read` is set:
  // an existing file is written over only once the turn has seen it.
  Outcome call(const std::string& sid, const Json& args, const std::string& rid, bool read = false) {
    if (read)
      models.push(
          ScriptedReply::sse(tool_stream("call_0", "read_office", json::dump(Json::object({{"path", args["path"]}})))));
    models.push(ScriptedReply::sse(tool_stream("call_1", "write_xlsx", json::dump(args))));
    models.push(ScriptedReply::sse(text_stream({"done"})));
    return run(admit(sid, "please", rid));
  }
  tovira::platform::fs::TempDir dir_;
  fs::path ws_;
};

TEST_F(WorkbookTurn, ModelWritesAndUpdatesAWorkbook) {
  std::string sid = start("", R"(,"workdir":")" + ws_.string() + R"(","approvalPolicy":"on-write")");
  Json rows = Json::parse(R"j([["名称","数量"],["苹果",3],["合计","=SUM(B2:B2)"]])j");
  Outcome out = call(sid,
                     Json::object({{"path", "books/report.xlsx"},
                                   {"sheets", Json::array({Json::object({{"name", "Data"}, {"rows", rows}})})},
                                   {"header_bold", true}}),
                     "r1");
  auto tools = out.items("item/completed", "toolCall");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["toolFailed"], false) << tools[0].dump();
  bool offered = false;
  Json offered_tools = models.calls().at(0).json()["tools"];
  for (const auto& t : offered_tools) offered = offered || t["function"]["name"] == "write_xlsx";
  EXPECT_TRUE(offered) << offered_tools.dump();

  fs::path file = ws_ / "books" / "report.xlsx";
  std::string bytes = slurp(file);
  auto page = tovira_app_server::office::read_workspace_office(bytes, Json::object({{"path", file.string()}}));
  ASSERT_TRUE(page) << page.error();
  std::string text = (*page)["text"].get<std::string>();
  for (const char* cell : {"| 名称 |", "| 苹果 |", "| 3 |", "=SUM(B2:B2)"})
    EXPECT_NE(text.find(cell), std::string::npos) << cell << "\n" << text;

  Json update = Json::object(
      {{"path", "books/report.xlsx"},
       {"sheets", Json::array({Json::object(
                      {{"name", "data"}, {"rows", Json::parse("[[5]]")}, {"start", "B2"}, {"mode", "update"}})})}});
  Outcome second = call(sid, update, "r2", true);
  auto calls = second.items("item/completed", "toolCall");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["toolFailed"], false) << calls[1].dump();
  page = tovira_app_server::office::read_workspace_office(slurp(file), Json::object({{"path", file.string()}}));
  ASSERT_TRUE(page) << page.error();
  text = (*page)["text"].get<std::string>();
  EXPECT_NE(text.find("| 5 |"), std::string::npos) << text;
  EXPECT_NE(text.find("| 苹果 |"), std::string::npos) << text;
}

}  // namespace
