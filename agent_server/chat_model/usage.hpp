// Token usage of one model request: what the provider reported, collected from the stream
// events of any wire protocol, and the settled record that leaves the model client.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent_server/chat_model/protocol.hpp"

namespace tovira_app_server::chat_model::usage {

using Json = nlohmann::ordered_json;

// {"inputTokens", "outputTokens", "totalTokens"}
struct Tokens {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  Json to_json() const;
  bool operator==(const Tokens&) const = default;
};

// A JSON integer from 0 to 2147483647; anything else is no count.
std::optional<int64_t> count(const Json& value);

struct Counts {
  std::optional<int64_t> input, output, total;
};
// The counts of one usage object under the given member names.
Counts counts(const Json& usage, std::string_view input, std::string_view output, std::string_view total);

// The per-request collector: each count is replaced by its latest report.
class TokenUsage {
 public:
  // Folds the usage members of one parsed stream event in; never fails.
  void observe(WireProtocol protocol, const Json& event);
  // Counts already read from an event (each replaces the stored one when present).
  void report(const Counts& counts) { merge(counts); }

  std::optional<int64_t> input() const { return input_; }
  std::optional<int64_t> output() const { return output_; }
  std::optional<int64_t> total() const { return total_; }
  bool reported() const { return input_ || output_ || total_; }

  // Nothing when nothing was reported; missing counts are 0 and a missing total is
  // input + output (saturating).
  std::optional<Tokens> settle() const;
  // One figure for goal accounting: max(total, input + output) when total is reported,
  // input + output when both are, else nothing (the usage is incomplete).
  std::optional<int64_t> complete() const;

 private:
  void merge(const Counts& c);
  std::optional<int64_t> input_, output_, total_;
};

}  // namespace tovira_app_server::chat_model::usage

namespace tovira_app_server::chat_model {
using usage::Tokens;
using usage::TokenUsage;
}  // namespace tovira_app_server::chat_model
