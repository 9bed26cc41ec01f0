// write_xlsx through a real turn: the tool is offered to the model, the scripted model
// calls it, and the workbook lands in the workspace through the planned write, where
// read_office reads its cells back; a second call updates one cell of it.
#include <filesystem>
#include <fstream>

#include "agent_server/attachments/package.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/package.hpp"
#include "platform/fs/fs.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"
#include "tests/agent_server/office/files.hpp"

namespace {

using tovira::testing::office_files::slurp;

using namespace loop_test;
namespace fs = std::filesystem;

// The base fixture supplies the scripted models and the turn helpers used here (models, start,
// admit, run). A test queues the model's replies first and runs the turn after, since the turn
// takes them from the queue in order.
class WorkbookTurn : public ::testing::Test, protected LoopFixture {
 protected:
  WorkbookTurn() : dir_(tovira::platform::fs::TempDir::create("ws").value()) {
    // canonical resolves symbolic links in the temporary path and needs a directory that already
    // exists, so "ws" is appended to its result and created afterwards.
    ws_ = fs::canonical(dir_.path()) / "ws";
    fs::create_directories(ws_);
  }
  // One turn in which the model calls write_xlsx, after reading the file when `read` is set:
  // an existing file is written over only once the turn has seen it.
  Outcome call(const std::string& sid, const Json& args, const std::string& rid, bool read = false) {
    // With `read` set the turn makes two tool calls, so its completed items are read_office at
    // index 0 and write_xlsx at index 1. Without it write_xlsx is the only item.
    if (read)
      models.push(
          ScriptedReply::sse(tool_stream("call_0", "read_office", json::dump(Json::object({{"path", args["path"]}})))));
    models.push(ScriptedReply::sse(tool_stream("call_1", "write_xlsx", json::dump(args))));
    // The plain text reply calls no tool, and that ends the turn. Each tool call before it uses up
    // one reply of its own.
    models.push(ScriptedReply::sse(text_stream({"done"})));
    return run(admit(sid, "please", rid));
  }
  Json rpc(const std::string& method, const Json& params) {
    Json frame = Json::object({{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}});
    return J(h.send(json::dump(frame)));
  }
  tovira::platform::fs::TempDir dir_;
  fs::path ws_;
};

// A workbook that carries `size` bytes of incompressible media beside its one sheet.
std::string workbook_with_media(std::size_t size) {
  auto book = tovira_app_server::office::write_render(
      "write_xlsx", R"({"path":"m.xlsx","sheets":[{"name":"Data","rows":[["a"]]}]})", std::nullopt);
  EXPECT_TRUE(book) << book.error();
  std::string media(size, '\0');
  // A xorshift generator needs a state other than zero, as zero would yield zeros for ever. The
  // fixed start gives the same bytes on every run.
  uint64_t x = 88172645463325252ull;
  for (char& c : media) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Only the low byte of each state is kept. The bytes must not compress, or the package would
    // shrink below the size limits that the tests are meant to cross.
    c = static_cast<char>(x);
  }
  // The media becomes one more part of the package beside the rendered ones. On failure the
  // expectation is recorded and an empty string returned, so a caller sees a short file rather
  // than a crash.
  auto bytes = tovira_app_server::office::patch_package(book.value_or(""), {{"xl/media/big.bin", media}});
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

TEST_F(WorkbookTurn, ModelWritesAndUpdatesAWorkbook) {
  std::string sid = start("", R"(,"workdir":")" + ws_.string() + R"(","approvalPolicy":"on-write")");
  // The delimiter j is needed because the formula ends in a parenthesis followed by a quote, which
  // would close a plain raw string there.
  Json rows = Json::parse(R"j([["名称","数量"],["苹果",3],["合计","=SUM(B2:B2)"]])j");
  Outcome out = call(sid,
                     Json::object({{"path", "books/report.xlsx"},
                                   {"sheets", Json::array({Json::object({{"name", "Data"}, {"rows", rows}})})},
                                   {"header_bold", true}}),
                     "r1");
  auto tools = out.items("item/completed", "toolCall");
  // The file does not exist yet, so no read has to come first and the turn holds a single tool
  // call.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["toolFailed"], false) << tools[0].dump();
  bool offered = false;
  // The first request sent to the model already has to list the tool, before the model has called
  // anything.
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

  // The sheet is asked for as "data" though the file calls it "Data", and the call must still find
  // it. Starting at B2, the one-cell block replaces the 3 beside 苹果 with 5.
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
  // The neighbour A2 was not in the update and must survive it, which shows that the sheet was
  // changed and not rewritten from the one row given.
  EXPECT_NE(text.find("| 苹果 |"), std::string::npos) << text;
}

// Office files may be as large as the 25 MiB the Office reader takes; other writes keep
// their 4 MiB snapshot limit.
TEST_F(WorkbookTurn, OfficeWritesTakeFilesUpTo25MiBAndUndoThem) {
  std::string sid = start("", R"(,"workdir":")" + ws_.string() + R"(","approvalPolicy":"on-write")");
  // 6 MiB lies between the two limits: too much for a 4 MiB snapshot, well within the 25 MiB for
  // Office files.
  std::string original = workbook_with_media(6 * 1024 * 1024);
  // Guards the test itself: had the media been compressed to under 4 MiB, the write below would
  // pass under either limit and prove nothing.
  ASSERT_GT(original.size(), 4u * 1024 * 1024);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the turn opens it.
  std::ofstream(ws_ / "big.xlsx", std::ios::binary) << original;
  Json update = Json::object(
      {{"path", "big.xlsx"},
       {"sheets", Json::array({Json::object(
                      {{"name", "Data"}, {"rows", Json::parse("[[7]]")}, {"start", "B1"}, {"mode", "update"}})})}});
  auto calls = call(sid, update, "r1", true).items("item/completed", "toolCall");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["toolFailed"], false) << calls[1].dump();
  std::string after = slurp(ws_ / "big.xlsx");
  auto zip = tovira_app_server::attachments::document::checked_zip(after);
  ASSERT_TRUE(zip) << zip.error();
  // The part that the update had no reason to touch must come through the rewritten package at its
  // full size.
  EXPECT_EQ(zip->read(std::string_view("xl/media/big.bin")).value_or("").size(), 6u * 1024 * 1024);
  Json listed = rpc("changes/list", Json::object({{"sessionId", sid}}));
  ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"][0]["conflict"], false);
  // The id is taken from the change list, so the undo is aimed at the one change this session
  // made.
  Json undone = rpc("changes/undo", Json::object({{"sessionId", sid}, {"changeId", listed["result"][0]["id"]}}));
  EXPECT_EQ(undone["result"]["undone"], true) << undone.dump();
  // The undo must give back the same bytes, not merely a workbook with equal cells.
  EXPECT_EQ(slurp(ws_ / "big.xlsx"), original);

  std::ofstream(ws_ / "huge.xlsx", std::ios::binary) << workbook_with_media(26 * 1024 * 1024);
  // Only the path changes. The same cell update now meets a file of 26 MiB, just over the limit,
  // so size is what decides.
  update["path"] = "huge.xlsx";
  calls = call(sid, update, "r2", true).items("item/completed", "toolCall");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1]["toolResult"].get<std::string>().find("原文件不是可保存快照的普通文件，或文件超过 25 MiB"),
            std::string::npos)
      << calls[1].dump();
  // A text file keeps the 4 MiB limit.
  std::ofstream(ws_ / "t.txt") << std::string(5 * 1024 * 1024, 'a');
  // 5 MiB is over the text limit and under the Office one, so the 4 MiB in the message shows which
  // limit was applied. No read is scripted, hence one tool call.
  models.push(ScriptedReply::sse(tool_stream(
      "call_1", "edit_file", json::dump(Json::object({{"path", "t.txt"}, {"old_text", "a"}, {"new_text", "b"}})))));
  models.push(ScriptedReply::sse(text_stream({"done"})));
  auto edited = run(admit(sid, "please", "r3")).items("item/completed", "toolCall");
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_NE(edited[0]["toolResult"].get<std::string>().find("原文件不是可保存快照的普通文件，或文件超过 4 MiB"),
            std::string::npos)
      << edited[0].dump();
}

}  // namespace
