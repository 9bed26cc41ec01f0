// A session on an inline model that points at a scripted model server on loopback, a
// prepared turn admitted through turn::admit_input, and a runner that drives
// turn::run on a real async runtime while it records every notification.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/admission.hpp"
#include "agent_server/turn/run.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/server_harness.hpp"

namespace loop_test {

namespace json = tovira::platform::json;
namespace async = tovira::platform::async;
namespace turn = tovira_app_server::turn;
using json::Json;
using tovira::testing::ScriptedReply;

inline Json J(const std::string& s) { return json::parse(s).value(); }

// One chat-completions stream event.
inline std::string chunk(const Json& delta, const Json& finish = nullptr) {
  Json event = Json::object();
  event["id"] = "c1";
  event["object"] = "chat.completion.chunk";
  event["choices"] = Json::array({Json::object({{"index", 0}, {"delta", delta}, {"finish_reason", finish}})});
  return "data: " + json::dump(event) + "\n\n";
}
inline std::string usage_chunk(int input, int output, int total) {
  Json event = Json::object();
  event["id"] = "c1";
  event["object"] = "chat.completion.chunk";
  event["choices"] = Json::array();
  event["usage"] = Json::object({{"prompt_tokens", input}, {"completion_tokens", output}, {"total_tokens", total}});
  return "data: " + json::dump(event) + "\n\n";
}
// A streamed text answer in pieces, ended with `finish` and usage 21/9/30.
inline std::string text_stream(const std::vector<std::string>& pieces, const std::string& finish = "stop") {
  std::string out = chunk(Json::object({{"role", "assistant"}, {"content", ""}}));
  for (const auto& p : pieces) out += chunk(Json::object({{"content", p}}));
  out += chunk(Json::object(), finish);
  out += usage_chunk(21, 9, 30);
  return out + "data: [DONE]\n\n";
}
// One tool call, finished with "tool_calls".
inline std::string tool_stream(const std::string& id, const std::string& name, const std::string& arguments) {
  Json call = Json::object({{"index", 0},
                            {"id", id},
                            {"type", "function"},
                            {"function", Json::object({{"name", name}, {"arguments", arguments}})}});
  std::string out = chunk(Json::object({{"role", "assistant"}, {"tool_calls", Json::array({call})}}));
  out += chunk(Json::object(), "tool_calls");
  out += usage_chunk(5, 3, 8);
  return out + "data: [DONE]\n\n";
}

struct Outcome {
  Json closing;
  std::vector<Json> events;
  // "method" or "method:kind" for item events, in order.
  std::vector<std::string> shape() const {
    std::vector<std::string> out;
    for (const Json& e : events) {
      std::string m = e["method"].get<std::string>();
      if (const Json* item = json::get(e["params"], "item")) m += ":" + (*item)["kind"].get<std::string>();
      out.push_back(m);
    }
    return out;
  }
  std::vector<Json> items(const std::string& method, const std::string& kind) const {
    std::vector<Json> out;
    for (const Json& e : events)
      if (e["method"] == method)
        if (const Json* item = json::get(e["params"], "item"); item && (*item)["kind"] == kind) out.push_back(*item);
    return out;
  }
  std::string text() const {
    std::string out;
    for (const Json& e : events)
      if (e["method"] == "item/delta") out += e["params"]["delta"].get<std::string>();
    return out;
  }
};

class LoopFixture {
 public:
  LoopFixture() : rt_(2, 2) { setenv("TZ", "UTC", 1); }
  ~LoopFixture() { rt_.shutdown(); }

  // A session on the scripted server; `model_extra` joins the inline model reference.
  std::string start(const std::string& model_extra = "", const std::string& extra = "") {
    std::string params = R"({"model":{"model":"m","baseUrl":")" + models.base_url() +
                         R"(/v1","apiProtocol":"chat-completions")" + model_extra + "}" + extra + "}";
    auto v = J(h.send(R"({"id":1,"method":"session/start","params":)" + params + "}"));
    return v["result"]["sessionId"].get<std::string>();
  }

  turn::Turn admit(const std::string& sid, const std::string& text, const std::string& request_id = "r1") {
    Json params = Json::object({{"sessionId", sid}, {"requestId", request_id}, {"text", text}});
    auto admitted =
        turn::admit_input(h.agent_home(), h.runtime().database(), h.runtime().turn_services(), params, false);
    if (!admitted) ADD_FAILURE() << admitted.error().message();
    return std::move(std::get<turn::Prepared>(*admitted).turn);
  }

  // The session's tool set is still small; a test that needs the model to call a tool
  // offers one by name.
  static turn::Turn offering(turn::Turn t, const std::string& name) {
    Json definition =
        Json::object({{"name", name},
                      {"description", "A tool for tests."},
                      {"parameters", Json::object({{"type", "object"}, {"properties", Json::object()}})}});
    t.model->edits().extend_tools({definition});
    return t;
  }

  // Runs the turn to its end. `watch` sees every notification as it is emitted, with the
  // turn's stop token, so a test can interrupt at a chosen point.
  Outcome run(turn::Turn t, std::function<void(const Json&, async::CancellationToken&)> watch = {},
              std::function<void(turn::RunContext&)> tweak = {}) {
    auto outcome = std::make_shared<Outcome>();
    auto mutex = std::make_shared<std::mutex>();
    async::CancellationToken stop;
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    turn::EventSink sink = [outcome, mutex, watch, stop, stopped](const Json& frame) mutable {
      {
        std::lock_guard lock(*mutex);
        outcome->events.push_back(frame);
      }
      if (watch) {
        watch(frame, stop);
        if (stop.is_cancelled()) stopped->store(true);
      }
    };
    turn::RunContext ctx{h.runtime().run_services(), sink, [](std::string_view) { return true; }, stop, stopped};
    ctx.executor = &rt_;
    if (tweak) tweak(ctx);
    outcome->closing = rt_.block_on(turn::run(std::move(t), std::move(ctx)));
    return std::move(*outcome);
  }

  std::string sql(const std::string& statements) const { return h.sql(statements); }
  async::Runtime& executor() { return rt_; }

  tovira::testing::ServerHarness h;
  tovira::testing::ScriptedModelServer models;

 private:
  async::Runtime rt_;
};

}  // namespace loop_test
