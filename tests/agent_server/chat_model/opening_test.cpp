#include "agent_server/chat_model/opening.hpp"

#include <gtest/gtest.h>

#include "agent_server/chat_model/texts.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace texts = cm::texts;

TEST(RejectsStreamOptions, NeedsTheMemberAndARefusal) {
  struct Case {
    std::string body;
    bool rejects;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"error":{"message":"Unrecognized request argument supplied: STREAM_OPTIONS"}})", true},
           {R"({"detail":[{"type":"extra_forbidden","loc":["body","include_usage"]}]})", true},
           {"stream_options: not supported here", true},
           {R"({"error":{"message":"stream_options is required"}})", false},
           {R"({"error":{"message":"unknown parameter: temperature"}})", false},
           {"", false},
           {std::string("stream_opti\xFFons unknown"), false},
           {std::string("\xFFstream_options unknown"), true},
       })
    EXPECT_EQ(cm::rejects_stream_options(c.body), c.rejects) << c.body;
}

TEST(UsableRetryAfter, VisibleAsciiOnly) {
  EXPECT_EQ(cm::usable_retry_after(std::string_view("10")), std::optional<std::string_view>("10"));
  EXPECT_EQ(cm::usable_retry_after(std::string_view(" 1\t")), std::optional<std::string_view>(" 1\t"));
  EXPECT_FALSE(cm::usable_retry_after(std::string_view("1\xC3\xA9")));
  EXPECT_FALSE(cm::usable_retry_after(std::string_view("1\n")));
  EXPECT_FALSE(cm::usable_retry_after(std::nullopt));
}

TEST(GcloudToken, OutputRules) {
  EXPECT_EQ(cm::gcloud_token(0, "ya29.token-value\n").value(), "ya29.token-value");
  EXPECT_EQ(cm::gcloud_token(0, std::string(8192, 'a')).value().size(), 8192u);
  for (std::string bad : {std::string("WARNING: x\nya29.token"), std::string("two words"), std::string("\n"),
                          std::string(8193, 'a'), std::string("tok\xC3\xA9n"), std::string("\xFF")})
    EXPECT_EQ(cm::gcloud_token(0, bad).error(), texts::kGcloudUnusable) << bad;
  EXPECT_EQ(cm::gcloud_token(1, "ya29.token").error(), texts::kGcloudUnusable);
}

TEST(HeaderValue, NoLineBreaks) {
  EXPECT_TRUE(cm::header_value_ok("Bearer sk-abc"));
  EXPECT_FALSE(cm::header_value_ok("sk-abc\nX-Evil: 1"));
  EXPECT_FALSE(cm::header_value_ok("sk\r"));
  EXPECT_FALSE(cm::header_value_ok(std::string_view("a\0b", 3)));
}

}  // namespace
