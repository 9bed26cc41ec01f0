// Browser tool calls into actions. Each argument record is read from the whole text, then
// checked against fixed limits; the JSON reader's own messages never reach the model, each
// failure becomes the tool's fixed sentence.
#include "agent_server/browser/records.hpp"
#include "agent_server/browser/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::browser {

namespace text = tovira::platform::text;
namespace url = tovira::platform::url;
using namespace detail;
using tovira::platform::Result;

namespace {

// Counted in UTF-8 bytes, not characters: 5461 three-byte characters make 16383 bytes and fit, one
// more makes 16386 and is refused.
constexpr std::size_t kMaxTypedBytes = 16384;
constexpr std::size_t kMaxOptionBytes = 2048;
// Applies in both directions. The catalog repeats this number as the bounds of dy, so the two must
// change together.
constexpr int32_t kMaxScroll = 4000;

// The result carries no value type, so the same helper serves functions returning Result<Action>
// and Result<uint64_t>.
std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

// Reads the argument text into a record with these keys; unknown keys are ignored.
template <typename F>
auto read_record(std::string_view arguments, std::initializer_list<std::string_view> keys, F read)
    -> decltype(read(std::declval<const Fields&>())) {
  // A failure in either step leaves through TRY with the reader's own message, which callers
  // replace by a fixed sentence. The parsed value lives only until this function returns, so read
  // has to hand back owned data such as copied strings and numbers, never a pointer into the
  // record.
  auto value = TRY(read_text(arguments));
  auto fields = TRY(record(value, keys, false));
  return read(fields);
}

// Trimming comes before parsing, so blanks around the address do no harm. A missing url key gives
// kNeedAddress, while text that is present but unusable gives one of the other two sentences.
Result<Action> navigate(std::string_view arguments) {
  auto address = read_record(arguments, {"url"}, [](const Fields& f) { return required_string(f, "url"); });
  if (!address) return failure(texts::kNeedAddress);
  auto parsed = url::parse(text::trim(*address));
  if (!parsed) {
    // A well-formed absolute URL of another scheme is a URL all the same, refused by the
    // web-address rule rather than called malformed.
    if (parsed.error().message == url::kErrUnsupportedScheme) return failure(texts::kNotWebAddress);
    return failure(texts::kBadAddress);
  }
  if (!web_address(*parsed)) return failure(texts::kNotWebAddress);
  return Action{action::Navigate{std::move(*parsed)}};
}

// Malformed JSON, a missing tabId and a number out of range all end in the same sentence. Whether
// such a tab exists is not checked here; that is left to the host.
Result<Action> use_tab(std::string_view arguments) {
  auto tab = read_record(arguments, {"tabId"}, [](const Fields& f) { return required_u64(f, "tabId"); });
  // The number must fit 32 bits and be above 0 taken as a signed number.
  if (!tab || *tab == 0 || *tab > 2147483647ULL) return failure(texts::kBadTab);
  return Action{action::UseTab{*tab}};
}

// Both fields are optional here so that scroll can tell "absent" from any number, including a dy
// of 0.
struct ScrollParams {
  std::optional<int64_t> dy;
  std::optional<uint64_t> index;
};

// Exactly one of the two keys selects the action: {"dy":300} becomes a page Scroll, {"index":7}
// becomes an Element action with ScrollTo. A null counts as absent, so {"dy":300,"index":null}
// still scrolls by 300.
Result<Action> scroll(std::string_view arguments) {
  auto params = read_record(arguments, {"dy", "index"}, [](const Fields& f) -> Result<ScrollParams> {
    auto dy = TRY(optional_i32(f, "dy"));
    auto index = TRY(optional_u64(f, "index"));
    return ScrollParams{dy, index};
  });
  if (!params) return failure(texts::kBadElementArguments);
  if (params->dy && !params->index) {
    // A dy of 5000 is a valid 32-bit number and is refused here, whereas 3000000000 already failed
    // while the record was read and got kBadElementArguments. After this check the narrowing cast
    // below cannot lose anything.
    if (*params->dy < -kMaxScroll || *params->dy > kMaxScroll) return failure(texts::kBadScroll);
    return Action{action::Scroll{static_cast<int32_t>(*params->dy)}};
  }
  if (params->index && !params->dy) {
    if (!valid_element(*params->index)) return failure(texts::kBadElementNumber);
    return Action{action::Element{*params->index, ElementAction{element::ScrollTo{}}}};
  }
  // Reached when both keys are given or neither is.
  return failure(texts::kBadScroll);
}

// Shared by click and download, which need nothing but the number. An empty record {} yields
// kBadElementArguments, {"index":0} yields kBadElementNumber.
Result<uint64_t> indexed(std::string_view arguments) {
  auto index = read_record(arguments, {"index"}, [](const Fields& f) { return required_u64(f, "index"); });
  if (!index) return failure(texts::kBadElementArguments);
  if (!valid_element(*index)) return failure(texts::kBadElementNumber);
  return *index;
}

struct TypeParams {
  uint64_t index = 0;
  std::string text;
  bool submit = false;
};

// An empty text is accepted, since it clears the control. A missing submit means false, but an
// explicit null is not a boolean and fails the whole record.
Result<Action> type(std::string_view arguments) {
  auto params = read_record(arguments, {"index", "text", "submit"}, [](const Fields& f) -> Result<TypeParams> {
    auto index = TRY(required_u64(f, "index"));
    auto typed = TRY(required_string(f, "text"));
    auto submit = TRY(defaulted_bool(f, "submit", false));
    return TypeParams{index, std::move(typed), submit};
  });
  if (!params) return failure(texts::kBadElementArguments);
  if (params->text.size() > kMaxTypedBytes) return failure(texts::kTextTooLong);
  if (!valid_element(params->index)) return failure(texts::kBadElementNumber);
  return Action{action::Element{params->index, ElementAction{element::Type{std::move(params->text), params->submit}}}};
}

struct SelectParams {
  uint64_t index = 0;
  std::string value;
};

// The value is trimmed only to find out whether it is blank. The action keeps it untrimmed, so an
// option such as " Red " can still be matched exactly.
Result<Action> select(std::string_view arguments) {
  auto params = read_record(arguments, {"index", "value"}, [](const Fields& f) -> Result<SelectParams> {
    auto index = TRY(required_u64(f, "index"));
    auto value = TRY(required_string(f, "value"));
    return SelectParams{index, std::move(value)};
  });
  if (!params) return failure(texts::kBadElementArguments);
  if (text::trim(params->value).empty() || params->value.size() > kMaxOptionBytes) return failure(texts::kBadOption);
  if (!valid_element(params->index)) return failure(texts::kBadElementNumber);
  return Action{action::Element{params->index, ElementAction{element::Select{std::move(params->value)}}}};
}

}  // namespace

// This list is kept by hand beside the branches of the two parse functions and the catalog, so a
// new tool has to be entered in each of them.
bool is_browser_tool(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "browser_snapshot",   "browser_extract",  "browser_tabs",   "browser_use_tab",
      "browser_screenshot", "browser_navigate", "browser_back",   "browser_scroll",
      "browser_click",      "browser_type",     "browser_select", "browser_download",
      "browser_wait",       "browser_verify",   "browser_key",    "browser_batch"};
  for (auto known : kNames)
    if (name == known) return true;
  return false;
}

// An empty optional and a failed Result mean different things: the first says the name belongs to
// no browser tool, the second that the tool is known but its arguments are bad.
std::optional<Result<Action>> parse(std::string_view name, std::string_view arguments) {
  // The tools without parameters never look at the argument text, so even malformed JSON does not
  // make them fail.
  if (name == "browser_snapshot") return Action{action::Snapshot{}};
  if (name == "browser_extract") return Action{action::Extract{}};
  if (name == "browser_tabs") return Action{action::Tabs{}};
  if (name == "browser_back") return Action{action::Back{}};
  if (name == "browser_screenshot") return Action{action::Screenshot{}};
  if (name == "browser_use_tab") return use_tab(arguments);
  if (name == "browser_navigate") return navigate(arguments);
  if (name == "browser_scroll") return scroll(arguments);
  if (name == "browser_click") {
    auto index = indexed(arguments);
    // The error is wrapped anew because indexed returns a number and this function an Action; the
    // sentence passes through unchanged.
    if (!index) return std::unexpected(index.error());
    return Action{action::Element{*index, ElementAction{element::Click{}}}};
  }
  if (name == "browser_type") return type(arguments);
  if (name == "browser_select") return select(arguments);
  if (name == "browser_download") {
    auto index = indexed(arguments);
    if (!index) return std::unexpected(index.error());
    return Action{action::Download{*index}};
  }
  // Every name not matched above goes to the workflow parser, whose empty optional then becomes
  // the answer for unknown names.
  return workflow::parse(name, arguments);
}

}  // namespace tovira_app_server::browser
