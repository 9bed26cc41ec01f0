// The remember adapter under each approval policy, through the dispatcher.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/approval/approvals.hpp"
#include "agent_server/memory/texts.hpp"
#include "agent_server/turn/command_services.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/scripted_approvals.hpp"

namespace {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace turn = tovira_app_server::turn;
namespace texts = tovira_app_server::memory::texts;
using json::Json;
using tovira_app_server::approval::Policy;

using tovira::testing::ScriptedApprovals;

// Runs single tool calls with approvals played by a script: a test sets the policy and the answer
// before call() and looks at the list of questions afterwards.
class RememberAdapter : public ::testing::Test {
 protected:
  RememberAdapter()
      : rt_(1, 2),
        home_(tovira::platform::fs::TempDir::create("remember-home").value()),
        work_(tovira::platform::fs::TempDir::create("remember-work").value()),
        emitter_("s1", "t1", [](const Json&) {}) {
    auto tools = std::make_shared<tovira_app_server::agent_tools::Tools>();
    // The workspace gets the same home and database paths as the context below, and the global
    // memory is expected beside that database, in data/memory.md.
    auto ws = tovira_app_server::agent_tools::Workspace::open(work_.path().string(), home_.path() / "agent-home",
                                                              home_.path() / "data" / "tovira.db");
    tools->workspace = std::make_shared<tovira_app_server::agent_tools::Workspace>(std::move(*ws));
    tools->database = home_.path() / "data" / "tovira.db";
    ctx_.home = home_.path() / "agent-home";
    ctx_.session_id = "s1";
    ctx_.turn_id = "t1";
    ctx_.tools = tools;
    // approvals_ has its own initialiser and is therefore ready before this constructor body runs.
    // Tests keep changing the same shared object after it was handed over.
    ctx_.approvals = approvals_;
    ctx_.executor = &rt_;
  }
  // The runtime is shut down before the members it may still be using are destroyed.
  ~RememberAdapter() override { rt_.shutdown(); }

  // Blocks until the tool has finished, so the outcome, the questions asked and the files can be
  // checked right after it.
  turn::ToolOutcome call(const std::string& args) {
    call_ = {"call_1", "remember", args};
    return rt_.block_on(turn::run_tool(call_, ctx_, emitter_, seq_, {}, flags_, false));
  }
  std::string file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first and so destroyed last; ctx_ holds a plain pointer to it.
  async::Runtime rt_;
  tovira::platform::fs::TempDir home_, work_;
  turn::Emitter emitter_;
  std::shared_ptr<ScriptedApprovals> approvals_ = std::make_shared<ScriptedApprovals>();
  turn::ToolContext ctx_;
  uint64_t seq_ = 0;
  turn::ToolFlags flags_;
  tovira_app_server::chat_model::ToolCall call_;
};

TEST_F(RememberAdapter, WorkspaceWithoutAskingGlobalAfterApproval) {
  auto ws = call(R"({"text":"uses ninja"})");
  EXPECT_FALSE(ws.failed) << ws.text;
  EXPECT_EQ(ws.text, texts::kSavedWorkspace);
  EXPECT_TRUE(approvals_->asked.empty());
  // The entry starts with the current date, so the search begins at the bracket that closes it.
  EXPECT_NE(file(work_.path() / ".tovira/memory.md").find(") uses ninja\n"), std::string::npos);

  auto global = call(R"({"text":"prefers tea","scope":"global"})");
  EXPECT_EQ(global.text, texts::kSavedGlobal);
  ASSERT_EQ(approvals_->asked.size(), 1u);
  // The dumped text fixes the order of the keys and the empty "cwd" as well as the values.
  EXPECT_EQ(json::dump(approvals_->asked[0]),
            R"({"kind":"tool","title":"写入全局记忆","detail":"prefers tea","cwd":""})");
  EXPECT_NE(file(home_.path() / "data" / "memory.md").find(") prefers tea\n"), std::string::npos);
}

TEST_F(RememberAdapter, RefusalsAndPolicyChanges) {
  // Under this policy the call fails at once, even for the workspace, which needed no question in
  // the test above.
  approvals_->policy = Policy::Never;
  auto never = call(R"({"text":"x"})");
  EXPECT_TRUE(never.failed);
  EXPECT_EQ(never.text, "错误：无人值守模式无法写入长期记忆");

  approvals_->policy = Policy::Bypass;
  // The policy reads Bypass at first and Always by the time of the write. The call is refused with
  // a request to start again, and no question is put under the new policy.
  approvals_->policy_when_acting = Policy::Always;
  auto changed = call(R"({"text":"x"})");
  EXPECT_EQ(changed.text, "错误：审批策略已更新，请重新发起记忆写入");
  EXPECT_TRUE(approvals_->asked.empty());

  approvals_->policy = Policy::Always;
  approvals_->answer = turn::Decision::Declined;
  auto declined = call(R"({"text":"x"})");
  // Under Always the workspace memory is asked about too, with its own title.
  EXPECT_EQ(approvals_->asked.back()["title"], "写入工作区记忆");
  // This covers all three calls so far: none of them may have created the file.
  EXPECT_FALSE(std::filesystem::exists(work_.path() / ".tovira/memory.md"));
  EXPECT_NE(declined.text.find("用户拒绝了这次操作"), std::string::npos) << declined.text;
  // The answer is still set to decline, yet the message is about the empty fact, so the arguments
  // are checked before anyone is asked.
  EXPECT_EQ(call(R"({"text":"  "})").text, std::string("错误：") + texts::kEmptyFact);
}

// Through the turn's real approval state: the page receives the tool approval object with
// its empty `cwd`, like every other tool approval.
TEST_F(RememberAdapter, GlobalFactAsksThePageWithTheToolApproval) {
  // Declared ahead of the turn's approval state, which refers to it, and so destroyed after it.
  tovira_app_server::approval::Approvals registry;
  std::vector<Json> frames;
  auto turn_approval = std::make_shared<tovira_app_server::approval::TurnApproval>(
      "s1", "t1", registry, std::make_shared<std::atomic<bool>>(false), nullptr);
  ctx_.approvals = turn::page_approvals(turn_approval, Policy::Auto, [&](const Json& frame) {
    frames.push_back(frame);
    // The answer is given from inside the send callback, using the id from the frame. Without it
    // the call below would be left waiting for a decision.
    if (frame.value("method", "") == "approval/request") registry.respond(frame["id"].get<std::string>(), true, Json());
  });
  auto global = call(R"({"text":"prefers tea","scope":"global"})");
  EXPECT_EQ(global.text, texts::kSavedGlobal);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["method"], "approval/request");
  // The same object as in the scripted test, with the session and turn ids added at the end.
  EXPECT_EQ(json::dump(frames[0]["params"]),
            R"({"kind":"tool","title":"写入全局记忆","detail":"prefers tea","cwd":"","sessionId":"s1","turnId":"t1"})");
}

}  // namespace
