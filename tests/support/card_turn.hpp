// A runtime on the scripted model whose turns put configuration cards to the page: the
// desktop initializes with user input, a session starts, a turn's model proposes a change
// with app_configure, and the test answers "configuration/respond" as the page does and
// reads what the model was told.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "tests/support/model_streams.hpp"
#include "tests/support/runtime_harness.hpp"

namespace tovira::testing {

class CardTurn : public ::testing::Test {
 protected:
  using Json = runtime_test::Json;

  runtime_test::Harness t;
  std::string session;

  void TearDown() override { t.runtime().turns().interrupt_all(); }

  // The desktop's initialize, offering user input (the cards); after any with_... of the runtime.
  void initialize() {
    t.runtime().set_desktop(true);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
  }
  // A session on the scripted model that asks before it writes.
  void start_session() {
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "on-write"}};
    auto r = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + runtime_test::json::dump(params) +
                    "}");
    session = r["result"]["sessionId"];
  }
  // A turn asked `prompt` whose model streams `call` (an app_configure tool call) and then
  // answers; the card's frame once it reaches the page.
  Json propose_call(const std::string& call, const std::string& prompt) {
    t.models.push(ScriptedReply::sse(call));
    t.models.push(ScriptedReply::sse(runtime_test::chat_answer("done")));
    auto r = t.turn_start(session, "r1", prompt);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    EXPECT_TRUE(t.wait_for("appConfig/request", 1));
    for (const auto& e : t.events())
      if (e.value("method", "") == "appConfig/request") return e;
    return Json();
  }
  Json answer(const Json& params) {
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(runtime_test::json::dump(
        Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "configuration/respond"}, {"params", params}})));
    return d.response ? *d.response : Json();
  }
  // What the model was told by the tool, once the turn is over.
  std::string tool_result() {
    EXPECT_TRUE(t.wait_for("turn/completed", 1, 60));
    Json body = t.models.calls().back().json();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") return m["content"];
    return "";
  }
};

}  // namespace tovira::testing
