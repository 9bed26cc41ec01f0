// Configuration cards: the proposal's checks, and cards put to the page by a turn on the
// scripted model and answered with "configuration/respond" as the page answers them.
#include <gtest/gtest.h>

#include "agent_server/app_config/app_config.hpp"
#include "agent_server/app_config/texts.hpp"
#include "tests/support/card_turn.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/schedule_store.hpp"
#include "tests/support/model_streams.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Json;
namespace json = tovira::platform::json;
namespace app_config = tovira_app_server::app_config;
namespace texts = app_config::texts;

using tovira::testing::tool_stream;

TEST(Proposal, ChecksInTheirOrder) {
  tovira::testing::ScheduleStore store;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"category":"schedule","operation":"test"})", texts::kBadOperation},
      {R"({"category":"calendar","operation":"save"})", texts::kBadCategory},
      {R"({"category":"calendar","operation":"sync"})", texts::kBadOperation},
      {R"({"category":"schedule","operation":"delete"})", texts::kMissingTask},
      {R"({"category":"schedule","operation":"delete","targetId":"t_9"})", texts::kNoSuchTask},
      {R"({"category":"schedule","operation":"save","values":{"color":"red"}})", texts::kUnknownField},
      {R"({"category":"schedule","operation":"save","reason":"x"})", texts::kBadProposal},
      {R"({"category":"search","operation":"save"})", texts::kNoSearchStore},
      {"[]", texts::kBadProposal},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(app_config::prepare(&store, std::nullopt, args, "s", "t", 0).error(), expected) << args;
  auto card = app_config::prepare(
      &store, std::nullopt,
      R"({"category":"schedule","operation":"save","values":{"everyMinutes":30,"days":[1, 3],"name":null}})", "s", "t",
      1000);
  ASSERT_TRUE(card) << card.error();
  std::vector<std::string> values;
  for (const auto& f : (*card)["fields"]) values.push_back(f["value"]);
  EXPECT_EQ(values,
            (std::vector<std::string>{"", "", "daily", "09:00", "[1,3]", "30", "", "followup", "changes", "", ""}));
  EXPECT_EQ((*card)["expiresAt"], 1000 + 1'740'000);
  EXPECT_TRUE((*card)["targetId"].is_null());
  EXPECT_EQ(app_config::list(&store, std::nullopt, R"({"category":"schedule"})").value(), "[]");
  EXPECT_EQ(app_config::list(&store, std::nullopt, R"({"category":"schedule","limit":1})").error(),
            texts::kBadCategory);
  EXPECT_EQ(app_config::list(&store, std::nullopt, "null").error(), texts::kBadCategory);
}

class Cards : public tovira::testing::CardTurn {
 protected:
  std::shared_ptr<tovira::testing::ScheduleStore> store = std::make_shared<tovira::testing::ScheduleStore>();

  void SetUp() override {
    t.runtime() = std::move(t.runtime()).builder().with_schedules(store);
    initialize();
    start_session();
  }

  // A turn whose model proposes `args` with app_configure and then answers; the card's frame.
  Json propose(const std::string& args) {
    return propose_call(tool_stream("app_configure", args), "add a daily news task");
  }
  static Json form(const Json& card, const std::string& name) {
    Json values = Json::object();
    for (const auto& f : card["fields"]) values[f["key"].get<std::string>()] = f["value"];
    values["name"] = name;
    values["prompt"] = "Summarise the news";
    return values;
  }
};

TEST_F(Cards, AnEditedCardIsSavedAndTheModelReadsItsReceipt) {
  Json frame = propose(R"({"category":"schedule","operation":"save","values":{"name":"News"}})");
  std::string id = frame["id"];
  EXPECT_TRUE(id.starts_with("configuration_"));
  EXPECT_EQ(frame["params"]["fields"][0]["value"], "News");
  auto pending = t.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":3,"method":"configuration/pending","params":{}})"));
  EXPECT_EQ((*pending.response)["result"][0]["id"], id);
  Json bad = form(frame["params"], "Morning news");
  bad.erase("workspace");
  EXPECT_EQ(answer(Json{{"id", id}, {"values", bad}})["error"]["message"], texts::kBadForm);
  Json reply = answer(Json{{"id", id}, {"values", form(frame["params"], "Morning news")}});
  EXPECT_EQ(reply["result"]["text"], texts::kSaved) << reply.dump();
  EXPECT_EQ(tool_result(), texts::kReceiptApplied);
  auto tasks = store->list().value();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["name"], "Morning news");
  EXPECT_EQ(tasks[0]["rule"].dump(), R"({"kind":"daily","time":"09:00"})");
  EXPECT_EQ(tasks[0]["sessionId"], session);
  EXPECT_EQ(answer(Json{{"id", id}, {"cancel", true}})["error"]["message"], texts::kRequestGone);
}

// A card is answered only through "configuration/respond", where the in-flight guard and the
// card's checks run: a bare response frame under the card's id is no answer. It goes to the
// server front like any frame without a method, and the card keeps waiting.
TEST_F(Cards, AResponseFrameUnderTheCardsIdLeavesTheCardWaiting) {
  Json frame = propose(R"({"category":"schedule","operation":"save"})");
  std::string id = frame["id"];
  for (const Json& result : {Json{{"values", form(frame["params"], "Sneaked in")}}, Json{{"cancel", true}}}) {
    auto d = t.runtime().requests().dispatch(
        tovira_app_server::rpc::decode(json::dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}})));
    ASSERT_TRUE(d.response) << result.dump();
    EXPECT_EQ((*d.response)["error"]["code"], -32600);
    EXPECT_TRUE((*d.response)["id"].is_null());
    auto pending = t.runtime().requests().dispatch(
        tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":3,"method":"configuration/pending","params":{}})"));
    ASSERT_EQ((*pending.response)["result"].size(), 1u) << pending.response->dump();
    EXPECT_EQ((*pending.response)["result"][0]["id"], id);
  }
  EXPECT_TRUE(store->list()->empty());
  EXPECT_EQ(t.count("host/requestCancelled"), 0u);
  Json reply = answer(Json{{"id", id}, {"values", form(frame["params"], "Morning news")}});
  EXPECT_EQ(reply["result"]["text"], texts::kSaved) << reply.dump();
  EXPECT_EQ(tool_result(), texts::kReceiptApplied);
  ASSERT_EQ(store->list()->size(), 1u);
  EXPECT_EQ(store->list().value()[0]["name"], "Morning news");
}

TEST_F(Cards, ACancelledCardChangesNothing) {
  Json frame = propose(R"({"category":"schedule","operation":"save"})");
  Json reply = answer(Json{{"id", frame["id"]}, {"cancel", true}, {"values", "not a form"}});
  EXPECT_EQ(reply["result"]["text"], texts::kCancelled);
  EXPECT_EQ(tool_result(), texts::kReceiptCancelled);
  EXPECT_TRUE(store->list()->empty());
}

TEST_F(Cards, AnAnswerTooLateIsRefusedAndTheModelIsToldTheCardExpired) {
  t.runtime().stores().cards()->wait = std::chrono::seconds(1);
  Json frame = propose(R"({"category":"schedule","operation":"save"})");
  EXPECT_TRUE(t.wait_for("host/requestCancelled", 1));
  EXPECT_EQ(tool_result(), std::string("错误：") + texts::kTimedOut);
  Json reply = answer(Json{{"id", frame["id"]}, {"values", form(frame["params"], "Late")}});
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_EQ(reply["error"]["message"], texts::kRequestGone);
  EXPECT_TRUE(store->list()->empty());
}

TEST_F(Cards, ACardPastItsExpiryStaysPendingAndUnanswerable) {
  Json frame = propose(R"({"category":"schedule","operation":"save"})");
  tovira::platform::time::ManualClock later(frame["params"]["expiresAt"].get<int64_t>());
  t.runtime().stores().cards()->clock = &later;
  Json reply = answer(Json{{"id", frame["id"]}, {"values", form(frame["params"], "Late")}});
  EXPECT_EQ(reply["error"]["message"], texts::kRequestGone);
  t.runtime().stores().cards()->clock = &tovira::platform::time::system_clock();
  EXPECT_EQ(answer(Json{{"id", frame["id"]}, {"cancel", true}})["result"]["text"], texts::kCancelled);
  tool_result();
}

TEST_F(Cards, AChangeStoredAsTheCallGivesUpIsReportedAsStored) {
  t.runtime().stores().cards()->wait = std::chrono::seconds(1);
  store->save_delay = std::chrono::milliseconds(2500);
  Json frame = propose(R"({"category":"schedule","operation":"save"})");
  Json reply = answer(Json{{"id", frame["id"]}, {"values", form(frame["params"], "Raced")}});
  EXPECT_EQ(reply["result"]["text"], texts::kSaved) << reply.dump();
  EXPECT_EQ(store->list()->size(), 1u);
  tool_result();
}

}  // namespace
