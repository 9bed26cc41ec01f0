// The desktop's notification of a finished scheduled run and a new task session's model.
#include <gtest/gtest.h>

#include "desktop/host/schedules.hpp"

namespace tovira_desktop::schedules {
namespace {

TEST(ScheduleNotification, TitleAndEscapedBody) {
  struct Case {
    Json params;
    bool chinese;
    const char* title;
    // The third case shows wrong types being tolerated: a name that is a number gives an empty
    // one, an "ok" that is not the boolean true counts as a failure, and a missing detail gives an
    // empty body.
    const char* body;
  } cases[] = {
      {Json::object({{"name", "日报"}, {"ok", true}, {"detail", "<b>done</b> & \"ok\""}}), true,
       "定时任务「日报」已完成", "&lt;b&gt;done&lt;/b&gt; &amp; &quot;ok&quot;"},
      {Json::object({{"name", "r"}, {"ok", false}, {"detail", "E"}}), false, "Scheduled task failed: r", "E"},
      {Json::object({{"name", 3}, {"ok", "yes"}}), true, "定时任务「」未完成", ""},
  };
  for (const auto& c : cases) {
    auto [title, body] = notification(c.params, c.chinese);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body);
  }
  std::string long_detail;
  for (int i = 0; i < 500; ++i) long_detail += "汉";
  auto [title, body] = notification(Json::object({{"name", "n"}, {"ok", true}, {"detail", long_detail}}), false);
  // 500 characters are cut to 120 whole ones. Each takes 3 bytes in UTF-8, so the body is 360
  // bytes with nothing appended.
  EXPECT_EQ(body.size(), 120u * 3);
}

TEST(ScheduleNotification, RunModelSettings) {
  EXPECT_EQ(run_model(Json::object()).dump(),
            R"({"providerId":0,"model":"","contextWindow":0,"reasoningEffort":"medium"})");
  // A negative provider id is kept, while a negative context window becomes 0. An empty effort
  // stays empty: "medium" only stands in for a missing key.
  Json c = Json::parse(R"({"providerId":-2,"model":"m","contextWindow":-1,"reasoningEffort":""})");
  EXPECT_EQ(run_model(c).dump(), R"({"providerId":-2,"model":"m","contextWindow":0,"reasoningEffort":""})");
  // A fraction, a string and 2^64 - 1, which is more than a signed 64-bit number holds, all give
  // provider 0.
  for (const char* id : {"3.0", "\"3\"", "18446744073709551615"}) {
    Json p = Json::parse(std::string(R"({"providerId":)") + id + "}");
    EXPECT_EQ(run_model(p)["providerId"], 0) << id;
  }
}

}  // namespace
}  // namespace tovira_desktop::schedules
