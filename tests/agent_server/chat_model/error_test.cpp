#include "agent_server/chat_model/error.hpp"

#include <gtest/gtest.h>

#include "agent_server/chat_model/texts.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace texts = cm::texts;
using chat_model_test::J;
using cm::ModelError;
using cm::RetryHint;
using namespace std::chrono_literals;
using Kind = RetryHint::Kind;

// 2023-11-14T22:13:20Z, a Tuesday.
constexpr tovira::platform::time::Millis kNow = 1700000000000;

struct ClassifyCase {
  const char* name;
  std::optional<uint16_t> status;
  const char* body;  // JSON text, or not JSON at all
  std::optional<std::string> retry_after;
  std::string message;
  Kind kind;
  std::chrono::milliseconds delay;
  std::optional<std::string> code;
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, GivesMessageRetryAndCode) {
  const auto& c = GetParam();
  auto parsed = tovira::platform::json::parse(c.body);
  chat_model_test::Json body = parsed ? *parsed : chat_model_test::Json(nullptr);
  tovira::platform::time::ManualClock clock(kNow);
  std::optional<std::string_view> retry_after;
  if (c.retry_after) retry_after = *c.retry_after;
  auto e = ModelError::provider(c.status, body, retry_after, clock);
  EXPECT_EQ(e.message(), c.message);
  EXPECT_EQ(e.retry().kind(), c.kind);
  if (c.kind == Kind::After) {
    EXPECT_EQ(e.retry().delay(), c.delay);
  }
  EXPECT_EQ(e.code() ? std::optional<std::string>(std::string(*e.code())) : std::nullopt, c.code);
  EXPECT_EQ(e.retryable(), c.kind == Kind::After);
}

std::string http(int status) { return texts::fill(texts::kHttpStatus, std::to_string(status)); }

INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    ::testing::Values(
        ClassifyCase{"overflow_400",
                     400,
                     R"({"error":{"message":"This model's MAXIMUM context length is 8192"}})",
                     {},
                     texts::kContextOverflow,
                     Kind::ContextOverflow,
                     0ms,
                     {}},
        ClassifyCase{"overflow_words_need_the_status",
                     500,
                     R"({"error":{"message":"maximum context length"}})",
                     {},
                     http(500),
                     Kind::After,
                     0ms,
                     {}},
        ClassifyCase{"overflow_by_code_in_stream",
                     {},
                     R"({"error":{"code":"context_length_exceeded"}})",
                     {},
                     texts::kContextOverflow,
                     Kind::ContextOverflow,
                     0ms,
                     {}},
        ClassifyCase{"overflow_chinese_words",
                     413,
                     R"({"error":{"message":"输入过长，请缩短"}})",
                     {},
                     texts::kContextOverflow,
                     Kind::ContextOverflow,
                     0ms,
                     {}},
        ClassifyCase{
            "overflow_not_for_429", 429, R"({"error":{"code":"input_too_long"}})", {}, http(429), Kind::After, 0ms, {}},
        ClassifyCase{"overloaded_event",
                     {},
                     R"({"type":"error","error":{"type":"overloaded_error"}})",
                     {},
                     texts::kProviderError,
                     Kind::After,
                     0ms,
                     {}},
        ClassifyCase{"numeric_code_status_text",
                     {},
                     R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})",
                     {},
                     texts::kProviderError,
                     Kind::After,
                     0ms,
                     {}},
        ClassifyCase{"quota_before_status",
                     429,
                     R"({"error":{"message":"You exceeded your current quota"}})",
                     {},
                     texts::kQuota,
                     Kind::Never,
                     0ms,
                     {}},
        ClassifyCase{"quota_by_kind",
                     402,
                     R"({"error":{"type":"insufficient_quota"}})",
                     {},
                     texts::kQuota,
                     Kind::Never,
                     0ms,
                     {}},
        ClassifyCase{"project_spend_limit",
                     429,
                     R"({"error":{"code":"project_spend_limit_exceeded"}})",
                     {},
                     texts::kProjectSpendLimit,
                     Kind::Never,
                     0ms,
                     "project_spend_limit_exceeded"},
        ClassifyCase{"spend_limit_under_type",
                     400,
                     R"({"error":{"type":"PROJECT_SPEND_LIMIT_EXCEEDED"}})",
                     {},
                     texts::kProjectSpendLimit,
                     Kind::Never,
                     0ms,
                     "project_spend_limit_exceeded"},
        ClassifyCase{"key_spend_limit",
                     {},
                     R"({"error":{"code":"api_key_spend_limit_exceeded"}})",
                     {},
                     texts::kKeySpendLimit,
                     Kind::Never,
                     0ms,
                     "api_key_spend_limit_exceeded"},
        ClassifyCase{"organization_spend_limit",
                     403,
                     R"({"error":{"code":"organization_spend_limit_exceeded"}})",
                     {},
                     texts::kOrganizationSpendLimit,
                     Kind::Never,
                     0ms,
                     "organization_spend_limit_exceeded"},
        ClassifyCase{
            "model_not_found", 404, R"({"error":{"code":"model_not_found"}})", {}, http(404), Kind::Never, 0ms, {}},
        ClassifyCase{"permanent_beats_5xx",
                     503,
                     R"({"error":{"type":"authentication_error"}})",
                     {},
                     http(503),
                     Kind::Never,
                     0ms,
                     {}},
        ClassifyCase{"conflict_retried", 409, R"({"weird":true})", {}, http(409), Kind::After, 0ms, {}},
        ClassifyCase{"unauthorized_empty", 401, "", {}, http(401), Kind::Never, 0ms, {}},
        ClassifyCase{"redirect_never", 302, "", {}, http(302), Kind::Never, 0ms, {}},
        ClassifyCase{"status_600_never", 600, "", {}, http(600), Kind::Never, 0ms, {}},
        ClassifyCase{"event_unknown_kind_never",
                     {},
                     R"({"error":{"type":"something_else"}})",
                     {},
                     texts::kProviderError,
                     Kind::Never,
                     0ms,
                     {}},
        ClassifyCase{"failed_responses_stream",
                     {},
                     R"({"type":"response.failed","response":{"error":{"code":"server_error"}}})",
                     {},
                     texts::kProviderError,
                     Kind::After,
                     0ms,
                     {}},
        ClassifyCase{"retry_after_10", 429, "{}", "10", http(429), Kind::After, 10s, {}},
        ClassifyCase{"retry_after_capped", 503, "{}", "600", http(503), Kind::After, 120s, {}},
        ClassifyCase{"retry_after_word", 503, "{}", "soon", http(503), Kind::After, 0ms, {}},
        ClassifyCase{"retry_after_date", 429, "{}", "Tue, 14 Nov 2023 22:13:50 GMT", http(429), Kind::After, 30s, {}},
        ClassifyCase{"retry_after_ignored_when_never", 400, "{}", "10", http(400), Kind::Never, 0ms, {}},
        ClassifyCase{"body_not_an_object", 500, R"(["x"])", {}, http(500), Kind::After, 0ms, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RetryAfterCase {
  const char* name;
  std::string text;
  std::optional<std::chrono::milliseconds> delay;
};

class RetryAfter : public ::testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfter, Parses) { EXPECT_EQ(cm::error::parse_retry_after(GetParam().text, kNow), GetParam().delay); }

INSTANTIATE_TEST_SUITE_P(
    Table, RetryAfter,
    ::testing::Values(RetryAfterCase{"seconds_with_blanks", "  30 ", 30s}, RetryAfterCase{"plus_sign", "+7", 7s},
                      RetryAfterCase{"zero", "0", 0s}, RetryAfterCase{"cap", "121", 120s},
                      RetryAfterCase{"minus_sign", "-5", std::nullopt}, RetryAfterCase{"only_plus", "+", std::nullopt},
                      RetryAfterCase{"only_minus", "-", std::nullopt}, RetryAfterCase{"empty", "", std::nullopt},
                      RetryAfterCase{"word", "later", std::nullopt},
                      RetryAfterCase{"too_long_for_64_bits", "99999999999999999999999", std::nullopt},
                      RetryAfterCase{"date_ahead", "Tue, 14 Nov 2023 22:13:50 GMT", 30s},
                      RetryAfterCase{"date_far_ahead", "Wed, 15 Nov 2023 22:13:20 GMT", 120s},
                      RetryAfterCase{"date_past", "Mon, 13 Nov 2023 22:13:20 GMT", 0s},
                      RetryAfterCase{"wrong_weekday", "Mon, 14 Nov 2023 22:13:50 GMT", std::nullopt},
                      RetryAfterCase{"other_zone", "Tue, 14 Nov 2023 22:13:50 UTC", std::nullopt},
                      RetryAfterCase{"rfc850_form", "Tuesday, 14-Nov-23 22:13:50 GMT", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelErrorConstructors, KeepTheCallersTextAndDisposition) {
  auto from = ModelError::from("x");
  EXPECT_EQ(from.message(), "x");
  EXPECT_EQ(from.retry().kind(), Kind::Never);
  auto transient = ModelError::transient("y");
  EXPECT_EQ(transient.retry(), RetryHint::after(0ms));
  using F = cm::error::TransportFailure;
  for (auto f : {F::Connect, F::Timeout, F::Send, F::Body})
    EXPECT_TRUE(ModelError::transport(f, texts::kConnectFailed).retryable());
  for (auto f : {F::Build, F::Redirect, F::Status, F::Decode, F::Upgrade, F::Other})
    EXPECT_FALSE(ModelError::transport(f, texts::kConnectFailed).retryable());
  EXPECT_EQ(ModelError::transport(F::Connect, texts::kConnectFailed).message(), texts::kConnectFailed);
}

}  // namespace
