// Writes through a real turn: the scripted model calls write_file and edit_file, the
// change history records them, and the page lists and undoes them through the runtime.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent_server/workspace/workspace.hpp"
#include "agent_server/workspace/write.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/changes/texts.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "platform/fs/fs.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
namespace fs = std::filesystem;

// Reads the whole file byte for byte. A file that cannot be opened also gives an empty string, so
// tests that care about absence check fs::exists instead.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixture for writes made by a scripted model. session() starts a session on ws_ under a chosen
// approval policy, call() runs one whole turn in it, and rpc() then asks the runtime what was
// recorded or undoes it. Tests compare three views of a write: the tool item, the bytes on disk
// and the change record.
class TurnWrites : public ::testing::Test, protected LoopFixture {
 protected:
  // The workspace lies beside the temporary home: the home holds the agent's own data,
  // which is protected.
  TurnWrites() : dir_(tovira::platform::fs::TempDir::create("ws").value()) {
    // One level below the temporary directory, so ws_.parent_path() is outside the workspace yet
    // still belongs to this test.
    ws_ = fs::canonical(dir_.path()) / "ws";
    fs::create_directories(ws_);
  }
  // The policy decides whether a write has to be approved. Nobody answers approval requests in
  // these tests, so a write that asks ends as declined.
  std::string session(const std::string& policy = "on-write") {
    return start("", R"(,"workdir":")" + ws_.string() + R"(","approvalPolicy":")" + policy + R"(")");
  }
  // One turn in which the model calls `name` with `args` and then answers.
  Outcome call(const std::string& sid, const std::string& name, const Json& args, const std::string& rid = "r1") {
    // The replies are used in order: the first makes the model call the tool, the second ends the
    // turn once the tool's result has been sent back. Tests that run several turns in one session
    // pass a different rid for each.
    models.push(ScriptedReply::sse(tool_stream("call_1", name, json::dump(args))));
    models.push(ScriptedReply::sse(text_stream({"done"})));
    return run(admit(sid, "please", rid));
  }
  Json rpc(const std::string& method, const Json& params) {
    Json frame = Json::object({{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}});
    return J(h.send(json::dump(frame)));
  }
  // Collects leftovers anywhere under the workspace by their name prefix. A finished write must
  // leave none behind.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(ws_))
      if (e.path().filename().string().starts_with(".tovira-")) out.push_back(e.path().string());
    return out;
  }
  tovira::platform::fs::TempDir dir_;
  fs::path ws_;
};

TEST_F(TurnWrites, WriteListHandEditRestoreAndUndoTwice) {
  std::string sid = session();
  Outcome out = call(sid, "write_file", Json::object({{"path", "notes/a.txt"}, {"content", "hello\n"}}));
  auto tools = out.items("item/completed", "toolCall");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["toolFailed"], false) << tools[0].dump();
  fs::path file = ws_ / "notes" / "a.txt";
  // "hello\n" is 6 bytes: five letters and the newline. The message gives the absolute path, while
  // artifacts lists the path relative to the workspace.
  EXPECT_EQ(tools[0]["toolResult"], "已写入 " + file.string() + "（6 字节）");
  EXPECT_EQ(tools[0]["artifacts"], Json::array({"notes/a.txt"}));
  EXPECT_EQ(slurp(file), "hello\n");
  EXPECT_TRUE(temporaries().empty());

  Json listed = rpc("changes/list", Json::object({{"sessionId", sid}}));
  ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
  Json entry = listed["result"][0];
  EXPECT_EQ(entry["state"], "applied");
  // The file was new, so existed is false and before is empty. It is existed that separates this
  // case from an edit of an empty file.
  EXPECT_EQ(entry["existed"], false);
  EXPECT_EQ(entry["before"], "");
  EXPECT_EQ(entry["after"], "hello\n");
  // 420 is octal 0644 written in decimal, since JSON has no octal numbers.
  EXPECT_EQ(entry["mode"], 420);
  EXPECT_EQ(entry["conflict"], false);
  EXPECT_FALSE(entry.contains("external"));

  // Changing the file behind the record's back turns conflict on, and undo must then refuse rather
  // than discard the hand edit.
  std::ofstream(file) << "edited by hand\n";
  EXPECT_EQ(rpc("changes/list", Json::object({{"sessionId", sid}}))["result"][0]["conflict"], true);
  Json refused = rpc("changes/undo", Json::object({{"sessionId", sid}, {"changeId", entry["id"]}}));
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(refused["error"]["message"], tovira_app_server::changes::texts::kChangedCannotUndo);
  // Putting the recorded bytes back clears the conflict: the flag follows the file's present
  // content and is not remembered from the earlier listing.
  std::ofstream(file) << "hello\n";
  EXPECT_EQ(rpc("changes/list", Json::object({{"sessionId", sid}}))["result"][0]["conflict"], false);

  Json undone = rpc("changes/undo", Json::object({{"sessionId", sid}, {"changeId", entry["id"]}}));
  EXPECT_EQ(undone["result"], Json::object({{"undone", true}})) << undone.dump();
  // Undoing the creation of a file removes it; it does not leave an empty file.
  EXPECT_FALSE(fs::exists(file));
  // A repeated undo succeeds without doing anything more, even though the file is already gone. An
  // id that was never recorded is an error instead.
  Json again = rpc("changes/undo", Json::object({{"sessionId", sid}, {"changeId", entry["id"]}}));
  EXPECT_EQ(again["result"], Json::object({{"undone", true}}));
  EXPECT_EQ(rpc("changes/list", Json::object({{"sessionId", sid}}))["result"][0]["state"], "undone");
  Json unknown = rpc("changes/undo", Json::object({{"sessionId", sid}, {"changeId", "change_nope"}}));
  EXPECT_EQ(unknown["error"]["message"], tovira_app_server::changes::texts::kNoChange);
}

TEST_F(TurnWrites, EditReplacesTheUniqueOccurrenceAndUndoRestoresTheBytes) {
  // The mode is set to 0640 before the edit, unlike the 0644 recorded for a new file above, so the
  // check below shows that the edit keeps the mode the file had.
  std::ofstream(ws_ / "b.txt") << "one two three\n";
  ::chmod((ws_ / "b.txt").c_str(), 0640);
  std::string sid = session();
  Outcome out = call(sid, "edit_file", Json::object({{"path", "b.txt"}, {"old_text", "two"}, {"new_text", "2"}}));
  EXPECT_EQ(out.items("item/completed", "toolCall").at(0)["toolFailed"], false);
  EXPECT_EQ(slurp(ws_ / "b.txt"), "one 2 three\n");
  struct stat st {};
  ::stat((ws_ / "b.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  Json entry = rpc("changes/list", Json::object({{"sessionId", sid}}))["result"][0];
  // The record holds the whole previous content, not just the replaced word; undo writes these
  // bytes back.
  EXPECT_EQ(entry["before"], "one two three\n");
  EXPECT_EQ(rpc("changes/undo", Json::object({{"sessionId", sid}, {"changeId", entry["id"]}}))["result"]["undone"],
            true);
  EXPECT_EQ(slurp(ws_ / "b.txt"), "one two three\n");
}

TEST_F(TurnWrites, EditCountsOverlappingOccurrences) {
  // "aa" occurs in "aaa" at offsets 0 and 1. A search that jumps past each match would count one,
  // take it as unique and write "ba".
  std::ofstream(ws_ / "c.txt") << "aaa";
  std::string sid = session();
  Outcome out = call(sid, "edit_file", Json::object({{"path", "c.txt"}, {"old_text", "aa"}, {"new_text", "b"}}));
  auto item = out.items("item/completed", "toolCall").at(0);
  EXPECT_EQ(item["toolResult"], "错误：old_text 在文件中出现多次，请补充上下文");
  EXPECT_EQ(slurp(ws_ / "c.txt"), "aaa");
}

TEST_F(TurnWrites, AlwaysAsksAndAnUnansweredRequestIsDeclined) {
  // Under this policy even a plain write inside the workspace has to be approved. With no answer
  // the tool reports the refusal to the model as an error and the file is never created.
  std::string sid = session("always");
  Outcome out = call(sid, "write_file", Json::object({{"path", "x.txt"}, {"content", "x"}}));
  auto item = out.items("item/completed", "toolCall").at(0);
  EXPECT_EQ(item["approvalOutcome"], "declined");
  EXPECT_EQ(item["toolResult"], std::string("错误：") + tovira_app_server::turn::texts::kDeclined);
  EXPECT_FALSE(fs::exists(ws_ / "x.txt"));
}

TEST_F(TurnWrites, WritesIntoGitAreAskedEvenUnderAuto) {
  // The directory exists beforehand, so a missing parent cannot be what keeps the file from
  // appearing.
  fs::create_directories(ws_ / ".git" / "hooks");
  std::string sid = session("auto");
  Outcome out = call(sid, "write_file", Json::object({{"path", ".git/hooks/pre-commit"}, {"content", "#!/bin/sh\n"}}));
  auto item = out.items("item/completed", "toolCall").at(0);
  EXPECT_EQ(item["approvalOutcome"], "declined");
  EXPECT_FALSE(fs::exists(ws_ / ".git" / "hooks" / "pre-commit"));
}

TEST_F(TurnWrites, SymlinkedParentAndCredentialTargetsAreRefused) {
  // The path etc/evil.conf looks as if it stays inside the workspace; just the link leads out of
  // it. The refusal therefore has to come from opening the parent directory without following
  // links.
  fs::create_directory_symlink("/etc", ws_ / "etc");
  std::string sid = session();
  Outcome out = call(sid, "write_file", Json::object({{"path", "etc/evil.conf"}, {"content", "x"}}));
  EXPECT_EQ(out.items("item/completed", "toolCall").at(0)["toolResult"], "错误：无法打开写入父目录，符号链接不可访问");
  // A write refused at this stage leaves no change record.
  EXPECT_TRUE(rpc("changes/list", Json::object({{"sessionId", sid}}))["result"].empty());
}

// A NUL would cut the name the system calls see: ".git\0/config" is checked as a name
// other than ".git" but would be opened as .git/config.
TEST_F(TurnWrites, APathHoldingANulIsRefusedBeforeAnyCheckOrOpen) {
  fs::create_directories(ws_ / ".git");
  std::ofstream(ws_ / ".git" / "config") << "[core]\n";
  std::string sid = session();
  for (const char* tool : {"write_file", "edit_file"}) {
    // The length 12 is 4 for ".git", 1 for the NUL and 7 for "/config". Without it the literal
    // would end at ".git" and the test would no longer send a NUL.
    Json args = Json::object({{"path", std::string(".git\0/config", 12)}, {"content", "evil"}});
    // old_text occurs exactly once in the config file, so the edit has no other reason to fail
    // than its path.
    if (std::string(tool) == "edit_file")
      args = Json::object({{"path", args["path"]}, {"old_text", "[core]"}, {"new_text", "x"}});
    Outcome out = call(sid, tool, args, tool);
    auto item = out.items("item/completed", "toolCall").at(0);
    EXPECT_EQ(item["toolResult"], "错误：文件路径不能含空字节") << tool;
    // No approval outcome means the path was turned down before anybody was asked.
    EXPECT_FALSE(item.contains("approvalOutcome")) << item.dump();
  }
  // The same answer is expected for a path outside the workspace, so the NUL is reported ahead of
  // any complaint about the location.
  Outcome outside =
      call(sid, "write_file",
           Json::object({{"path", (ws_.parent_path() / std::string("o\0/x", 4)).string()}, {"content", "x"}}), "r3");
  EXPECT_EQ(outside.items("item/completed", "toolCall").at(0)["toolResult"], "错误：文件路径不能含空字节");
  EXPECT_EQ(slurp(ws_ / ".git" / "config"), "[core]\n");
  // "o" is the name that would remain if the path were cut at the NUL.
  EXPECT_FALSE(fs::exists(ws_.parent_path() / "o"));
  EXPECT_TRUE(rpc("changes/list", Json::object({{"sessionId", sid}}))["result"].empty());
}

// Two spellings of one file are one file: every record names it the same way.
TEST_F(TurnWrites, ChangeRecordsNameTheFileInNormalForm) {
  std::string sid = session("auto");
  // Three spellings of a/b.txt: a "." in the middle, a leading "./" with a doubled slash, and an
  // absolute path holding a ".".
  call(sid, "write_file", Json::object({{"path", "a/./b.txt"}, {"content", "one\n"}}), "r1");
  call(sid, "write_file", Json::object({{"path", "./a//b.txt"}, {"content", "two\n"}}), "r2");
  call(sid, "write_file", Json::object({{"path", (ws_ / "a" / "." / "b.txt").string()}, {"content", "three\n"}}), "r3");
  Json listed = rpc("changes/list", Json::object({{"sessionId", sid}}))["result"];
  // One path still gives three records, one for each write; they are not merged.
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  for (const Json& e : listed) EXPECT_EQ(e["path"], (ws_ / "a" / "b.txt").string());
  EXPECT_EQ(slurp(ws_ / "a" / "b.txt"), "three\n");
}

TEST_F(TurnWrites, UnknownSessionListFails) {
  Json r = rpc("changes/list", Json::object({{"sessionId", "nope"}}));
  // -32602 is the JSON-RPC code for invalid params, the same one a refused undo gives.
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_EQ(r["error"]["message"], tovira_app_server::changes::texts::kNoSession);
}

}  // namespace

namespace {

using namespace loop_test;
namespace fs = std::filesystem;
namespace at = tovira_app_server::agent_tools;
namespace changes = tovira_app_server::changes;

// Suite that mostly skips the model and calls plan_write and changes::write directly, which lets a
// test act between planning and writing.
class ChangeRecords : public TurnWrites {};

TEST_F(ChangeRecords, AChangeByAnotherProcessAfterPlanningIsRefusedAndStaysPending) {
  std::string sid = session();
  std::ofstream(ws_ / "p.txt") << "one\n";
  auto ws = at::Workspace::open(ws_.string(), h.agent_home(), h.runtime().database()).value();
  // The plan captures the file as it is now, "one\n". changes::write later compares the file with
  // that state before replacing it. In the raw string the \n is a JSON escape, decoded when the
  // arguments are parsed.
  auto plan = at::write::plan_write(ws, "write_file", R"({"path":"p.txt","content":"two\n"})");
  ASSERT_TRUE(plan);
  int status = 0;
  // A separate process changes the file between the plan and the write, the moment this test is
  // about.
  tovira::testing::run_command("printf 'other\\n' > '" + (ws_ / "p.txt").string() + "'", &status);
  // The empty third field is the stop callback, meaning that nothing interrupts the write. The
  // plan is moved in and cannot be used again.
  auto done = changes::write(h.agent_home(), {sid, "turn_1", {}}, ws, std::move(*plan), false);
  EXPECT_EQ(done.error(), "文件已有其他改动，请重新读取后再操作");
  EXPECT_EQ(slurp(ws_ / "p.txt"), "other\n");
  Json entry = rpc("changes/list", Json::object({{"sessionId", sid}}))["result"][0];
  // The record exists although the write failed, so it is stored before the file is replaced. It
  // stays pending because the change was never applied, and conflict is set because the file holds
  // "other\n".
  EXPECT_EQ(entry["state"], "pending");
  EXPECT_EQ(entry["conflict"], true);
  EXPECT_EQ(entry["turnId"], "turn_1");
}

TEST_F(ChangeRecords, AStoppedTurnWritesNothingAndAnUnreadableRecordIsListedAsSuch) {
  std::string sid = session();
  auto ws = at::Workspace::open(ws_.string(), h.agent_home(), h.runtime().database()).value();
  auto plan = at::write::plan_write(ws, "write_file", R"({"path":"q.txt","content":"x"})");
  // The callback reports a stop from the first time it is asked, so the write gives up before
  // q.txt is created.
  auto stopped = changes::write(h.agent_home(), {sid, "t", [] { return true; }}, ws, std::move(*plan), false);
  EXPECT_EQ(stopped.error(), "已中断");
  EXPECT_FALSE(fs::exists(ws_ / "q.txt"));
  auto ok = changes::write(h.agent_home(), {sid, "t", {}}, ws,
                           at::write::plan_write(ws, "write_file", R"({"path":"r.txt","content":"y"})").value(), false);
  ASSERT_TRUE(ok) << ok.error();
  // Stores a record by hand whose body has an id and nothing else. The row's kind is "change:"
  // followed by that id.
  h.sql("INSERT INTO work_state(session_id,kind,body) VALUES('" + sid +
        "','change:change_bad','{\"id\":\"change_bad\"}')");
  Json listed = rpc("changes/list", Json::object({{"sessionId", sid}}));
  // Two entries: r.txt and the damaged record. The stopped write to q.txt left no record, or there
  // would be three.
  ASSERT_EQ(listed["result"].size(), 2u) << listed.dump();
  bool saw_bad = false, saw_good = false;
  // The entries are told apart by id, so the test does not depend on their order. The damaged one
  // is flagged and its error names the missing path field; it must not hide the good one or make
  // the whole list fail.
  for (const auto& e : listed["result"]) {
    if (e["id"] == "change_bad") {
      saw_bad = true;
      EXPECT_EQ(e["unreadable"], true);
      EXPECT_NE(e["error"].get<std::string>().find("path"), std::string::npos);
    } else {
      saw_good = e["state"] == "applied";
    }
  }
  EXPECT_TRUE(saw_bad && saw_good);
}

}  // namespace

#include "agent_server/agent_tools/office.hpp"

namespace {

TEST_F(ChangeRecords, OfficeWritesKeepABinarySnapshotThatTheListOnlyFlags) {
  namespace office = tovira_app_server::agent_tools::office;
  // Stands in for the real document renderer: target takes the path from the tool's arguments, and
  // render returns fixed bytes whatever the content is, so size and Base64 text can be checked
  // exactly.
  office::Seam seam;
  seam.target = [](std::string_view, std::string_view args) -> std::expected<std::string, std::string> {
    return json::parse(args).value()["path"].get<std::string>();
  };
  seam.render = [](std::string_view, std::string_view, const std::optional<std::string>&,
                   const std::function<bool()>&) -> std::expected<std::string, std::string> {
    // 2 bytes for "PK", 2 for the escapes and 9 for " document" make 13. Changing this text means
    // changing the length here, the size in the summary and the Base64 string below together.
    return std::string("PK\x03\x04 document", 13);
  };
  office::install(seam);
  std::string sid = session();
  Outcome out = call(sid, "write_docx", Json::object({{"path", "d.docx"}, {"content", "# Title"}}));
  // Puts an empty seam back right after the turn, before any check, so later tests do not meet the
  // fake renderer. The list and undo calls below run without it.
  office::install(office::Seam{});
  EXPECT_EQ(out.items("item/completed", "toolCall").at(0)["toolFailed"], false);
  Json entry = rpc("changes/list", Json::object({{"sessionId", sid}}))["result"][0];
  EXPECT_EQ(entry["binary"], true);
  // The page gets no raw bytes for a binary change: before is empty because there was no file, and
  // after is a summary line with size and hash.
  EXPECT_EQ(entry["before"], "");
  EXPECT_TRUE(entry["after"].get<std::string>().starts_with("Office · 13 bytes · SHA-256 "));
  EXPECT_EQ(entry["conflict"], false);
  // Looks into the stored row itself. The query has no WHERE clause and relies on this change
  // being the one row in work_state. A missing earlier file is stored as null, which the first
  // column shows as 1, and the new bytes are kept whole in Base64, so undo does not depend on the
  // summary.
  std::string stored =
      h.sql("SELECT json_extract(body,'$.binary.before') IS NULL, json_extract(body,'$.binary.after') FROM work_state");
  EXPECT_EQ(stored, "1|UEsDBCBkb2N1bWVudA==\n");
  EXPECT_EQ(rpc("changes/undo", Json::object({{"sessionId", sid}, {"changeId", entry["id"]}}))["result"]["undone"],
            true);
  EXPECT_FALSE(fs::exists(ws_ / "d.docx"));
}

}  // namespace

namespace {

// Suite for the reading tools, which share the workspace, session and scripted turns with the
// write tests.
class TurnReads : public TurnWrites {};

TEST_F(TurnReads, ReadListAndSearchThroughATurn) {
  std::ofstream(ws_ / "small.txt") << "alpha\nbeta\n";
  fs::create_directory_symlink("/etc", ws_ / "etc");
  std::string sid = session();
  Outcome listed = call(sid, "list_dir", Json::object());
  // Without a path the workspace root is listed. The link etc is left out and does not count as
  // truncation.
  EXPECT_EQ(listed.items("item/completed", "toolCall").at(0)["toolResult"],
            R"({"entries":["small.txt"],"truncated":false})");
  // The offset counts lines from 1: 2 skips "alpha" and returns "beta\n". nextByteOffset is null
  // because the end of the file was reached.
  Outcome read = call(sid, "read_file", Json::object({{"path", "small.txt"}, {"offset", 2}}), "r2");
  EXPECT_EQ(read.items("item/completed", "toolCall").at(0)["toolResult"], R"({"text":"beta\n","nextByteOffset":null})");
  // The link left out of the listing cannot be read through either, even when the model names it
  // directly.
  Outcome refused = call(sid, "read_file", Json::object({{"path", "etc/passwd"}}), "r3");
  EXPECT_EQ(refused.items("item/completed", "toolCall").at(0)["toolResult"],
            "错误：无法打开工作区目录，符号链接不可访问");
  // The pattern is a regular expression: the dot in "be.a" matches the "t" of "beta". A hit is
  // reported as path, line number and text.
  Outcome found = call(sid, "search_files", Json::object({{"pattern", "be.a"}}), "r4");
  EXPECT_EQ(found.items("item/completed", "toolCall").at(0)["toolResult"], "small.txt:2: beta");
  // The model saw the tool's answer in its next request.
  std::string second = models.calls().back().request.body;
  EXPECT_NE(second.find("small.txt:2: beta"), std::string::npos);
}

}  // namespace
