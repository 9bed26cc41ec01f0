/*
 * Sorts failed model requests into retry after a delay, never retry, or compact the context, and
 * picks the sentence shown for each. For a provider's answer, three lower-cased members of its
 * error object are tried against fixed tables in a set order, and the first match decides. Only an
 * answer that ends up retryable has its Retry-After text read, as a count of seconds or as a GMT
 * date measured against the clock passed in. Nothing here is kept between calls.
 */
#include "agent_server/chat_model/error.hpp"

#include <array>
#include <charconv>

#include "agent_server/chat_model/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::chat_model::error {

namespace json = tovira::platform::json;
using namespace std::chrono_literals;

namespace {

// Caps both forms of Retry-After. The seconds form also tests against a literal 120, so the two
// must change together.
constexpr auto kMaxDelay = std::chrono::milliseconds(120s);

using tovira::platform::text::ascii_lower;

// An absent member becomes an empty string, which matches no table below.
std::string lower_member(const Json& object, std::string_view key) {
  auto text = json::get_str(object, key);
  return text ? ascii_lower(*text) : std::string();
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  for (auto s : set)
    if (value == s) return true;
  return false;
}

// Matches anywhere in the text, so an empty entry in a table would match every message.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& set) {
  for (auto s : set)
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

constexpr std::array<std::string_view, 3> kOverflowCodes = {"input_too_long", "context_length_exceeded",
                                                            "context_window_exceeded"};
// Looked for in the message only. Entries must be lower case, because the message is lowered
// before the search.
constexpr std::array<std::string_view, 8> kOverflowWords = {"maximum context length",
                                                            "exceeds the context window",
                                                            "exceeds the maximum input token",
                                                            "prompt is too long",
                                                            "input token count exceeds",
                                                            "上下文长度",
                                                            "上下文过长",
                                                            "输入过长"};
// Tested before the status, so a 429 carrying "insufficient_quota" is not retried.
constexpr std::array<std::string_view, 6> kQuotaCodes = {"arrearage",
                                                         "insufficient_quota",
                                                         "billing_hard_limit",
                                                         "insufficient_balance",
                                                         "credit_balance_exhausted",
                                                         "billing_hard_limit_reached"};
constexpr std::array<std::string_view, 5> kQuotaWords = {"exceeded your current quota", "insufficient balance",
                                                         "余额不足", "欠费", "额度已用完"};
// These outrank the status too: a 503 with code "model_not_found" is final.
constexpr std::array<std::string_view, 16> kPermanentCodes = {"not_found",
                                                              "content_filter",
                                                              "model_not_found",
                                                              "invalid_request",
                                                              "unauthenticated",
                                                              "invalid_argument",
                                                              "permission_error",
                                                              "safety_violation",
                                                              "permission_denied",
                                                              "invalid_workspace",
                                                              "workspace_not_found",
                                                              "authentication_error",
                                                              "invalid_request_error",
                                                              "inference_hook_denied",
                                                              "workspace_access_denied",
                                                              "content_policy_violation"};
// Consulted only when there is no HTTP status, as for an error event inside a stream.
constexpr std::array<std::string_view, 8> kRetryableKinds = {
    "internal",         "unavailable",      "server_error",       "internal_error",
    "overloaded_error", "rate_limit_error", "resource_exhausted", "rate_limit_exceeded"};

// ModelError keeps `code` as a bare pointer, so it must point to text that lives as long as the
// program, as these literals do.
struct SpendLimit {
  const char* code;
  const char* message;
};
constexpr std::array<SpendLimit, 3> kSpendLimits = {{
    {"api_key_spend_limit_exceeded", texts::kKeySpendLimit},
    {"project_spend_limit_exceeded", texts::kProjectSpendLimit},
    {"organization_spend_limit_exceeded", texts::kOrganizationSpendLimit},
}};

// "Sun", "Sunday" (any letter case) -> 0..6
std::optional<int> weekday_of(std::string_view name) {
  // The index is the result, so the order must stay Sunday first to agree with the weekday
  // arithmetic in parse_gmt_date.
  static constexpr std::array<std::string_view, 7> kFull = {"sunday",   "monday", "tuesday", "wednesday",
                                                            "thursday", "friday", "saturday"};
  std::string lower = ascii_lower(name);
  for (int i = 0; i < 7; ++i)
    if (lower == kFull[i] || lower == kFull[i].substr(0, 3)) return i;
  return std::nullopt;
}

// Accepts the full name or exactly its first three letters and counts from 1: "Sep" gives 9, while
// "Sept" gives nothing.
std::optional<unsigned> month_of(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kFull = {"january",   "february", "march",    "april",
                                                             "may",       "june",     "july",     "august",
                                                             "september", "october",  "november", "december"};
  std::string lower = ascii_lower(name);
  for (unsigned i = 0; i < 12; ++i)
    if (lower == kFull[i] || lower == kFull[i].substr(0, 3)) return i + 1;
  return std::nullopt;
}

// Takes digits only, no sign or space. There is no overflow check: callers pass at most four
// characters.
std::optional<int64_t> digits(std::string_view s, std::size_t min_len, std::size_t max_len) {
  if (s.size() < min_len || s.size() > max_len) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "%a, %d %b %Y %H:%M:%S +0000" -> Unix milliseconds. The weekday must agree with the date.
std::optional<tovira::platform::time::Millis> parse_gmt_date(std::string_view text) {
  auto comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  auto weekday = weekday_of(text.substr(0, comma));
  if (!weekday) return std::nullopt;
  std::string_view rest = text.substr(comma + 2);
  std::array<std::string_view, 5> fields;
  // The first four fields must each be followed by a space and the last must contain none. A
  // doubled space leaves an empty field or an extra one, and either makes the date fail.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto space = rest.find(' ');
    if (i + 1 < fields.size()) {
      if (space == std::string_view::npos) return std::nullopt;
      fields[i] = rest.substr(0, space);
      rest = rest.substr(space + 1);
    } else {
      if (space != std::string_view::npos) return std::nullopt;
      fields[i] = rest;
    }
  }
  if (fields[4] != "+0000") return std::nullopt;
  auto day = digits(fields[0], 1, 2);
  auto month = month_of(fields[1]);
  auto year = digits(fields[2], 4, 4);
  std::string_view hms = fields[3];
  if (!day || !month || !year || hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return std::nullopt;
  auto hour = digits(hms.substr(0, 2), 2, 2);
  auto minute = digits(hms.substr(3, 2), 2, 2);
  auto second = digits(hms.substr(6, 2), 2, 2);
  // Second 60 is let through for a leap second; the sum below carries it into the next minute.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  tovira::platform::time::CivilDate date{static_cast<int32_t>(*year), *month, static_cast<uint32_t>(*day)};
  if (!tovira::platform::time::valid_date(date)) return std::nullopt;
  // Day 0 gives (0 + 7 + 4) % 7 = 4, Thursday in weekday_of's numbering. Adding 7 keeps days
  // before 1970 from going negative: day -1 gives 3, Wednesday.
  int64_t days = tovira::platform::time::days_from_civil(date);
  // 1970-01-01 was a Thursday.
  if (((days % 7 + 7 + 4) % 7) != *weekday) return std::nullopt;
  // Day 1 at 00:01:05 gives 1441 minutes * 60000 + 5000 = 86465000.
  return ((days * 24 + *hour) * 60 + *minute) * 60000 + *second * 1000;
}

}  // namespace

ModelError ModelError::from(std::string_view message) {
  return ModelError(std::string(message), RetryHint::never(), nullptr);
}

ModelError ModelError::transient(std::string_view message) {
  return ModelError(std::string(message), RetryHint::after(0ms), nullptr);
}

ModelError ModelError::transport(TransportFailure failure, std::string_view message) {
  // Every other failure is final, including the cancelled and oversized transfers that
  // exchange.cpp reports as Other.
  bool retry = failure == TransportFailure::Connect || failure == TransportFailure::Timeout ||
               failure == TransportFailure::Send || failure == TransportFailure::Body;
  return ModelError(std::string(message), retry ? RetryHint::after(0ms) : RetryHint::never(), nullptr);
}

// The order of the tests is the rule: overflow, spend limit, quota, permanent names, then status.
// The provider's own message is only searched, never passed on to the user.
ModelError ModelError::provider(std::optional<uint16_t> status, const Json& body,
                                std::optional<std::string_view> retry_after,
                                const tovira::platform::time::Clock& clock) {
  // The error object may sit at the top, under "response", or be the body itself.
  const Json* object = json::get(body, "error");
  if (!object)
    if (const Json* response = json::get(body, "response")) object = json::get(*response, "error");
  if (!object) object = &body;

  std::string code = lower_member(*object, "code");
  // "status" here is the error object's text member, not the HTTP status: without a "type",
  // "UNAVAILABLE" is matched as "unavailable".
  std::string kind = json::get_str(*object, "type") ? lower_member(*object, "type") : lower_member(*object, "status");
  std::string detail = lower_member(*object, "message");

  // Other statuses skip this test, so a 429 whose message mentions tokens is still treated as a
  // rate limit.
  if (!status || *status == 400 || *status == 413 || *status == 422) {
    if (one_of(code, kOverflowCodes) || one_of(kind, kOverflowCodes) || contains_any(detail, kOverflowWords))
      return ModelError(texts::kContextOverflow, RetryHint::context_overflow(), nullptr);
  }
  // Goes before the quota test, whose word search could otherwise claim the same answer and lose
  // the code.
  for (const auto& row : kSpendLimits)
    if (code == row.code || kind == row.code) return ModelError(row.message, RetryHint::never(), row.code);
  if (one_of(code, kQuotaCodes) || one_of(kind, kQuotaCodes) || contains_any(detail, kQuotaWords))
    return ModelError(texts::kQuota, RetryHint::never(), nullptr);

  std::string generic =
      status ? texts::fill(texts::kHttpStatus, std::to_string(*status)) : std::string(texts::kProviderError);
  if (one_of(code, kPermanentCodes) || one_of(kind, kPermanentCodes))
    return ModelError(std::move(generic), RetryHint::never(), nullptr);

  // With a status, the status alone decides: a 400 of type "overloaded_error" is not retried.
  // Without one, an unknown name means no retry.
  bool retry;
  if (status)
    retry = *status == 408 || *status == 409 || *status == 429 || (*status >= 500 && *status <= 599);
  else
    retry = one_of(code, kRetryableKinds) || one_of(kind, kRetryableKinds);
  if (!retry) return ModelError(std::move(generic), RetryHint::never(), nullptr);

  // A missing or unreadable header leaves zero, meaning retry at once.
  std::chrono::milliseconds delay = 0ms;
  if (retry_after)
    if (auto d = parse_retry_after(*retry_after, clock.now_ms())) delay = *d;
  return ModelError(std::move(generic), RetryHint::after(delay), nullptr);
}

// Nothing means the text was unreadable; zero means a date that has already come.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view text, tovira::platform::time::Millis now) {
  text = tovira::platform::text::trim(text);
  if (text.empty() || text == "+" || text == "-") return std::nullopt;

  // One plus sign is dropped. "-5" is not all digits, so it falls through to the date form and
  // fails there.
  std::string_view number = text;
  if (number.front() == '+') number.remove_prefix(1);
  bool all_digits = !number.empty();
  for (char c : number) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) {
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    // A number too large for 64 bits counts as unreadable.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    // Compared before the conversion, so a huge count cannot overflow when turned into
    // milliseconds.
    if (seconds >= 120) return kMaxDelay;
    return std::chrono::milliseconds(std::chrono::seconds(seconds));
  }

  // The suffix is swapped for the offset parse_gmt_date demands: "Sun, 06 Nov 1994 08:49:37 GMT"
  // ends in "+0000". The dashed form "06-Nov-94" has too few fields and is refused.
  constexpr std::string_view kGmt = " GMT";
  if (text.size() < kGmt.size() || text.substr(text.size() - kGmt.size()) != kGmt) return std::nullopt;
  std::string with_offset(text.substr(0, text.size() - kGmt.size()));
  with_offset += " +0000";
  auto at = parse_gmt_date(with_offset);
  if (!at) return std::nullopt;
  // A date 45 seconds ahead gives 45000 ms, one an hour ahead gives the cap.
  int64_t delta = *at - now;
  if (delta <= 0) return 0ms;
  return std::min(std::chrono::milliseconds(delta), kMaxDelay);
}

}  // namespace tovira_app_server::chat_model::error
