// read_attachment for a turn that works for a paired phone: the attachments live on the
// phone, so the call goes to the page as an "attachment/request" and the page's answer
// (the phone's text or its error) becomes the tool's result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_server/host_request/requests.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::attachments::mobile {

using Json = tovira::platform::json::Json;

enum class Mode { Index, Read };

struct Query {
  std::optional<std::string> attachment_id;
  std::optional<std::string> member;
  Mode mode = Mode::Index;
  std::optional<uint64_t> section;
  uint64_t offset = 0;
  std::optional<uint64_t> limit;

  // An object of these keys, or an array of the six values in this order.
  static std::optional<Query> parse(std::string_view arguments);
  bool valid() const;
  Json to_json() const;
};

// The page's answer: the phone's text, or its error message.
struct Answer {
  bool ok = false;
  std::string text;
};

struct Interrupted {};
// The read's error text, given to the model as the call's failure.
using Failure = tovira::platform::Error;
using Outcome = std::variant<std::string, Failure, Interrupted>;

inline constexpr std::chrono::seconds kDeadline{120};

class Mobile {
 public:
  Mobile() = default;
  tovira::platform::async::Task<Outcome> read(std::string arguments, std::string session_id, std::string turn_id,
                                              tovira::platform::async::CancellationToken cancel,
                                              host_request::Events events,
                                              std::chrono::seconds deadline = kDeadline) const;
  // Takes an answer frame whose id begins "attachment_"; true when a waiting read took it.
  bool respond(std::string_view id, const Json& frame) const;
  const host_request::Requests<Answer>& requests() const { return requests_; }

 private:
  host_request::Requests<Answer> requests_;
};

}  // namespace tovira_app_server::attachments::mobile
