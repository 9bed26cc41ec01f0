#include "agent_server/chat_model/usage.hpp"

#include <limits>

#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model::usage {

namespace json = tovira::platform::json;

namespace {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

std::optional<int64_t> member_count(const Json& object, std::string_view key) {
  const Json* v = json::get(object, key);
  return v ? count(*v) : std::nullopt;
}

}  // namespace

Json Tokens::to_json() const {
  Json out = Json::object();
  out["inputTokens"] = input_tokens;
  out["outputTokens"] = output_tokens;
  out["totalTokens"] = total_tokens;
  return out;
}

std::optional<int64_t> count(const Json& value) {
  auto v = json::as_i64(value);
  if (!v || *v < 0 || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return v;
}

Counts counts(const Json& usage, std::string_view input, std::string_view output, std::string_view total) {
  return Counts{member_count(usage, input), member_count(usage, output), member_count(usage, total)};
}

void TokenUsage::merge(const Counts& c) {
  if (c.input) input_ = c.input;
  if (c.output) output_ = c.output;
  if (c.total) total_ = c.total;
}

void TokenUsage::observe(WireProtocol protocol, const Json& event) {
  if (!event.is_object()) return;
  switch (protocol) {
    case WireProtocol::ChatCompletions:
      if (const Json* u = json::get(event, "usage"))
        merge(counts(*u, "prompt_tokens", "completion_tokens", "total_tokens"));
      return;
    case WireProtocol::Responses:
      if (const Json* r = json::get(event, "response"))
        if (const Json* u = json::get(*r, "usage")) merge(counts(*u, "input_tokens", "output_tokens", "total_tokens"));
      return;
    case WireProtocol::AnthropicMessages: {
      auto type = json::get_str(event, "type");
      if (!type) return;
      const Json* u = nullptr;
      if (*type == "message_start") {
        if (const Json* m = json::get(event, "message")) u = json::get(*m, "usage");
      } else if (*type == "message_delta") {
        u = json::get(event, "usage");
      }
      if (!u) return;
      Counts c;
      if (auto in = member_count(*u, "input_tokens")) {
        int64_t sum = *in;
        sum = saturating_add(sum, member_count(*u, "cache_read_input_tokens").value_or(0));
        sum = saturating_add(sum, member_count(*u, "cache_creation_input_tokens").value_or(0));
        c.input = sum;
      }
      c.output = member_count(*u, "output_tokens");
      merge(c);
      return;
    }
    case WireProtocol::Gemini: {
      const Json* u = json::get(event, "usageMetadata");
      if (!u) return;
      Counts c;
      c.input = member_count(*u, "promptTokenCount");
      auto candidates = member_count(*u, "candidatesTokenCount");
      auto thoughts = member_count(*u, "thoughtsTokenCount");
      if (candidates || thoughts) c.output = saturating_add(candidates.value_or(0), thoughts.value_or(0));
      c.total = member_count(*u, "totalTokenCount");
      merge(c);
      return;
    }
  }
}

std::optional<Tokens> TokenUsage::settle() const {
  if (!reported()) return std::nullopt;
  Tokens t;
  t.input_tokens = input_.value_or(0);
  t.output_tokens = output_.value_or(0);
  t.total_tokens = total_ ? *total_ : saturating_add(t.input_tokens, t.output_tokens);
  return t;
}

std::optional<int64_t> TokenUsage::complete() const {
  int64_t sum = saturating_add(input_.value_or(0), output_.value_or(0));
  if (total_) return std::max(*total_, sum);
  if (input_ && output_) return sum;
  return std::nullopt;
}

}  // namespace tovira_app_server::chat_model::usage
