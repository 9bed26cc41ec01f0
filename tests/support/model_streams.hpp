// Chat-completions streams a scripted model server answers with.
#pragma once

#include <string>

#include "platform/json/json.hpp"

namespace tovira::testing {

// One tool call, finished with "tool_calls"; with `usage`, a usage event of 5/3/8 follows.
inline std::string tool_stream(const std::string& id, const std::string& name, const std::string& arguments,
                               bool usage = false) {
  namespace json = tovira::platform::json;
  using Json = json::Json;
  Json call = {
      {"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  Json first = {
      {"id", "c1"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", Json::array({call})}}}}})}};
  std::string out = "data: " + json::dump(first) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  if (usage)
    out += R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})"
           "\n\n";
  return out + "data: [DONE]\n\n";
}
// The same with the call named "call_1".
inline std::string tool_stream(const std::string& name, const std::string& arguments) {
  return tool_stream("call_1", name, arguments);
}

}  // namespace tovira::testing
