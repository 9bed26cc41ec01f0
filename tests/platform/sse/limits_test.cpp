// Line and event caps: exceeding one is an error value, memory stays bounded, and the
// parser refuses further input until reset.
#include <gtest/gtest.h>

#include "tests/platform/sse/recorder.hpp"

namespace tovira::testing::sse {
namespace {

using platform::sse::ErrorKind;
using platform::sse::Limits;
using platform::sse::Parser;

struct CapCase {
  const char* name;
  std::string input;
  std::optional<ErrorKind> error;
};

// Small caps (line 16, event 24) so every split can be tried.
const Limits kSmall{16, 24};

class Caps : public ::testing::TestWithParam<CapCase> {};

TEST_P(Caps, SameOutcomeForEveryChunking) {
  const auto& c = GetParam();
  auto whole = run({c.input}, kSmall);
  EXPECT_EQ(whole.error, c.error);
  EXPECT_EQ(run_bytes(c.input, kSmall), whole);
  std::string_view s = c.input;
  for (std::size_t i = 0; i <= s.size(); ++i) ASSERT_EQ(run({s.substr(0, i), s.substr(i)}, kSmall), whole) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Caps,
    ::testing::Values(
        CapCase{"line_at_cap", "data: 0123456789\n\n", std::nullopt},  // 16 bytes
        CapCase{"line_over_cap", "data: 0123456789A\n\n", ErrorKind::line_too_long},
        CapCase{"unended_line_over_cap", "data: 0123456789AB", ErrorKind::line_too_long},
        CapCase{"comment_over_cap", ": 0123456789ABCDEF\n", ErrorKind::line_too_long},
        CapCase{"crlf_not_counted", "data: 0123456789\r\n\r\n", std::nullopt},
        // 8 + 1 + 8 + 1 + 6 = 24 bytes of data.
        CapCase{"event_at_cap", "data: 01234567\ndata: 01234567\ndata: 012345\n\n", std::nullopt},
        CapCase{"event_over_cap", "data: 01234567\ndata: 01234567\ndata: 0123456\n\n", ErrorKind::event_too_large},
        CapCase{"type_counts", "event: ab\ndata: 01234567\ndata: 01234567\ndata: 01234\n\n",
                ErrorKind::event_too_large},
        CapCase{"type_alone_fits", "event: ab\ndata: 01234567\ndata: 01234567\ndata: 012\n\n", std::nullopt},
        CapCase{"many_events_each_under_cap",
                "data: 0123456789\n\ndata: 0123456789\n\ndata: 0123456789\n\ndata: 0123456789\n\n", std::nullopt},
        CapCase{"many_empty_data_lines",
                "data\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\n"
                "data\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\n"
                "data\ndata\n\n",
                ErrorKind::event_too_large}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CapsDefault, FourMebibyteLineIsTheLimit) {
  const std::size_t cap = platform::sse::kDefaultMaxLineBytes;
  EXPECT_EQ(cap, 4u * 1024 * 1024);
  std::string at = "data:" + std::string(cap - 5, 'x') + "\n\n";
  auto ok = run({at});
  ASSERT_FALSE(ok.error);
  ASSERT_EQ(ok.events.size(), 1u);
  EXPECT_EQ(ok.events[0].data.size(), cap - 5);

  std::string over = "data:" + std::string(cap - 4, 'x') + "\n\n";
  Parser p;
  std::size_t most = 0;
  std::optional<platform::sse::Error> err;
  for (char c : over) {
    auto r = p.feed(std::string_view(&c, 1), [](const platform::sse::Event&) {});
    most = std::max(most, p.buffered_bytes());
    if (!r) {
      err = r.error();
      break;
    }
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ErrorKind::line_too_long);
  EXPECT_EQ(err->message, "event stream line longer than 4194304 bytes");
  EXPECT_LE(most, cap);
  EXPECT_EQ(p.buffered_bytes(), 0u);
}

TEST(CapsDefault, FourMebibyteEventFromManyLines) {
  // 1 KiB data lines: the event passes the cap long before any line does.
  std::string line = "data: " + std::string(1023, 'y') + "\n";
  Parser p;
  std::optional<platform::sse::Error> err;
  std::size_t fed = 0;
  while (!err && fed < 8u * 1024 * 1024) {
    auto r = p.feed(line, [](const platform::sse::Event&) { ADD_FAILURE() << "no event expected"; });
    fed += line.size();
    if (!r) err = r.error();
    ASSERT_LE(p.buffered_bytes(), platform::sse::kDefaultMaxEventBytes);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ErrorKind::event_too_large);
  EXPECT_EQ(err->message, "event stream event larger than 4194304 bytes");
}

TEST(CapsDefault, CommentsAndUnknownFieldsHoldNoMemory) {
  Parser p;
  std::string junk;
  for (int i = 0; i < 1000; ++i)
    junk += ": keep-alive " + std::to_string(i) + "\nx-unknown: " + std::to_string(i) + "\n";
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(p.feed(junk, [](const platform::sse::Event&) {}));
    ASSERT_EQ(p.buffered_bytes(), 0u);
  }
  EXPECT_EQ(p.comments(), 100000u);
}

TEST(CapsSticky, ErrorRepeatsUntilReset) {
  Parser p(kSmall);
  auto sink = [](const platform::sse::Event&) {};
  ASSERT_FALSE(p.feed("data: 0123456789ABCDEF\n", sink));
  EXPECT_TRUE(p.failed());
  auto again = p.feed("data: ok\n\n", sink);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::line_too_long);
  auto end = p.finish(sink);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ErrorKind::line_too_long);
  p.reset();
  int events = 0;
  ASSERT_TRUE(p.feed("data: ok\n\n", [&](const platform::sse::Event& e) {
    ++events;
    EXPECT_EQ(e.data, "ok");
  }));
  EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace tovira::testing::sse
