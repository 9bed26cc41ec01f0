// The media step on its own: the 16 MiB total of one call, the attach size and what a save
// needs before anything is written.
#include <gtest/gtest.h>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/turn/code_media.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/async/runtime.hpp"

namespace turn = tovira_app_server::turn;
namespace cm = tovira_app_server::code_mode;
namespace async = tovira::platform::async;
using Json = tovira::platform::json::Json;
using tovira_app_server::approval::Policy;

namespace {

cm::event::Media item(std::size_t bytes, cm::media::Kind kind = cm::media::Kind::Image) {
  cm::media::Media m;
  m.kind = kind;
  std::string data("\x89PNG\r\n\x1a\n", 8);
  data.resize(bytes, '\0');
  m.source = cm::media::Data{std::move(data), "image/png", "png"};
  return cm::event::Media{std::move(m), {}, {}};
}

struct Ran {
  turn::CodeMediaEnd end;
  turn::CodeEvidence evidence;
  std::string text;
};

Ran run_step(std::vector<cm::event::Media> items, Policy policy) {
  async::Runtime rt(1, 1);
  turn::ToolContext ctx;
  ctx.session_id = "s1";
  ctx.turn_id = "t1";
  ctx.tools = std::make_shared<tovira_app_server::agent_tools::Tools>();  // no workspace
  ctx.approvals = turn::policy_only_approvals("s1", "t1", policy, nullptr);
  turn::ToolFlags flags;
  Json tool_item = Json::object();
  tovira_app_server::chat_model::ToolCall call{"call_1", "exec", "{}"};
  turn::Emitter emitter("s1", "t1", [](const Json&) {});
  turn::ToolCallScope scope{call, ctx, emitter, async::CancellationToken(), flags, false, tool_item};
  Ran ran;
  ran.text = "out";
  ran.end = rt.block_on(turn::code_media_step(scope, std::move(items), ran.evidence, ran.text));
  rt.shutdown();
  return ran;
}

}  // namespace

TEST(CodeMediaStep, TheItemThatCrossesSixteenMiBFailsTheCall) {
  // Each item's data URL is about 7 MB: the third brings the total past 16,777,216 bytes.
  constexpr std::size_t kFive = 5 * 1024 * 1024;
  std::vector<cm::event::Media> items;
  for (int i = 0; i < 4; ++i) items.push_back(item(kFive));
  Ran ran = run_step(std::move(items), Policy::Bypass);
  EXPECT_EQ(ran.end.kind, turn::CodeMediaEnd::Kind::Failed);
  EXPECT_EQ(ran.end.error, turn::texts::kCodeMediaTooLarge);
  // The two before it are listed; at 5 MiB neither is attached.
  EXPECT_EQ(ran.evidence.content.size(), 2u);
  EXPECT_TRUE(ran.evidence.images.empty());
  EXPECT_EQ(ran.text, "out");
}

TEST(CodeMediaStep, SavingNeedsAWorkspaceAndAPolicyThatAllowsIt) {
  struct Case {
    Policy policy;
    cm::media::Kind kind;
    const char* error;
  };
  const Case cases[] = {
      {Policy::Bypass, cm::media::Kind::GeneratedImage, turn::texts::kNoWorkspace},
      {Policy::Never, cm::media::Kind::Audio, turn::texts::kNoWorkspace},
  };
  for (const Case& c : cases) {
    std::vector<cm::event::Media> items;
    items.push_back(item(64));
    items.push_back(item(64, c.kind));
    Ran ran = run_step(std::move(items), c.policy);
    EXPECT_EQ(ran.end.kind, turn::CodeMediaEnd::Kind::Failed);
    EXPECT_EQ(ran.end.error, c.error);
    // The picture before it keeps its effects: listed and attached.
    EXPECT_EQ(ran.evidence.content.size(), 1u);
    EXPECT_EQ(ran.evidence.images.size(), 1u);
    EXPECT_TRUE(ran.evidence.artifacts.empty());
  }
}
