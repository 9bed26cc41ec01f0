// The sub-agent registry, the spawn arguments and the wait, without a runtime around them.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "agent_server/collaboration/hub.hpp"
#include "agent_server/collaboration/spawn.hpp"
#include "agent_server/collaboration/texts.hpp"

namespace {

namespace collab = tovira_app_server::collaboration;
namespace texts = tovira_app_server::collaboration::texts;
namespace json = tovira::platform::json;
using json::Json;
using namespace std::chrono_literals;

// Turns success into the empty string, so comparing with an expected error text also fails when
// the call unexpectedly succeeded.
std::string err(const tovira::platform::Result<collab::Node>& r) { return r ? "" : r.error().message; }

TEST(CollaborationHub, ReservesPathsDepthsAndNames) {
  collab::Hub hub;
  auto a = hub.reserve("top", "researcher");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, "/root/researcher");
  EXPECT_EQ(a->depth, 1u);
  EXPECT_EQ(a->parent, "top");
  EXPECT_EQ(a->root, "top");
  EXPECT_EQ(a->status, "running");
  EXPECT_TRUE(std::regex_match(a->session, std::regex("s_[0-9a-f]{32}")));
  auto b = hub.reserve(a->session, "reader");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "/root/researcher/reader");
  EXPECT_EQ(b->depth, 2u);
  // Two levels below the top session are the most a tree takes: "researcher" is at depth 1 and
  // "reader" at depth 2, so a child of "reader" would be at depth 3 and is refused.
  EXPECT_EQ(err(hub.reserve(b->session, "x")), texts::kTooDeep);
  hub.complete(a->session, std::nullopt, "done");
  // Finishing does not give a name back: the completed node still holds its path in the tree. The
  // next line shows that names are counted per tree, since another root may use the same one.
  EXPECT_EQ(err(hub.reserve("top", "researcher")), texts::kSameName);
  EXPECT_TRUE(hub.reserve("other", "researcher"));
  EXPECT_EQ(hub.path(b->session), "/root/researcher/reader");
  // "top" was never reserved itself, yet it has a path because it is the root of a tree.
  EXPECT_EQ(hub.path("top"), "/root");
}

TEST(CollaborationHub, NodeLookupFollowsStatusAndRetirement) {
  collab::Hub hub;
  auto a = hub.reserve("top", "scout");
  ASSERT_TRUE(a);
  EXPECT_FALSE(hub.node("top"));  // the root is no sub-agent
  EXPECT_FALSE(hub.node("s_unknown"));
  // The error text decides the status: this particular text gives "interrupted", while other
  // errors give "errored", as the record checks further down show with "boom".
  hub.complete(a->session, std::string(texts::kInterrupted), "");
  auto n = hub.node(a->session);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, "interrupted");
  EXPECT_EQ(n->parent, "top");
  EXPECT_EQ(n->path, "/root/scout");
  // The list may name the root, which has no node of its own, along with the sub-agents.
  // Afterwards the lookup fails as it does for an unknown id.
  hub.retire({"top", a->session});
  EXPECT_FALSE(hub.node(a->session));
}

TEST(CollaborationHub, SixRunningPerTree) {
  collab::Hub hub;
  std::vector<std::string> ids;
  // Fills the tree's six running places with w0 to w5. None of them is completed yet, so a seventh
  // reservation has no place, while a different root still does.
  for (int i = 0; i < 6; ++i) ids.push_back(hub.reserve("top", "w" + std::to_string(i))->session);
  EXPECT_EQ(err(hub.reserve("top", "w6")), texts::kSixRunning);
  EXPECT_TRUE(hub.reserve("elsewhere", "w6"));
  EXPECT_EQ(hub.check_followup_capacity(ids[0]).has_value(), true);  // itself running
  // Interrupting ids[0] brings the count down to five, and w6 takes the free place. A followup
  // would now start ids[0] again as the seventh running agent, so the capacity check that passed
  // above refuses it.
  hub.complete(ids[0], std::string(texts::kInterrupted), "");
  EXPECT_TRUE(hub.reserve("top", "w6"));
  EXPECT_EQ(hub.check_followup_capacity(ids[0]).error(), texts::kSixRunning);
  EXPECT_EQ(hub.check_followup_capacity("top").error(), texts::kNotInTree);
}

// Finished sub-agents stay in their tree until it is archived or deleted: a conversation that
// spawns them one after another cannot make the hub hold more than the tree's bound, while
// other trees go on, and retiring the tree frees its room.
TEST(CollaborationHub, ATreeKeepsABoundedNumberOfNodes) {
  collab::Hub hub;
  std::vector<std::string> ids;
  // Each node is completed before the next is reserved, so the limit on running agents is not
  // reached and the refusal after the loop can come from the node bound alone.
  for (std::size_t i = 0; i < collab::kMaxNodes; ++i) {
    auto node = hub.reserve("top", "w" + std::to_string(i));
    ASSERT_TRUE(node) << i << ": " << node.error();
    ids.push_back(node->session);
    hub.complete(node->session, std::nullopt, "done");
  }
  EXPECT_EQ(err(hub.reserve("top", "one_more")), texts::kTreeFull);
  // Children of children count: the bound is the tree's.
  EXPECT_EQ(err(hub.reserve(ids[0], "grandchild")), texts::kTreeFull);
  EXPECT_TRUE(hub.reserve("elsewhere", "w0"));
  // The ids cover every node reserved under "top" but not "top" itself. Once they are gone, the
  // name refused above can be reserved.
  hub.retire(ids);
  EXPECT_TRUE(hub.reserve("top", "one_more"));
}

TEST(CollaborationHub, ResolvesTargetsAndLists) {
  collab::Hub hub;
  auto a = *hub.reserve("top", "a");
  auto ax = *hub.reserve(a.session, "x");
  // "ab" begins with the letters of "a" but is its sibling. It is there to catch lookups and
  // listings that compare paths as plain strings instead of segment by segment.
  auto ab = *hub.reserve("top", "ab");
  EXPECT_EQ(hub.target("top", "a")->session, a.session);
  // A bare name is looked up below the caller: "x" asked for by /root/a means /root/a/x. For the
  // same reason "ab" is not found from there, although /root/ab exists.
  EXPECT_EQ(hub.target(a.session, "x")->session, ax.session);
  // An absolute path works from any place in the tree, and blanks around it and a slash at its end
  // are dropped first.
  EXPECT_EQ(hub.target(a.session, "  /root/a/ ")->session, a.session);
  EXPECT_EQ(err(hub.target(a.session, "ab")), texts::kNotFound);
  // The root can be addressed although it is no sub-agent. The node returned for it carries the
  // top session and an empty parent.
  EXPECT_EQ(hub.target(a.session, "/root")->session, "top");
  EXPECT_EQ(hub.target(a.session, "/root")->parent, "");
  EXPECT_EQ(err(hub.target("top", "")), texts::kNotFound);
  EXPECT_EQ(err(hub.target("top", "///")), texts::kNotFound);
  EXPECT_EQ(err(hub.target("stranger", "a")), texts::kNotFound);

  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& v : list["agents"]) out.push_back(v["agent_name"]);
    return out;
  };
  // The prefix matches whole path segments, so /root/a brings its child /root/a/x but not
  // /root/ab.
  EXPECT_EQ(names(hub.list("top", "/root/a")), (std::vector<std::string>{"/root/a", "/root/a/x"}));
  // An empty prefix lists the whole tree, root included, even when a leaf such as /root/a/x asks.
  EXPECT_EQ(names(hub.list(ax.session, "")), (std::vector<std::string>{"/root", "/root/a", "/root/a/x", "/root/ab"}));
  // Compares the dumped text, so the spelling and order of the keys are fixed as well as the
  // values.
  EXPECT_EQ(json::dump(hub.list("top", "/root/ab")["agents"][0]),
            R"({"agent_name":"/root/ab","agent_status":"running","sessionId":")" + ab.session + "\"}");
  auto down = hub.descendants("top");
  EXPECT_EQ(down.size(), 3u);
  EXPECT_EQ(hub.descendants(a.session), std::vector<std::string>{ax.session});
  // Retiring takes just the sessions named: the child of the retired node is still known to the
  // hub. Whoever wants a whole subtree gone has to pass its descendants too.
  hub.retire({a.session});
  EXPECT_TRUE(hub.is_child(ax.session));
  EXPECT_FALSE(hub.is_child(a.session));
}

TEST(CollaborationHub, RecordsAndMailboxLimits) {
  collab::Hub hub;
  auto a = *hub.reserve("top", "a");
  // One session may complete repeatedly, and each call leaves a record for the parent. Eight are
  // kept: with nine written, the oldest, "1", is dropped and the list starts at "2".
  for (int i = 1; i <= 9; ++i) hub.complete(a.session, std::nullopt, std::to_string(i));
  auto answer = hub.wait("top", 10s);
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["results"].size(), 8u);
  EXPECT_EQ((*answer)["results"][0]["answer"], "2");
  EXPECT_TRUE((*answer)["messages"].is_null());

  // When an error is given, it becomes the answer and the text in the last argument is left out.
  hub.complete(a.session, std::string("boom"), "ignored");
  hub.complete(a.session, std::string(texts::kInterrupted), "ignored");
  auto second = *hub.wait("top", 10s);
  EXPECT_EQ(json::dump(second["results"]), R"([{"agent_path":"/root/a","status":"errored","answer":"boom"},)"
                                           R"({"agent_path":"/root/a","status":"interrupted","answer":"已中断"}])");

  // The answer is 1 + 3 * 10000 = 30001 bytes. A cut at 24000 would split a three-byte character,
  // so it falls back to the last whole one: 1 + 3 * 7999 = 23998.
  std::string cut = "a";
  for (int i = 0; i < 10000; ++i) cut += "中";
  hub.complete(a.session, std::nullopt, cut);
  EXPECT_EQ((*hub.wait("top", 10s))["results"][0]["answer"].get<std::string>().size(), 23998u);

  // A mailbox has two limits, 24 messages and 24000 bytes of text. "box" reaches the first with
  // tiny messages, "bytes" the second with a single one. Neither name was reserved, so posting
  // needs no node.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(hub.post("box", {"/root", "m", false}));
  EXPECT_EQ(hub.post("box", {"/root", "m", false}).error(), texts::kMailboxFull);
  EXPECT_TRUE(hub.post("bytes", {"/root", std::string(24000, 'x'), false}));
  EXPECT_EQ(hub.post("bytes", {"/root", "y", false}).error(), texts::kMailboxFull);

  // The last field tells a plain message (false) from a followup (true), which is work for the
  // agent. The session gets one of each to show that cancelling tells them apart.
  ASSERT_TRUE(hub.post(a.session, {"/root", "keep", false}));
  ASSERT_TRUE(hub.post(a.session, {"/root", "task", true}));
  ASSERT_TRUE(hub.post("other", {"/root", "task", true}));
  hub.complete(a.session, std::nullopt, "ok");
  // The run has ended, but a followup is waiting, so the agent is still listed as running.
  EXPECT_EQ(hub.list("top", "/root/a")["agents"][0]["agent_status"], "running");
  hub.cancel_followups(a.session);
  hub.cancel_followups("other");
  EXPECT_FALSE(hub.has_followup("other"));
  // Cancelling removed the followup and left the plain message in the box.
  auto left = hub.take_mail(a.session);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, "keep");
}

TEST(CollaborationHub, MailContextIsCompactAndUnescapedChinese) {
  std::string text = collab::Mail::context({{"/root", "hi", false}, {"/root/a", "说\"x\"\n", true}});
  EXPECT_EQ(text, std::string(texts::kMailPreamble) +
                      "\n<agent_messages>\n"
                      R"([{"from":"/root","type":"message","text":"hi"},)"
                      R"({"from":"/root/a","type":"followup","text":"说\"x\"\n"}])"
                      "\n</agent_messages>");
}

TEST(CollaborationWait, AnswersShapesAndWakesOnChange) {
  collab::Hub hub;
  // With no child and no mail there is nothing to wait for, so the answer comes at once despite
  // the ten seconds allowed.
  EXPECT_EQ(json::dump(*hub.wait("top", 10s)),
            R"({"message":"No child agents are running.","timed_out":false,"results":[]})");
  auto a = *hub.reserve("top", "a");
  auto timed = *hub.wait("top", 30ms);
  EXPECT_EQ(json::dump(timed), R"({"message":"Wait timed out.","timed_out":true,"results":[]})");
  // A sub-agent with no children waits for mail rather than answering at once.
  EXPECT_TRUE((*hub.wait(a.session, 30ms))["timed_out"].get<bool>());

  // Completes the child from another thread while the main one is inside wait(). It uses the hub
  // by reference and so must be joined before the test ends.
  std::thread finisher([&] {
    std::this_thread::sleep_for(50ms);
    hub.complete(a.session, std::nullopt, "result");
  });
  auto start = std::chrono::steady_clock::now();
  // Both durations are ten seconds, so staying under the five checked below takes a wake-up by
  // complete(), not the end of a period.
  auto done = *hub.wait("top", 10s, {}, 10s);
  finisher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(done["results"][0]["answer"], "result");

  // The child's record was handed out by the wait above and is not given twice, so this answer has
  // mail and no results.
  ASSERT_TRUE(hub.post("top", {"/root/a", "hello", false}));
  auto mail = *hub.wait("top", 10s);
  EXPECT_TRUE(mail["results"].empty());
  EXPECT_EQ(mail["messages"], collab::Mail::context({{"/root/a", "hello", false}}));

  // A stopped wait takes nothing.
  auto b = *hub.reserve("top", "b");
  hub.complete(b.session, std::nullopt, "kept");
  // The predicate says stop at once and the wait fails. The record has to survive that, and the
  // next wait still delivers it.
  EXPECT_FALSE(hub.wait("top", 10s, [] { return true; }));
  EXPECT_EQ((*hub.wait("top", 10s))["results"][0]["answer"], "kept");
}

TEST(CollaborationSpawn, ReadsAndChecksArguments) {
  auto read = [](const char* text) { return collab::read_spawn(*json::parse(text)); };
  EXPECT_TRUE(read(R"({"task_name":"a","message":"go"})"));
  // The arguments may also come as an array by position, with null for those left out. All five
  // places are needed: the two-element array below is refused.
  EXPECT_TRUE(read(R"(["a","go",null,null,"3"])"));
  // In turn: an unknown key, no message, a number where fork_turns wants a string, a provider id
  // that is a string, one that is a fraction, a model without its name, and a short array.
  for (const char* bad : {R"({"task_name":"a","message":"go","extra":1})", R"({"task_name":"a"})",
                          R"({"task_name":"a","message":"go","fork_turns":3})",
                          R"({"task_name":"a","message":"go","model":{"providerId":"1","model":"m"}})",
                          R"({"task_name":"a","message":"go","model":{"providerId":1.5,"model":"m"}})",
                          R"({"task_name":"a","message":"go","model":{"providerId":1}})", R"(["a","go"])"})
    EXPECT_EQ(read(bad).error(), texts::kInvalidSpawn) << bad;

  // Makes the nested result printable: an error gives its text, a missing number means the whole
  // history and gives "all", and a number gives its digits.
  auto turns = [](std::string name, std::string message, std::optional<std::string> fork) {
    collab::Spawn s{name, message, fork, std::nullopt, std::nullopt};
    auto r = s.history_turns();
    return r ? (*r ? std::to_string(**r) : std::string("all")) : r.error();
  };
  EXPECT_EQ(turns(std::string(40, 'a'), "x", std::nullopt), "all");
  for (const std::string& bad : std::vector<std::string>{"", std::string(41, 'a'), "A", "a-b", "中"})
    EXPECT_EQ(turns(bad, "x", std::nullopt), texts::kBadTaskName) << bad;
  // Both the name and the task are bad here; the name is checked first and its error is the one
  // reported.
  EXPECT_EQ(turns("Bad", " ", std::nullopt), texts::kBadTaskName);
  EXPECT_EQ(turns("a", " \t\n\u3000", std::nullopt), texts::kBadTask);
  EXPECT_EQ(turns("a", std::string(32768, 'x'), std::nullopt), "all");
  // The length is taken before trimming: trimmed, this would be the single letter "x", but its
  // 32770 bytes are over the limit of 32768.
  EXPECT_EQ(turns("a", std::string(32769, ' ') + "x", std::nullopt), texts::kBadTask);
  struct Case {
    std::string fork, want;
  };
  // Blanks, one plus sign and leading zeros are accepted, and the words must be in lower case. The
  // largest 64-bit unsigned value passes and the next is refused instead of wrapping round. Zero
  // turns are written "none", not "0".
  for (const auto& c : std::vector<Case>{{"", "all"},
                                         {" all ", "all"},
                                         {"none", "0"},
                                         {"3", "3"},
                                         {"+3", "3"},
                                         {"003", "3"},
                                         {" 3 ", "3"},
                                         {"18446744073709551615", "18446744073709551615"},
                                         {"18446744073709551616", texts::kBadForkTurns},
                                         {"0", texts::kBadForkTurns},
                                         {"+", texts::kBadForkTurns},
                                         {"-1", texts::kBadForkTurns},
                                         {"+-1", texts::kBadForkTurns},
                                         {"3.0", texts::kBadForkTurns},
                                         {"three", texts::kBadForkTurns},
                                         {"All", texts::kBadForkTurns},
                                         {"NONE", texts::kBadForkTurns}})
    EXPECT_EQ(turns("a", "x", c.fork), c.want) << c.fork;
}

TEST(CollaborationSpawn, NamesLimitsAndDefinitions) {
  EXPECT_TRUE(collab::matches("spawn_agent"));
  EXPECT_TRUE(collab::matches("interrupt_agent"));
  EXPECT_FALSE(collab::matches("Spawn_agent"));
  EXPECT_FALSE(collab::matches("spawn_agents"));
  struct Case {
    const char* args;
    int64_t ms;
  };
  // A missing, fractional or non-numeric time-out gives the default of 120000 ms, and a whole
  // number below 10000 is raised to that. Above 1800000 nothing is clamped: the call fails, as the
  // check after the loop shows.
  for (const auto& c : std::vector<Case>{{"{}", 120000},
                                         {R"({"timeout_ms":1800000})", 1800000},
                                         {R"({"timeout_ms":5000})", 10000},
                                         {R"({"timeout_ms":-7})", 10000},
                                         {R"({"timeout_ms":2.5})", 120000},
                                         {R"({"timeout_ms":"60000"})", 120000}})
    EXPECT_EQ(collab::wait_limit(*json::parse(c.args))->count(), c.ms) << c.args;
  EXPECT_EQ(collab::wait_limit(*json::parse(R"({"timeout_ms":1800001})")).error(), texts::kTimeoutTooLong);
  auto defs = collab::definitions();
  ASSERT_EQ(defs.size(), 7u);
  // Ties the two lists together: a tool offered to the model under a name that matches() does not
  // know would fail here. The closed schema agrees with read_spawn refusing unknown keys.
  for (const auto& d : defs) {
    EXPECT_TRUE(collab::matches(d["name"].get<std::string>()));
    EXPECT_EQ(d["parameters"]["additionalProperties"], false);
  }
}

}  // namespace
