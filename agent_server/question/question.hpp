// The ask_user tool: its definition, the question the model asks (Question, OptionItem),
// the page's answer (Answer), and the tool step that puts the question to the page
// through the question registry and words the outcome for the model.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_server/approval/policy.hpp"
#include "agent_server/common/shown.hpp"
#include "agent_server/host_request/requests.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::question {

using Json = tovira::platform::json::Json;

struct OptionItem {
  std::string label;
  std::string description;
  Json to_json() const;
};

struct Question {
  std::string question;
  std::vector<OptionItem> options;
  bool multi_select = false;

  static tovira::platform::Result<Question> parse(std::string_view arguments);
  // The answer as the model reads it, with its key for the page.
  common::Shown describe(const struct Answer& answer) const;
};

struct Answer {
  std::vector<std::string> selected;
  std::string text;
  bool skip = false;
  // The object or the positional array form; none when unreadable.
  static std::optional<Answer> read(const Json& value);
};

// The text unchanged when it has at most n characters, else its first n and "…".
std::string shorten(std::string_view text, std::size_t n);

Json definition();

inline constexpr std::chrono::seconds kDeadline{1800};

using Registry = host_request::Requests<Answer>;

// What the tool call ends with.
struct Success {
  std::string text;
  common::Shown shown;  // the same text with its key
};
// The tool's error text, given to the model as the call's failure.
using Failure = tovira::platform::Error;
struct Interrupted {};
using Outcome = std::variant<Success, Failure, Interrupted>;

// The tool step. `registry` is absent when the host did not enable questions; `policy`
// is the effective approval policy.
tovira::platform::async::Task<Outcome> ask_user(const Registry* registry, approval::Policy policy, bool stopped,
                                                std::string session_id, std::string turn_id, std::string_view arguments,
                                                tovira::platform::async::CancellationToken cancel,
                                                host_request::Events events, std::chrono::seconds deadline = kDeadline);

}  // namespace tovira_app_server::question
