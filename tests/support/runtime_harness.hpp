// A runtime on an asynchronous executor, turns answered by a scripted model server, and
// every notification the page would get collected in order.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent_server/runtime/pending_turn.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/server_harness.hpp"

namespace runtime_test {

namespace json = tovira::platform::json;
using json::Json;

inline std::string chat_answer(const std::string& text, int prompt = 10, int completion = 2) {
  std::string out;
  std::string half = text.substr(0, text.size() / 2);
  std::string rest = text.substr(text.size() / 2);
  for (const auto& piece : {half, rest}) {
    Json chunk = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"content", piece}}}}})}};
    out += "data: " + json::dump(chunk) + "\n\n";
  }
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n";
  out += "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
         ",\"completion_tokens\":" + std::to_string(completion) +
         ",\"total_tokens\":" + std::to_string(prompt + completion) + "}}\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

class Harness {
 public:
  Harness() : executor_(2, 4) {
    auto copy = h.runtime();
    // The server file stays in the agent home, where the tests put their rows.
    runtime_ = std::move(copy).builder().with_executor(executor_).with_mcp_config(h.agent_home() / "mcp-servers.json");
  }
  ~Harness() { executor_.shutdown(); }

  std::string start_session() { return start_session(models.base_url()); }
  // A session on the chat-completions service at `base_url` (its "/v1" below).
  std::string start_session(const std::string& base_url) {
    std::string params =
        R"({"model":{"model":"m","baseUrl":")" + base_url + R"(/v1","apiProtocol":"chat-completions"}})";
    auto v = json::parse(
        runtime_.requests()
            .dispatch(tovira_app_server::rpc::decode(R"({"id":1,"method":"session/start","params":)" + params + "}"))
            .response->dump());
    return (*v)["result"]["sessionId"].get<std::string>();
  }

  // Dispatches like the desktop bridge: queue notice first, then the turn task.
  Json send(const std::string& frame) {
    auto d = runtime_.requests().dispatch(tovira_app_server::rpc::decode(frame));
    if (d.queue) runtime_.turns().notify_queue(*d.queue, sink());
    Json response = d.response ? *d.response : Json();
    bool ok = d.response && d.response->contains("result");
    if (d.pending && ok) executor_.spawn(tovira_app_server::runtime::run_pending_turn(std::move(*d.pending), sink()));
    return response;
  }

  Json turn_start(const std::string& session, const std::string& request, const std::string& text,
                  const std::string& mode = "") {
    std::string params = R"({"sessionId":")" + session + R"(","requestId":")" + request + R"(","text":")" + text + "\"";
    if (!mode.empty()) params += R"(,"mode":")" + mode + "\"";
    return send(R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":)" + params + "}}");
  }

  tovira_app_server::runtime::EventSink sink() {
    return [this](const Json& n) {
      std::lock_guard lock(mutex_);
      events_.push_back(n);
      ++counts_[n.value("method", "")];
      cv_.notify_all();
    };
  }

  // Waits until `count` notifications of `method` have arrived.
  bool wait_for(const std::string& method, std::size_t count, int seconds = 20) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return count_locked(method) >= count; });
  }
  std::size_t count(const std::string& method) {
    std::lock_guard lock(mutex_);
    return count_locked(method);
  }
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The latest event of `method`: a queue notice may follow a turn's completion.
  Json last(const std::string& method) {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->value("method", "") == method) return *it;
    return Json();
  }
  std::vector<std::string> methods(const std::string& session = "") {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      const Json* p = json::get(e, "params");
      if (!session.empty() && p && json::get_str(*p, "sessionId") != std::string_view(session)) continue;
      out.push_back(e.value("method", ""));
    }
    return out;
  }
  bool idle(const std::string& session) { return !runtime_.turns().session_live(session); }

  tovira::testing::ScriptedModelServer models;
  tovira::testing::ServerHarness h;
  tovira::platform::async::Runtime executor_;
  tovira_app_server::runtime::Runtime& runtime() { return runtime_; }

 private:
  // Counted as they arrive: a waiter woken by every notification of a long run would
  // otherwise read all of them again each time, holding the lock the turns' notices need.
  std::size_t count_locked(const std::string& method) {
    auto it = counts_.find(method);
    return it == counts_.end() ? 0 : it->second;
  }
  tovira_app_server::runtime::Runtime runtime_ = tovira_app_server::runtime::Runtime::create("", std::nullopt);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  std::map<std::string, std::size_t, std::less<>> counts_;
};

}  // namespace runtime_test
