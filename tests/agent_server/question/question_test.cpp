/*
 * Exercises the question tool from its JSON arguments to the outcome a turn receives. The first
 * tests feed strings to the parsers and compare the stored fields, the wording and the tool
 * schema, with no server involved. The fixture tests run ask_user on an executor while the test
 * thread plays the client: it waits for the request frame, takes its id, and answers, refuses or
 * cancels through the dispatcher. The two sides share the captured frames, guarded by a mutex, and
 * a result object whose flag must be seen set before its outcome is read.
 */
#include "agent_server/question/question.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "agent_server/question/texts.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"
#include "tests/support/server_harness.hpp"

namespace {

using namespace tovira_app_server;
using namespace tovira_app_server::question;
namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using namespace std::chrono_literals;

// Labels are trimmed before they are compared, so " A " and "A" collapse into one option, and the
// empty label is dropped: four entries leave A and B.
TEST(QuestionParse, TrimsDeduplicatesAndCaps) {
  auto q = Question::parse(
      R"({"question":"  Pick  ","options":[{"label":" A "},{"label":"A"},{"label":""},{"label":"B","description":" d "}],"multiSelect":true})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->question, "Pick");
  ASSERT_EQ(q->options.size(), 2u);
  EXPECT_EQ(q->options[0].label, "A");
  EXPECT_EQ(q->options[1].description, "d");
  EXPECT_TRUE(q->multi_select);

  // Seven distinct labels, L0 to L6: the surplus one is cut off and the call still parses.
  std::string seven = R"({"question":"q","options":[)";
  for (int i = 0; i < 7; ++i) seven += std::string(i ? "," : "") + R"({"label":"L)" + std::to_string(i) + "\"}";
  seven += "]}";
  EXPECT_EQ(Question::parse(seven)->options.size(), 6u);
  // With a single option there is nothing to combine, so multiSelect comes back false although the
  // arguments set it.
  EXPECT_FALSE(Question::parse(R"({"question":"q","options":[{"label":"A"}],"multiSelect":true})")->multi_select);
  // 600 characters are cut to 500 and the ellipsis is added after them, not counted within the
  // limit.
  std::string long_q(600, 'x');
  EXPECT_EQ(Question::parse(R"({"question":")" + long_q + "\"}")->question, std::string(500, 'x') + "\u2026");
  // Arguments may also come as an array in field order: question, options, multiSelect, with each
  // option as label then description.
  EXPECT_EQ(Question::parse(R"(["q",[["A","a"]],false])")->options[0].description, "a");

  // An absent options field is accepted elsewhere in these tests, but an explicit null is refused,
  // as is a repeated key. An option without a label fails the whole call, unlike one whose label
  // is empty. A blank question has its own message.
  struct Bad {
    const char* args;
    const char* message;
  } bad[] = {{"nope", texts::kInvalidArguments},
             {R"({"options":[]})", texts::kInvalidArguments},
             {R"({"question":"q","options":null})", texts::kInvalidArguments},
             {R"({"question":"q","question":"r"})", texts::kInvalidArguments},
             {R"({"question":"q","options":[{"description":"x"}]})", texts::kInvalidArguments},
             {R"({"question":"   "})", texts::kEmptyQuestion}};
  for (const auto& b : bad) EXPECT_EQ(Question::parse(b.args).error(), b.message) << b.args;
}

TEST(QuestionDescribe, AnswersAsTheModelReadsThem) {
  auto single = *Question::parse(R"({"question":"q","options":[{"label":"A"},{"label":"B"}]})");
  auto multi = *Question::parse(R"({"question":"q","options":[{"label":"A"},{"label":"B"}],"multiSelect":true})");
  // Dereferences both results, so it takes well-formed answers only; the malformed ones below call
  // Answer::read directly.
  auto answer = [](const char* text) { return *Answer::read(*json::parse(text)); };
  auto said = [&](const Question& q, const char* text) { return q.describe(answer(text)).text(); };
  using tovira::platform::text::fill;
  // A single-choice question keeps the first label of the answer, here B, and ignores the rest.
  EXPECT_EQ(said(single, R"({"selected":["B","A"]})"), fill(texts::kChose, "B"));
  // Z is not an option and the second B is a repeat, so both go; what remains keeps the answer's
  // order, B then A, not the order of the options.
  EXPECT_EQ(said(multi, R"({"selected":["B","Z","A","B"]})"),
            fill(texts::kChose, std::string("B") + texts::kLabelSeparator + "A"));
  EXPECT_EQ(said(single, R"({"text":"  word  "})"), fill(texts::kWrote, "word"));
  EXPECT_EQ(said(single, R"({"selected":["A"],"text":"t"})"),
            fill(texts::kChose, "A") + "\n" + fill(texts::kWrote, "t"));
  // A skip outweighs any selection sent with it.
  EXPECT_EQ(said(single, R"({"selected":["A"],"skip":true})"), texts::kSkipped);
  EXPECT_EQ(said(single, "{}"), texts::kNoAnswer);
  EXPECT_EQ(said(single, "[]"), texts::kNoAnswer);
  EXPECT_EQ(said(single, R"([["A"],"t",false])"), fill(texts::kChose, "A") + "\n" + fill(texts::kWrote, "t"));
  // Refused outright, unlike the empty object and array above: a null field, a fourth array
  // element, and a bare string.
  EXPECT_FALSE(Answer::read(*json::parse(R"({"selected":null})")).has_value());
  EXPECT_FALSE(Answer::read(*json::parse(R"([[],"",false,1])")).has_value());
  EXPECT_FALSE(Answer::read(*json::parse(R"("text")")).has_value());
}

// The page shows an answer in its language from its key: the chosen labels and what the user
// wrote as they are, the server's words around them from its table.
TEST(QuestionDescribe, AnswersCarryTheirKeyForThePage) {
  auto multi = *Question::parse(R"({"question":"q","options":[{"label":"A"},{"label":"B"}],"multiSelect":true})");
  auto shown = multi.describe(*Answer::read(*json::parse(R"({"selected":["B","A"],"text":"t"})")));
  EXPECT_EQ(shown.key(), "{}\n{}");
  // Arguments nest: the first slot of the outer key holds a key of its own, whose argument is a
  // third key joining B and A.
  EXPECT_EQ(json::dump(shown.args()),
            json::dump(
                Json::array({Json{{"key", texts::kChose},
                                  {"args", Json::array({Json{{"key", std::string("{}") + texts::kLabelSeparator + "{}"},
                                                             {"args", Json::array({"B", "A"})}}})}},
                             Json{{"key", texts::kWrote}, {"args", Json::array({"t"})}}})));
}

TEST(QuestionDefinition, Shape) {
  // Comparing the dumped text pins the order of the keys as well as their values. The limit of 6
  // matches the cap that parsing applies.
  EXPECT_EQ(
      json::dump(definition()["parameters"]),
      R"({"type":"object","required":["question"],"additionalProperties":false,"properties":{"question":{"type":"string","description":"The question to answer"},"options":{"type":"array","maxItems":6,"items":{"type":"object","required":["label"],"additionalProperties":false,"properties":{"label":{"type":"string"},"description":{"type":"string"}}}},"multiSelect":{"type":"boolean"}}})");
}

class QuestionFlow : public ::testing::Test {
 protected:
  tovira::testing::ServerHarness h;
  async::Runtime executor{2, 2};
  std::mutex mutex;
  std::vector<Json> frames;
  // Members are destroyed in reverse order, so frames and mutex would go before the executor; it
  // is shut down here while the sink's targets still exist.
  ~QuestionFlow() override { executor.shutdown(); }

  host_request::Events sink() {
    return [this](const Json& f) {
      std::lock_guard lock(mutex);
      frames.push_back(f);
    };
  }
  // Polls for up to 20 seconds (4000 waits of 5 ms) and returns the earliest frame with this
  // method, or a null Json. The lock is released before each sleep so that the sink can append.
  Json frame(const std::string& method) {
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard lock(mutex);
        for (const auto& f : frames)
          if (f.value("method", "") == method) return f;
      }
      std::this_thread::sleep_for(5ms);
    }
    return Json();
  }
  struct Asked {
    std::atomic<bool> done{false};
    Outcome outcome;
  };
  // Returns at once with the question still open. The task shares ownership of the result, so it
  // can finish after the caller has let go.
  std::shared_ptr<Asked> ask(const std::string& args, approval::Policy policy = approval::Policy::Auto,
                             std::chrono::seconds deadline = kDeadline, async::CancellationToken cancel = {}) {
    auto r = std::make_shared<Asked>();
    const Registry* registry = &h.runtime().turns().questions();
    executor.spawn([=, events = sink()]() -> async::Task<void> {
      r->outcome = co_await ask_user(registry, policy, false, "s1", "t1", args, cancel, events, deadline);
      // Set last: a reader that sees done also sees the complete outcome.
      r->done = true;
    });
    return r;
  }
  static bool wait(const std::shared_ptr<Asked>& r) {
    for (int i = 0; i < 4000 && !r->done; ++i) std::this_thread::sleep_for(5ms);
    return r->done;
  }
  Json call(const std::string& f) {
    auto d = h.runtime().requests().dispatch(tovira_app_server::rpc::decode(f));
    return d.response ? *d.response : Json();
  }
};

TEST_F(QuestionFlow, AnsweredByMethodAfterARefusedMalformedAnswer) {
  auto r = ask(R"({"question":"Which?","options":[{"label":"A"},{"label":"B"}]})");
  Json req = frame("userInput/request");
  std::string id = req["id"];
  EXPECT_TRUE(id.starts_with("question_"));
  Json p = req["params"];
  EXPECT_EQ(p["sessionId"], "s1");
  EXPECT_EQ(json::dump(p["options"]), R"([{"label":"A"},{"label":"B"}])");
  // The id travels as the request's own id, not in its params; the pending list below carries it
  // in each entry.
  EXPECT_FALSE(p.contains("id"));
  Json listed = call(R"({"jsonrpc":"2.0","id":1,"method":"question/pending"})")["result"]["questions"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);

  // A numeric text is malformed. The refusal leaves the question open, so the same id can still be
  // answered next.
  Json bad = call(R"({"jsonrpc":"2.0","id":2,"method":"question/respond","params":{"id":")" + id +
                  R"(","answer":{"text":1}}})");
  EXPECT_EQ(bad["error"]["message"], texts::kBadAnswer);
  Json ok = call(R"({"jsonrpc":"2.0","id":3,"method":"question/respond","params":{"id":")" + id +
                 R"(","answer":{"selected":["B"]}}})");
  EXPECT_EQ(ok["result"]["accepted"], true);
  ASSERT_TRUE(wait(r));
  EXPECT_EQ(std::get<Success>(r->outcome).text, tovira::platform::text::fill(texts::kChose, "B"));
}

TEST_F(QuestionFlow, ErrorFrameClosesTheQuestion) {
  auto r = ask(R"({"question":"q"})");
  std::string id = frame("userInput/request")["id"];
  // The client's reply to the request itself, matched by id; being a response, it gets none back.
  auto d = h.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":")" + id + R"(","error":{"code":1,"message":"x"}})"));
  EXPECT_FALSE(d.response.has_value());
  ASSERT_TRUE(wait(r));
  EXPECT_EQ(std::get<Failure>(r->outcome).message, texts::kClientCannotAnswer);
  EXPECT_EQ(frame("host/requestCancelled")["params"]["method"], "userInput/request");
}

TEST_F(QuestionFlow, DeadlineAndInterruptAndNever) {
  auto late = ask(R"({"question":"q"})", approval::Policy::Auto, 1s);
  ASSERT_TRUE(wait(late));
  EXPECT_EQ(std::get<Failure>(late->outcome).message, texts::kTimedOut);

  async::CancellationToken cancel;
  auto stopped = ask(R"({"question":"q2"})", approval::Policy::Auto, kDeadline, cancel);
  // The task may not have asked yet; the outcome is the same either way, since the token passed by
  // value shares its state with this one.
  cancel.cancel();
  ASSERT_TRUE(wait(stopped));
  EXPECT_TRUE(std::holds_alternative<Interrupted>(stopped->outcome));

  // Nobody answers here: the policy alone ends the call with a failure.
  auto never = ask(R"({"question":"q"})", approval::Policy::Never);
  ASSERT_TRUE(wait(never));
  EXPECT_EQ(std::get<Failure>(never->outcome).message, texts::kNoCard);
}

}  // namespace
