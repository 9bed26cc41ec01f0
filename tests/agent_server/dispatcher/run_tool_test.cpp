// The tool dispatcher on its own: item lifecycle, routing of unknown names, interruption,
// output size rules and approval outcomes, with a recording emitter.
#include <fcntl.h>

#include <cstring>
#include <stdlib.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/text/text.hpp"

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace turn = tovira_app_server::turn;
namespace agent_tools = tovira_app_server::agent_tools;
using json::Json;

// Keeps each emitted frame in order. The mutex guards frames because the emitter may run on a
// runtime thread; items returns copies, so a test can read them without the lock.
struct Recorder {
  std::mutex mutex;
  std::vector<Json> frames;
  std::vector<Json> items(const std::string& method) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (auto& f : frames)
      if (f["method"] == method) out.push_back(f["params"]["item"]);
    return out;
  }
};

// Calls run_tool directly, with no model and no page. The sequence number, flags and recorded
// frames last for the whole test, so a test that makes several calls sees them build up unless it
// resets them.
class Dispatcher : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so rec_ exists before the emitter that
  // writes to it and is destroyed after it.
  Dispatcher()
      : rt_(1, 2),
        dir_(tovira::platform::fs::TempDir::create("dispatch").value()),
        emitter_("s1", "t1", [this](const Json& f) {
          std::lock_guard lock(rec_.mutex);
          rec_.frames.push_back(f);
        }) {
    auto tools = std::make_shared<agent_tools::Tools>();
    auto ws = agent_tools::Workspace::open(dir_.path().string(), "/nonexistent/agent-home", std::nullopt);
    tools->workspace = std::make_shared<agent_tools::Workspace>(std::move(*ws));
    ctx_.home = dir_.path();
    ctx_.session_id = "s1";
    ctx_.turn_id = "t1";
    ctx_.tools = tools;
    // No page stands behind these approvals: the policy alone settles each call, and one that
    // would have to ask ends as declined.
    ctx_.approvals = turn::policy_only_approvals("s1", "t1", tovira_app_server::approval::Policy::OnWrite, nullptr);
    ctx_.executor = &rt_;
  }
  // Stops the runtime while the recorder, emitter and context still exist; work left on its
  // threads could otherwise touch destroyed members.
  ~Dispatcher() override { rt_.shutdown(); }

  // Blocks until the tool has finished, so the recorded items can be checked right after it
  // returns. Every call has the id call_1, and a default token means it is never canceled.
  turn::ToolOutcome call(const std::string& name, const std::string& args, bool from_code_mode = false,
                         async::CancellationToken stop = {}) {
    chat_model_call_ = {"call_1", name, args};
    return rt_.block_on(turn::run_tool(chat_model_call_, ctx_, emitter_, seq_, stop, flags_, from_code_mode));
  }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next call reads them.
  void write(const std::string& rel, const std::string& bytes) {
    std::ofstream(dir_.path() / rel, std::ios::binary) << bytes;
  }

  async::Runtime rt_;
  tovira::platform::fs::TempDir dir_;
  Recorder rec_;
  turn::Emitter emitter_;
  turn::ToolContext ctx_;
  uint64_t seq_ = 0;
  turn::ToolFlags flags_;
  tovira_app_server::chat_model::ToolCall chat_model_call_;
};

// A name that matches no tool still gets a full item, started and completed, and still counts as
// usage. Nobody was asked, so there is no approvalOutcome.
TEST_F(Dispatcher, UnknownNameCompletesAFailedItem) {
  auto out = call("no_such_tool", "{}");
  std::string expected = std::string(turn::texts::kToolFailurePrefix) + turn::texts::kUnknownTool;
  EXPECT_EQ(out.text, expected);
  EXPECT_TRUE(out.failed);
  auto started = rec_.items("item/started");
  auto done = rec_.items("item/completed");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(started[0]["seq"], 1);
  EXPECT_EQ(started[0]["kind"], "toolCall");
  EXPECT_EQ(started[0]["toolArgs"], "{}");
  EXPECT_EQ(done[0]["toolResult"], expected);
  EXPECT_EQ(done[0]["toolFailed"], true);
  EXPECT_FALSE(done[0].contains("approvalOutcome"));
  EXPECT_EQ(out.message["Role"], "tool");
  EXPECT_EQ(out.message["ToolCallID"], "call_1");
  // The stored message and the page's item share one id, which lets the two be matched later.
  EXPECT_EQ(out.message["sampling"]["id"], started[0]["id"]);
  std::string id = started[0]["id"].get<std::string>();
  // A five-character prefix and 32 more characters.
  EXPECT_EQ(id.size(), 5u + 32u);
  ASSERT_TRUE(out.usage);
  EXPECT_TRUE(out.usage->failed);
}

// A session without a search engine says so, for the model and for Code Mode cells alike,
// instead of answering as for an unknown tool.
TEST_F(Dispatcher, WebSearchWithoutAnEngineSaysSearchIsOff) {
  for (bool from_code_mode : {false, true}) {
    auto out = call("web_search", R"({"query":"weather"})", from_code_mode);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.text, std::string(turn::texts::kToolFailurePrefix) + turn::texts::kNoWebSearch) << from_code_mode;
  }
}

TEST_F(Dispatcher, InterruptedBeforeTheCallStillCompletesWithoutUsage) {
  // The token is canceled before the call begins. The item must still be closed, or the page would
  // show a call that never ends, but a tool that didn't run reports no usage.
  async::CancellationToken stop;
  stop.cancel();
  auto out = call("current_time", "{}", false, stop);
  EXPECT_EQ(out.text, std::string(turn::texts::kToolFailurePrefix) + turn::texts::kInterrupted);
  EXPECT_FALSE(out.usage);
  EXPECT_TRUE(flags_.interrupted);
  EXPECT_EQ(rec_.items("item/started").size(), 1u);
  EXPECT_EQ(rec_.items("item/completed").size(), 1u);
}

TEST_F(Dispatcher, SequenceAdvancesPerCall) {
  call("current_time", "{}");
  call("current_time", "{}");
  auto started = rec_.items("item/started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]["seq"], 2);
  // Both calls carry the model's id call_1, so the item id can't be taken from that alone.
  EXPECT_NE(started[0]["id"], started[1]["id"]);
}

TEST_F(Dispatcher, ArgumentsThatAreNoObjectFailForEveryReadTool) {
  const std::string expected =
      tovira::platform::text::fill("{}工具参数应为 JSON 对象", turn::texts::kToolFailurePrefix);
  // An array, a null and text that isn't JSON at all get the same message, even from a tool that
  // is otherwise called with an empty object.
  for (const char* args : {"[]", "null", ""}) {
    auto out = call("current_time", args);
    EXPECT_EQ(out.text, expected) << args;
  }
}

// read_file answers JSON with a 64 KiB window; its text decides the size rules.
std::string window_of(const std::string& s) { return json::parse(s).value()["text"].get<std::string>(); }

TEST_F(Dispatcher, OutputOverTheInlineLimitIsPreviewedWithTheSavedNote) {
  // Larger than the 64 KiB window, so the tool's answer is itself far over the inline limit. No
  // retain function is set here, which is why the note says the full output could not be saved.
  write("big.txt", std::string(100000, 'a'));
  auto out = call("read_file", R"({"path":"big.txt"})");
  EXPECT_FALSE(out.failed);
  std::string note = "\n[输出已截断]\nFull output could not be saved. Do not treat this preview as complete.";
  // Guards the subtraction below: sizes are unsigned, and a shorter text would wrap round to a
  // huge position.
  ASSERT_GT(out.text.size(), note.size());
  EXPECT_EQ(out.text.substr(out.text.size() - note.size()), note);
  // The limit applies to the preview alone and the note comes on top. The cut falls among one-byte
  // letters, so it doesn't have to step back and the length is exact.
  EXPECT_EQ(out.text.size() - note.size(), turn::kInlineLimit);
}

TEST_F(Dispatcher, RetainedOutputNamesItsId) {
  std::string kept;
  // Receives the output as it was before the cut, which the length check on kept confirms. The id
  // it returns is what the model is told to use for reading the rest.
  ctx_.retain = [&](const std::string& text, bool complete) -> std::expected<std::string, std::string> {
    kept = text;
    EXPECT_TRUE(complete);
    return "out_1";
  };
  write("big.txt", std::string(100000, 'a'));
  auto out = call("read_file", R"({"path":"big.txt"})");
  EXPECT_NE(out.text.find("\nPartial output: output_id=out_1; retained_complete=true. Use read_tool_output"),
            std::string::npos);
  EXPECT_GT(kept.size(), turn::kInlineLimit);
}

TEST_F(Dispatcher, CodeModeKeepsMidSizedOutputWholeAndRetainsIt) {
  ctx_.retain = [&](const std::string&, bool) -> std::expected<std::string, std::string> { return "out_7"; };
  // 30,000 letters are over the inline limit but come back whole to a Code Mode cell. The id goes
  // in a field of its own, because a note added to the text would break the JSON that window_of
  // parses.
  write("big.txt", std::string(30000, 'b'));
  auto out = call("read_file", R"({"path":"big.txt"})", true);
  EXPECT_EQ(window_of(out.text).size(), 30000u);
  ASSERT_TRUE(out.retained);
  EXPECT_EQ(*out.retained, "out_7");
}

TEST(CutOutput, NeverSplitsACharacter) {
  // The limit falls inside the three bytes of 中, so the cut steps back to 24575 and drops the
  // whole character. Text shorter than the limit is returned unchanged.
  std::string s = std::string(24575, 'a') + "中";  // 24578 bytes
  EXPECT_EQ(turn::cut_output(s, turn::kInlineLimit).size(), 24575u);
  EXPECT_EQ(turn::cut_output("abc", 10), "abc");
}

TEST_F(Dispatcher, ReadFileFailureKeepsToolFailedAndNoSources) {
  auto out = call("read_file", R"({"path":"missing.txt"})");
  EXPECT_TRUE(out.failed);
  auto done = rec_.items("item/completed");
  EXPECT_FALSE(done.at(0).contains("sources"));
  EXPECT_EQ(done.at(0)["toolResult"], std::string(turn::texts::kToolFailurePrefix) + "找不到文件");
}

}  // namespace

namespace {

// Writes to absolute paths outside the workspace, on a desktop session.
class OutsideWrites : public Dispatcher {
 protected:
  OutsideWrites() : out_(tovira::platform::fs::TempDir::create("outside").value()) {
    // The base constructor has already set ctx_.tools, so it can be extended here.
    ctx_.tools->external_access = agent_tools::Workspace::protections("/nonexistent/agent-home", std::nullopt, {});
    // Only the existing folder is resolved, since canonical fails on a missing path. The folder
    // "new" doesn't exist either, so a successful write has to create it.
    target_ = std::filesystem::canonical(out_.path()) / "new" / "o.txt";
  }
  std::string args() const { return json::dump(Json::object({{"path", target_.string()}, {"content", "outside\n"}})); }
  // A session of the harness's server, whose agent home the calls then write their changes in.
  std::string session_in(tovira::testing::ServerHarness& h) {
    // The address is there because a session needs a model; the tests call run_tool themselves and
    // never start a turn in it.
    auto started = json::parse(h.send(
        R"({"id":1,"method":"session/start","params":{"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1","apiProtocol":"chat-completions"}}})"));
    ctx_.home = h.agent_home();
    return (*started)["result"]["sessionId"].get<std::string>();
  }
  tovira::platform::fs::TempDir out_;
  std::filesystem::path target_;
};

TEST_F(OutsideWrites, AutoStillAsksAndNeverRefusesWithoutAsking) {
  // Auto does not cover writes outside the workspace: the call asks, and with nobody to answer it
  // is declined. Never refuses without asking, which shows as a missing approvalOutcome.
  ctx_.approvals = turn::policy_only_approvals("s1", "t1", tovira_app_server::approval::Policy::Auto, nullptr);
  auto asked = call("write_file", args());
  EXPECT_EQ(asked.message["sampling"]["approvalOutcome"], "declined");
  ctx_.approvals = turn::policy_only_approvals("s1", "t1", tovira_app_server::approval::Policy::Never, nullptr);
  auto refused = call("write_file", args());
  EXPECT_EQ(refused.text, std::string("错误：") + turn::texts::kUnattendedExternalWrite);
  EXPECT_FALSE(refused.message["sampling"].contains("approvalOutcome"));
  EXPECT_FALSE(std::filesystem::exists(target_));
}

TEST_F(OutsideWrites, BypassWritesThroughTheChangeHistory) {
  tovira::testing::ServerHarness h;
  std::string sid = session_in(h);
  // Uses the server's session id, so that the change is recorded under a session its database
  // knows.
  ctx_.approvals = turn::policy_only_approvals(sid, "t1", tovira_app_server::approval::Policy::Bypass, nullptr);
  auto done = call("write_file", args());
  ASSERT_FALSE(done.failed) << done.text;
  std::ifstream in(target_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside\n");
  EXPECT_EQ(done.message["artifacts"], Json::array({"new/o.txt"}));
  std::string rows = h.sql("SELECT json_extract(body,'$.external'), json_extract(body,'$.state') FROM work_state");
  // The comparison takes in the whole output, so it also proves that exactly one change was
  // recorded: external, and applied.
  EXPECT_EQ(rows, "1|applied\n");
}

TEST_F(OutsideWrites, ProtectedTargetsAreRefused) {
  // Bypass skips the question but not the check on protected paths.
  ctx_.approvals = turn::policy_only_approvals("s1", "t1", tovira_app_server::approval::Policy::Bypass, nullptr);
  auto r = call("write_file", R"({"path":"/etc/shadow","content":"x"})");
  EXPECT_EQ(r.text, "错误：目标是受保护的路径或凭据文件");
}

}  // namespace

#include <png.h>

namespace {

TEST_F(Dispatcher, ViewImageHandsTheModelAnImagePartAndKeepsItInTheStoredItem) {
  png_image img;
  // libpng's simplified API needs the structure zeroed and its version set before use.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = 4;
  img.height = 2;
  img.format = PNG_FORMAT_RGB;
  // 4 × 2 pixels of three bytes make 24 bytes, all with the same value.
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img), 200);
  ASSERT_TRUE(png_image_write_to_file(&img, (dir_.path() / "p.png").c_str(), 0, px.data(), 0, nullptr));
  // A model without image input and no vision model: refused before anything is read.
  auto refused = call("view_image", R"({"path":"p.png"})");
  EXPECT_EQ(refused.text, "错误：当前模型不能接收图片，请配置独立看图模型");
  {
    // The block frees the lock before the next call. The emitter takes the same mutex, so holding
    // it across call would deadlock. Clearing the frames leaves only the second call's item to be
    // checked.
    std::lock_guard lock(rec_.mutex);
    rec_.frames.clear();
  }
  ctx_.images = true;
  auto out = call("view_image", R"({"path":"p.png"})");
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(out.text, "已读取 p.png（PNG，原图 4×2，预览 4×2）。图片随本次工具结果发送。");
  auto done = rec_.items("item/completed");
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].contains("content"));
  const Json& part = done[0]["content"][0];
  EXPECT_EQ(part["type"], "image");
  // The PNG reaches the model as a JPEG. This prefix is 23 characters long, which is the number
  // cut off below to leave the bare Base64.
  EXPECT_TRUE(part["url"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(part["hint"], "p.png");
  // The model receives the Base64 of the JPEG preview.
  EXPECT_EQ(out.previews, std::vector<std::string>{part["url"].get<std::string>().substr(23)});
  // The stored item keeps the image under outputContent, while the page's item has it under
  // content.
  EXPECT_FALSE(out.message["sampling"].contains("content"));
  EXPECT_TRUE(out.message["sampling"].contains("outputContent"));
  async::CancellationToken stop;
  stop.cancel();
  // The flags carry over from call to call, so they are reset to give the interrupted call a fresh
  // start.
  flags_ = {};
  auto interrupted = call("view_image", R"({"path":"p.png"})", false, stop);
  EXPECT_TRUE(interrupted.failed);
}

}  // namespace

namespace {

// Each result the page is told with its key and values when it is the server's own text,
// inside the failure prefix when the call failed, and with no key when the text is what a
// tool read; a failure has its key however its text was made (a lower layer's error is its
// own key); the stored item keeps the same, and the model's text is the finished one.
TEST_F(OutsideWrites, ServerTextsComeWithTheirKeyAndWhatAToolReadComesWithout) {
  tovira::testing::ServerHarness h;
  std::string sid = session_in(h);
  write("a.txt", "hello\n");
  // The result names the file by its resolved absolute path, although the call gave a relative
  // one.
  const std::string inside = (std::filesystem::canonical(dir_.path()) / "w.txt").string();
  // The shape of a failure's values: a list of one object whose key is the inner message, so the
  // prefix and the message can each be looked up separately.
  auto failure = [](const char* message) { return Json::array({{{"key", message}}}); };
  struct Case {
    const char* name;
    std::string tool, args;
    tovira_app_server::approval::Policy policy;
    // Empty when the text is what the tool read; the page then gets no key at all.
    std::optional<std::string> key;
    Json values;
  };
  using tovira_app_server::approval::Policy;
  // The rows run in order in one workspace. "saved" with its newline is 6 bytes, and the count is
  // passed as text. The declined row needs the outside path, because under Auto that is what makes
  // the call ask.
  const Case cases[] = {
      {"unknown tool", "no_such_tool", "{}", Policy::OnWrite, "错误：{}", failure(turn::texts::kUnknownTool)},
      {"refused read", "read_file", R"({"path":"missing.txt"})", Policy::OnWrite, "错误：{}", failure("找不到文件")},
      {"written", "write_file", R"({"path":"w.txt","content":"saved\n"})", Policy::Bypass, "已写入 {}（{} 字节）",
       Json::array({inside, "6"})},
      {"declined", "write_file", args(), Policy::Auto, "错误：{}", failure("用户拒绝了这次操作")},
      {"what was read", "read_file", R"({"path":"a.txt"})", Policy::OnWrite, std::nullopt, nullptr},
      {"an edit's own check", "edit_file", R"({"path":"a.txt","old_text":"absent","new_text":"x"})", Policy::Bypass,
       "错误：{}", failure("文件中找不到 old_text")},
      {"arguments of the wrong kind", "list_dir", "[]", Policy::OnWrite, "错误：{}", failure("工具参数应为 JSON 对象")},
  };
  for (const Case& c : cases) {
    {
      // Each row must see only its own item. The block ends before the call because the emitter
      // needs this mutex.
      std::lock_guard lock(rec_.mutex);
      rec_.frames.clear();
    }
    ctx_.approvals = turn::policy_only_approvals(sid, "t1", c.policy, nullptr);
    auto out = call(c.tool, c.args);
    auto done = rec_.items("item/completed");
    ASSERT_EQ(done.size(), 1u) << c.name;
    const Json& stored = out.message["sampling"];
    EXPECT_EQ(out.message["Content"], out.text) << c.name;
    // A missing key has to be missing from both the page's item and the stored one, not just
    // empty.
    if (!c.key) {
      EXPECT_FALSE(done[0].contains("toolResultKey")) << c.name << " " << done[0].dump();
      EXPECT_FALSE(stored.contains("toolResultKey")) << c.name;
      continue;
    }
    // The defaults turn a missing field into a failed comparison that names the row, rather than
    // an exception that ends the test.
    EXPECT_EQ(done[0].value("toolResultKey", ""), *c.key) << c.name << " " << done[0].dump();
    EXPECT_EQ(done[0].value("toolResultArgs", Json()), c.values) << c.name << " " << done[0].dump();
    EXPECT_EQ(stored.value("toolResultKey", ""), *c.key) << c.name;
    EXPECT_EQ(stored.value("toolResultArgs", Json()), c.values) << c.name;
  }
}

}  // namespace
