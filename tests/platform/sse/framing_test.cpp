// Framing rules, each fixture checked against its expected events under every way of
// cutting it into two or three chunks.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/platform/sse/recorder.hpp"

namespace tovira::testing::sse {
namespace {

using namespace std::string_literals;

struct Fixture {
  const char* name;
  std::string input;
  std::vector<Ev> events;
  bool flushed = false;
  bool dropped = false;
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = {
      {"single", "data: a\n\n", {{"message", "a", ""}}},
      {"two_data_lines_joined", "data: a\ndata: b\n\n", {{"message", "a\nb", ""}}},
      {"crlf", "data: a\r\ndata: b\r\n\r\n", {{"message", "a\nb", ""}}},
      {"cr_only", "data: a\rdata: b\r\r", {{"message", "a\nb", ""}}},
      {"mixed_line_ends", "data: a\r\n\rdata: b\n\r\n", {{"message", "a", ""}, {"message", "b", ""}}},
      {"cr_cr_is_two_line_ends", "data: a\r\rdata: b\r\n\r\n", {{"message", "a", ""}, {"message", "b", ""}}},
      {"event_and_id", "event: add\ndata: 1\nid: 7\n\ndata: 2\n\n", {{"add", "1", "7"}, {"message", "2", "7"}}},
      {"comments", ":hello\ndata: x\n: another\n\n", {{"message", "x", ""}}},
      {"only_comments", ": ping\n\n:\n\n", {}},
      {"space_stripped_once", "data:no-space\ndata:  two\n\n", {{"message", "no-space\n two", ""}}},
      {"field_without_colon", "data\n\n", {{"message", "", ""}}},
      {"empty_data_value", "data:\ndata:\n\n", {{"message", "\n", ""}}},
      {"type_reset_by_empty_event", "event: only\n\ndata: y\n\n", {{"message", "y", ""}}},
      {"empty_event_name", "event:\ndata: x\n\n", {{"message", "x", ""}}},
      {"colons_in_value", "data: a:b: c\n\n", {{"message", "a:b: c", ""}}},
      {"bom_skipped",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {{"message", "bom", ""}}},
      {"second_bom_is_content",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: x\n\n",
       {}},
      {"partial_bom_is_content",
       "\xEF\xBB"
       "data: x\n\n",
       {}},
      {"bom_inside_data_kept", "data: \xEF\xBB\xBFx\n\n", {{"message", "\xEF\xBB\xBFx", ""}}},
      {"id_with_nul_ignored",
       "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s,
       {{"message", "a", "1"}, {"message", "b", "1"}}},
      {"id_cleared", "id: 1\ndata: a\n\nid\ndata: b\n\n", {{"message", "a", "1"}, {"message", "b", ""}}},
      {"unknown_fields_ignored", "foo: bar\nDATA: no\n data: no\ndata: x\n\n", {{"message", "x", ""}}},
      {"blank_lines_between", "\n\ndata: one\n\n\n\ndata: two\n\n", {{"message", "one", ""}, {"message", "two", ""}}},
      {"utf8_value", "data: h\xC3\xA9llo \xE2\x80\x94\n\n", {{"message", "h\xC3\xA9llo \xE2\x80\x94", ""}}},
      // End of stream: complete lines are flushed, a cut line drops its event.
      {"flush_after_lf", "data: x\n", {{"message", "x", ""}}, true, false},
      {"flush_after_cr", "event: e\ndata: x\r", {{"e", "x", ""}}, true, false},
      {"flush_after_crlf", "data: x\r\n", {{"message", "x", ""}}, true, false},
      {"cut_line_dropped", "data: a\n\ndata: b\ndata: c", {{"message", "a", ""}}, false, true},
      {"cut_field_name_dropped", "data: a\n\nda", {{"message", "a", ""}}, false, true},
      {"cut_comment_dropped", "data: a\n\n: keep", {{"message", "a", ""}}, false, true},
      {"nothing_pending", "data: a\n\n", {{"message", "a", ""}}, false, false},
      {"empty_stream", "", {}, false, false},
      {"only_bom", "\xEF\xBB\xBF", {}, false, false},
      {"cut_bom", "\xEF\xBB", {}, false, true},
  };
  return all;
}

class Framing : public ::testing::TestWithParam<Fixture> {};

TEST_P(Framing, WholeInput) {
  const auto& f = GetParam();
  Outcome want{f.events, f.flushed, f.dropped};
  auto got = run_whole(f.input);
  got.retry.reset();
  EXPECT_EQ(got, want);
  auto oracle = reference(f.input);
  oracle.retry.reset();
  EXPECT_EQ(oracle, want) << "the reference disagrees with the table";
}

TEST_P(Framing, EveryTwoAndThreeChunkSplit) {
  const auto& f = GetParam();
  std::string_view s = f.input;
  const auto want = run_whole(s);
  for (std::size_t i = 0; i <= s.size(); ++i) {
    ASSERT_EQ(run({s.substr(0, i), s.substr(i)}), want) << "split at " << i;
    for (std::size_t j = i; j <= s.size(); ++j) {
      ASSERT_EQ(run({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), want) << "splits at " << i << ", " << j;
    }
  }
}

TEST_P(Framing, OneByteAtATimeWithEmptyChunksBetween) {
  const auto& f = GetParam();
  std::vector<std::string_view> pieces{""};
  for (std::size_t i = 0; i < f.input.size(); ++i) {
    pieces.push_back(std::string_view(f.input).substr(i, 1));
    pieces.push_back("");
  }
  EXPECT_EQ(run(pieces), run_whole(f.input));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Framing, ::testing::ValuesIn(fixtures()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FramingFields, RetryTakesOnlyDigits) {
  struct Case {
    std::string input;
    std::optional<std::uint64_t> retry;
  } cases[] = {
      {"retry: 1500\n\n", 1500},
      {"retry:0\n\n", 0},
      {"retry: 1500\nretry: x1\n\n", 1500},  // an invalid value keeps the last valid one
      {"retry: 15a\n\n", std::nullopt},
      {"retry: -1\n\n", std::nullopt},
      {"retry:\n\n", std::nullopt},
      {"retry:  10\n\n", std::nullopt},  // only one space is stripped
      {"retry: 99999999999999999999999\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_whole(c.input).retry, c.retry) << c.input;
    EXPECT_EQ(run_bytes(c.input).retry, c.retry) << c.input;
  }
}

TEST(FramingFields, ViewsAreStableDuringTheCallbackAndParserKeepsState) {
  platform::sse::Parser p;
  int seen = 0;
  ASSERT_TRUE(p.feed(": ka\nid: 5\nevent: e\ndata: a\n\n: ka\n", [&](const platform::sse::Event& e) {
    ++seen;
    EXPECT_EQ(e.type, "e");
    EXPECT_EQ(e.data, "a");
    EXPECT_EQ(e.id, "5");
  }));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(p.comments(), 2u);
  EXPECT_EQ(p.last_event_id(), "5");
  // After finish the parser starts a new stream: a BOM is skipped again, the ID is kept.
  ASSERT_TRUE(p.finish([](const platform::sse::Event&) {}));
  ASSERT_TRUE(
      p.feed("\xEF\xBB\xBF"
             "data: b\n\n",
             [&](const platform::sse::Event& e) {
               ++seen;
               EXPECT_EQ(e.data, "b");
               EXPECT_EQ(e.id, "5");
             }));
  EXPECT_EQ(seen, 2);
  p.reset();
  EXPECT_EQ(p.last_event_id(), "");
  EXPECT_EQ(p.comments(), 0u);
}

// The streams of the four model protocols, as their servers send them.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TOVIRA_SOURCE_DIR) + "/tests/platform/sse/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ProtocolStream {
  const char* file;
  std::size_t events;
  const char* first_type;
  const char* last_type;
};

class ProtocolStreams : public ::testing::TestWithParam<ProtocolStream> {};

TEST_P(ProtocolStreams, AnyChunkingGivesTheSameEvents) {
  const auto& c = GetParam();
  std::string body = read_fixture(c.file);
  ASSERT_FALSE(body.empty());
  auto whole = run_whole(body);
  ASSERT_FALSE(whole.error);
  EXPECT_EQ(whole, reference(body));
  ASSERT_EQ(whole.events.size(), c.events);
  EXPECT_EQ(whole.events.front().type, c.first_type);
  EXPECT_EQ(whole.events.back().type, c.last_type);
  EXPECT_FALSE(whole.flushed);
  EXPECT_FALSE(whole.dropped);
  for (const auto& e : whole.events) {
    if (e.data == "[DONE]") continue;
    EXPECT_TRUE(nlohmann::json::accept(e.data)) << e.data;
  }
  EXPECT_EQ(run_bytes(body), whole);
  std::string_view s = body;
  for (std::size_t i = 0; i <= s.size(); ++i) ASSERT_EQ(run({s.substr(0, i), s.substr(i)}), whole) << i;
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(0, 40)(rng);
      pieces.push_back(s.substr(i, n));
      i += n;
    }
    ASSERT_EQ(run(pieces), whole) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ProtocolStreams,
    ::testing::Values(ProtocolStream{"openai_chat.sse", 13, "message", "message"},
                      ProtocolStream{"openai_responses.sse", 10, "response.created", "response.completed"},
                      ProtocolStream{"anthropic_messages.sse", 13, "message_start", "message_stop"},
                      ProtocolStream{"gemini.sse", 4, "message", "message"}),
    [](const auto& info) {
      std::string n = info.param.file;
      return n.substr(0, n.find('.'));
    });

// A long stream with every kind of line end, fed one byte at a time.
TEST(FramingLarge, OneByteChunksOfALongMixedStream) {
  std::string body = "\xEF\xBB\xBF";
  const char* ends[] = {"\n", "\r", "\r\n"};
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    const char* e = ends[rng() % 3];
    if (i % 7 == 0) body += std::string(": keep-alive") + e;
    if (i % 5 == 0) body += "event: delta" + std::string(e);
    if (i % 11 == 0) body += "id: " + std::to_string(i) + e;
    body += "data: {\"n\":" + std::to_string(i) + ",\"text\":\"" + std::string(rng() % 30, 'x') + "\"}" + e;
    if (i % 3 == 0) body += "data:" + std::string(e);
    body += e;
  }
  auto whole = run_whole(body);
  ASSERT_EQ(whole.events.size(), 20000u);
  EXPECT_EQ(whole, reference(body));
  EXPECT_EQ(run_bytes(body), whole);
}

// Random streams built from the pieces framing cares about, against the reference.
TEST(FramingRandom, MatchesTheReferenceUnderRandomChunking) {
  const std::vector<std::string> atoms = {
      "data", "event", "id",   "retry", "data:", "event:",       "id:",  ":",   " ",  "x",   "yz",      "1",
      "\r",   "\n",    "\r\n", "\r\n",  "\n",    "\xEF\xBB\xBF", "\xEF", "\0"s, "da", "ta:", "retry: 5"};
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    if (rng() % 4 == 0) s += "\xEF\xBB\xBF";
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) s += atoms[rng() % atoms.size()];
    std::string_view sv = s;
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < sv.size();) {
      std::size_t len = rng() % 6;
      pieces.push_back(sv.substr(i, len));
      i += len;
    }
    auto want = reference(s);
    ASSERT_EQ(run(pieces), want) << ::testing::PrintToString(s);
    ASSERT_EQ(run_whole(s), want) << ::testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace tovira::testing::sse
