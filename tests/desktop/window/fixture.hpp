// What the window tests share: a temporary home, a desktop for it, a scripted model.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/json/json.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"

namespace desktop_window_test {

using tovira::testing::OrderedJson;
using tovira::testing::ScriptedReply;
using tovira::testing::WebDriverPage;

// Builds the body of a streamed chat reply as four server-sent events: the text, a finish with
// reason "stop", the token usage and the closing [DONE]. Each event ends in a blank line, so a
// caller can cut the stream after the text by looking for the first one.
inline std::string chat_answer(const std::string& text) {
  namespace json = tovira::platform::json;
  std::string out;
  // Dumping through JSON escapes quotes and line breaks in the text, so none of them can end the
  // event early.
  OrderedJson chunk = {{"id", "c1"}, {"choices", OrderedJson::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  out += "data: " + chunk.dump() + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n";
  out += R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})"
         "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

struct Fixture {
  tovira::testing::TempHome home;
  tovira::testing::ScriptedModelServer models;
  // Declared last because it is built from the home's path; it is also destroyed first, while the
  // home still exists.
  tovira::testing::Desktop desktop{home.path()};
};

inline bool wait_for_method(WebDriverPage& page, const std::string& method, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto& e : page.collected("tovira://agent-event"))
      if (e.value("method", "") == method) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace desktop_window_test
