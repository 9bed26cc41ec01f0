// The workflow tools: waits and checks on a condition, one page key, and short batches of
// element steps. Their records refuse every key they do not name, nested ones included.
#include <algorithm>
#include <array>

#include "agent_server/browser/records.hpp"
#include "agent_server/browser/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::browser::workflow {

namespace text = tovira::platform::text;
using namespace detail;
using tovira::platform::Result;

namespace {

constexpr std::array<std::string_view, 13> kKeys = {"Enter",     "Escape",    "Tab",        "Shift+Tab", "ArrowUp",
                                                    "ArrowDown", "ArrowLeft", "ArrowRight", "PageUp",    "PageDown",
                                                    "Home",      "End",       "Space"};
constexpr std::array<std::string_view, 4> kKinds = {"visible", "enabled", "text_contains", "url_contains"};
constexpr std::array<std::string_view, 3> kStepKinds = {"click", "type", "select"};
constexpr uint64_t kMinTimeout = 100, kMaxTimeout = 8000;
constexpr uint64_t kWaitTimeout = 1000, kExpectTimeout = 3000;
constexpr std::size_t kMaxSelector = 300, kMaxValue = 500;
constexpr std::size_t kMaxStepText = 2048, kMaxStepValue = 256;
constexpr std::size_t kMaxSteps = 8;

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

struct CheckInput {
  std::size_t kind = 0;
  std::optional<std::string> selector, value;
  uint64_t timeout_ms = 0;
};

struct StepInput {
  std::size_t kind = 0;
  uint64_t index = 0;
  std::string text;  // the typed text or the option value
};

struct BatchInput {
  std::vector<StepInput> steps;
  std::optional<CheckInput> expect;
};

Result<CheckInput> read_check(const Json& value) {
  auto f = TRY(record(value, {"kind", "selector", "value", "timeout_ms"}, true));
  auto kind = TRY(required_string(f, "kind"));
  CheckInput input;
  auto found = std::find(kKinds.begin(), kKinds.end(), kind);
  if (found == kKinds.end()) return std::unexpected("unknown kind");
  input.kind = static_cast<std::size_t>(found - kKinds.begin());
  input.selector = TRY(optional_string(f, "selector"));
  input.value = TRY(optional_string(f, "value"));
  input.timeout_ms = TRY(defaulted_u64(f, "timeout_ms", 0));
  return input;
}

// A step is an object tagged by `action`, or an array of the tag followed by the kind's
// values in order.
Result<StepInput> read_step(const Json& value) {
  std::string tag;
  if (value.is_object()) {
    auto kind = value.find("action");
    if (kind == value.end() || !kind->is_string()) return std::unexpected("missing action");
    tag = kind->get<std::string>();
  } else if (value.is_array() && !value.empty() && value[0].is_string()) {
    tag = value[0].get<std::string>();
  } else {
    return std::unexpected("not a step");
  }
  auto found = std::find(kStepKinds.begin(), kStepKinds.end(), tag);
  if (found == kStepKinds.end()) return std::unexpected("unknown action");
  StepInput step;
  step.kind = static_cast<std::size_t>(found - kStepKinds.begin());
  std::string_view own = step.kind == 1 ? "text" : "value";
  std::initializer_list<std::string_view> keys_click = {"action", "index"};
  std::initializer_list<std::string_view> keys_type = {"action", "index", "text"};
  std::initializer_list<std::string_view> keys_select = {"action", "index", "value"};
  auto keys = step.kind == 0 ? keys_click : step.kind == 1 ? keys_type : keys_select;
  auto f = TRY(record(value, keys, true));
  step.index = TRY(required_u64(f, "index"));
  if (step.kind != 0) step.text = TRY(required_string(f, own));
  return step;
}

Result<BatchInput> read_batch(const Json& value) {
  auto f = TRY(record(value, {"steps", "expect"}, true));
  auto steps = f.get("steps");
  if (!steps) return std::unexpected(steps.error().message);
  if (!*steps || !(*steps)->is_array()) return std::unexpected("steps");
  BatchInput input;
  for (const auto& step : **steps) input.steps.push_back(TRY(read_step(step)));
  auto expect = f.get("expect");
  if (!expect) return std::unexpected(expect.error().message);
  if (*expect && !(*expect)->is_null()) input.expect = TRY(read_check(**expect));
  return input;
}

Result<Condition> into_condition(CheckInput input, uint64_t fallback) {
  uint64_t timeout = input.timeout_ms == 0 ? fallback : input.timeout_ms;
  if (timeout < kMinTimeout || timeout > kMaxTimeout) return failure(texts::kBadTimeout);
  auto selector = TRY(bounded(std::move(input.selector), kMaxSelector));
  auto value = TRY(bounded(std::move(input.value), kMaxValue));
  Condition condition;
  condition.timeout = std::chrono::milliseconds(timeout);
  switch (input.kind) {
    case 0:
    case 1:
      if (!selector || value) return failure(texts::kConditionNeeds);
      if (input.kind == 0)
        condition.kind = condition::Visible{std::move(*selector)};
      else
        condition.kind = condition::Enabled{std::move(*selector)};
      return condition;
    case 2:
      if (!value) return failure(texts::kConditionNeeds);
      condition.kind = condition::TextContains{std::move(*value), std::move(selector)};
      return condition;
    default:
      if (!value || selector) return failure(texts::kConditionNeeds);
      condition.kind = condition::UrlContains{std::move(*value)};
      return condition;
  }
}

Result<Step> into_step(StepInput input) {
  Step step;
  switch (input.kind) {
    case 0: step.action = ElementAction{element::Click{}}; break;
    case 1:
      if (text::char_count(input.text) > kMaxStepText) return failure(texts::kBadStepText);
      step.action = ElementAction{element::Type{std::move(input.text), false}};
      break;
    default:
      if (text::trim(input.text).empty() || text::char_count(input.text) > kMaxStepValue)
        return failure(texts::kBadStepText);
      step.action = ElementAction{element::Select{std::move(input.text)}};
      break;
  }
  if (!valid_element(input.index)) return failure(texts::kBadElementNumber);
  step.index = input.index;
  return step;
}

template <typename T>
Result<T> read_whole(std::string_view arguments, Result<T> (*read)(const Json&)) {
  auto value = read_text(arguments);
  if (!value) return failure(texts::kBadWorkflowArguments);
  auto input = read(*value);
  if (!input) return failure(texts::kBadWorkflowArguments);
  return std::move(*input);
}

Result<std::string> read_key(const Json& value) {
  auto f = TRY(record(value, {"key"}, true));
  return required_string(f, "key");
}

}  // namespace

Result<std::optional<std::string>> bounded(std::optional<std::string> input, std::size_t limit) {
  if (!input) return std::nullopt;
  auto trimmed = text::trim(*input);
  if (text::char_count(trimmed) > limit) return failure(texts::kConditionTooLong);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<Result<Action>> parse(std::string_view name, std::string_view arguments) {
  if (name == "browser_key") {
    auto key = read_whole<std::string>(arguments, &read_key);
    if (!key) return std::unexpected(key.error());
    auto wanted = text::trim(*key);
    for (auto canonical : kKeys)
      if (text::ascii_iequal(wanted, canonical)) return Action{action::Key{std::string(canonical)}};
    return failure(texts::kUnsupportedKey);
  }
  if (name == "browser_wait" || name == "browser_verify") {
    auto input = read_whole<CheckInput>(arguments, &read_check);
    if (!input) return std::unexpected(input.error());
    auto condition = into_condition(std::move(*input), kWaitTimeout);
    if (!condition) return std::unexpected(condition.error());
    return Action{action::Check{std::move(*condition)}};
  }
  if (name == "browser_batch") {
    auto input = read_whole<BatchInput>(arguments, &read_batch);
    if (!input) return std::unexpected(input.error());
    if (input->steps.empty() || input->steps.size() > kMaxSteps) return failure(texts::kBadStepCount);
    action::Batch batch;
    for (auto& step : input->steps) {
      auto made = into_step(std::move(step));
      if (!made) return std::unexpected(made.error());
      batch.steps.push_back(std::move(*made));
    }
    if (input->expect) {
      auto condition = into_condition(std::move(*input->expect), kExpectTimeout);
      if (!condition) return std::unexpected(condition.error());
      batch.expect = std::move(*condition);
    }
    return Action{std::move(batch)};
  }
  return std::nullopt;
}

}  // namespace tovira_app_server::browser::workflow
