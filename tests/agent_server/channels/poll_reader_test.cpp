// The bounded reader of poll answers, on its own: the same answer however it is cut into
// chunks; an element too large to hold read through with its marks; the bounds of what is
// held and read; and the texts that are no answer at all.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_server/channels/poll/reader.hpp"

namespace {

namespace poll = tovira_app_server::channels::poll;

poll::Shape telegram_shape() { return poll::Shape{"result", {"ok"}, {"update_id"}}; }

// The answer of `text` fed in pieces of `piece` bytes (all of it at once for 0).
poll::Answer read(const std::string& text, poll::Limits limits = {}, std::size_t piece = 0,
                  poll::Shape shape = telegram_shape()) {
  poll::Reader reader(std::move(shape), limits);
  std::size_t step = piece == 0 ? text.size() + 1 : piece;
  for (std::size_t at = 0; at < text.size(); at += step)
    if (!reader.feed(std::string_view(text).substr(at, step))) break;
  return reader.finish();
}

std::vector<std::string> texts(const poll::Answer& a) {
  std::vector<std::string> out;
  for (const auto& item : a.items) out.push_back(item.value.too_large ? "(too large)" : item.value.text);
  return out;
}

TEST(PollReader, ReadsTheSameAnswerHoweverItIsCut) {
  const std::string answer =
      " {\"ok\" : true, \"other\":{\"result\":[1]}, \"result\":[ "
      "{\"update_id\":7,\"message\":{\"text\":\"a\\\"b\\u00e9\"}},"
      " 3.5e-2, [], \"x\", null, {\"update_id\":-8} ], \"tail\":[true,false]}\n";
  auto whole = read(answer);
  ASSERT_EQ(whole.ending, poll::Ending::Whole);
  EXPECT_EQ(whole.list, poll::Answer::List::Array);
  ASSERT_NE(whole.kept_value("ok"), nullptr);
  EXPECT_EQ(whole.kept_value("ok")->text, "true");
  const std::vector<std::string> items = {
      R"({"update_id":7,"message":{"text":"a\"b\u00e9"}})", "3.5e-2", "[]", R"("x")", "null", R"({"update_id":-8})"};
  EXPECT_EQ(texts(whole), items);
  EXPECT_EQ(whole.items[0].mark("update_id"), "7");
  EXPECT_EQ(whole.items[5].mark("update_id"), "-8");
  EXPECT_FALSE(whole.items[1].mark("update_id"));
  std::mt19937 random(62);
  for (std::size_t piece : {1, 2, 3, 7, 16}) {
    auto again = read(answer, {}, piece);
    EXPECT_EQ(again.ending, poll::Ending::Whole) << piece;
    EXPECT_EQ(texts(again), items) << piece;
    EXPECT_EQ(again.items[0].mark("update_id"), "7") << piece;
  }
  for (int round = 0; round < 50; ++round) {
    poll::Reader reader(telegram_shape(), {});
    for (std::size_t at = 0; at < answer.size();) {
      std::size_t n = 1 + random() % 9;
      ASSERT_TRUE(reader.feed(std::string_view(answer).substr(at, n)));
      at += n;
    }
    auto again = reader.finish();
    EXPECT_EQ(texts(again), items);
  }
}

// An element over the bound of one element is read through and not held; its members are
// picked out wherever they stand, after the payload too.
TEST(PollReader, AnElementTooLargeIsReadThroughWithItsMarks) {
  poll::Limits limits{100, 1000, 10000};
  const std::string payload(500, 'p');
  const std::string answer = R"({"ok":true,"result":[{"update_id":1},{"message":{"text":")" + payload +
                             R"("},"update_id":2},{"update_id":3}]})";
  for (std::size_t piece : {0, 1, 33}) {
    auto a = read(answer, limits, piece);
    ASSERT_EQ(a.ending, poll::Ending::Whole) << piece;
    ASSERT_EQ(a.items.size(), 3u);
    EXPECT_EQ(texts(a), (std::vector<std::string>{R"({"update_id":1})", "(too large)", R"({"update_id":3})"}));
    EXPECT_TRUE(a.items[1].whole);
    EXPECT_EQ(a.items[1].mark("update_id"), "2");
  }
  // A mark given twice tells nothing; one inside a nested value is not the element's.
  auto twice =
      read(R"({"ok":true,"result":[{"update_id":4,"m":{"update_id":5},"update_id":6},{"m":{"update_id":9}}]})");
  ASSERT_EQ(twice.ending, poll::Ending::Whole);
  EXPECT_FALSE(twice.items[0].mark("update_id"));
  EXPECT_FALSE(twice.items[1].mark("update_id"));
  // A key written with escapes is the name it stands for.
  auto escaped = read(R"({"ok":true,"res\u0075lt":[{"update\u005fid":11}]})");
  ASSERT_EQ(escaped.ending, poll::Ending::Whole);
  ASSERT_EQ(escaped.items.size(), 1u);
  EXPECT_EQ(escaped.items[0].mark("update_id"), "11");
}

TEST(PollReader, BoundsOfWhatIsHeldAndRead) {
  const std::string item = R"({"update_id":1,"text":")" + std::string(60, 'x') + R"("})";
  std::string answer = R"({"ok":true,"result":[)";
  for (int i = 0; i < 10; ++i) answer += (i ? "," : "") + item;
  answer += "]}";
  // Everything held together is bounded: ten elements do not fit where five do.
  auto held = read(answer, poll::Limits{1000, 5 * item.size() + 5 * sizeof(poll::Item) + 10, 100000});
  EXPECT_EQ(held.ending, poll::Ending::TooLarge);
  EXPECT_LE(held.items.size(), 6u);
  // Every byte read counts: the answer's bound ends the read, held or not.
  auto read_all = read(answer, poll::Limits{10, 100000, answer.size() - 1});
  EXPECT_EQ(read_all.ending, poll::Ending::TooLarge);
  auto exact = read(answer, poll::Limits{1000, 100000, answer.size()});
  EXPECT_EQ(exact.ending, poll::Ending::Whole);
  // An element of exactly the bound is held; one byte more is not.
  auto at_bound = read(answer, poll::Limits{item.size(), 100000, 100000});
  EXPECT_FALSE(at_bound.items[0].value.too_large);
  auto past = read(answer, poll::Limits{item.size() - 1, 100000, 100000});
  EXPECT_TRUE(past.items[0].value.too_large);
  EXPECT_EQ(past.items[0].mark("update_id"), "1");
  // One element at its bound is held beside the others, whatever they hold.
  const std::string big = R"({"update_id":2,"text":")" + std::string(1000, 'b') + R"("})";
  auto beside = read(R"({"ok":true,"result":[)" + item + "," + big + "," + item + "]}",
                     poll::Limits{big.size(), 2 * big.size(), 100000}, 64);
  ASSERT_EQ(beside.ending, poll::Ending::Whole);
  ASSERT_EQ(beside.items.size(), 3u);
  EXPECT_EQ(beside.items[1].value.text, big);
  // Empty elements count too: a list of millions of them is not held for free.
  std::string empties = R"({"result":[)";
  for (int i = 0; i < 100000; ++i) empties += i ? ",{}" : "{}";
  empties += "]}";
  EXPECT_EQ(read(empties, poll::Limits{10, 100000, 10'000'000}).ending, poll::Ending::TooLarge);
  // A kept value over the bound of one value is present and not held.
  auto kept = read(R"({"ok":")" + std::string(200, 'k') + R"(","result":[]})", poll::Limits{100, 1000, 10000});
  ASSERT_EQ(kept.ending, poll::Ending::Whole);
  ASSERT_NE(kept.kept_value("ok"), nullptr);
  EXPECT_TRUE(kept.kept_value("ok")->too_large);
}

// Where a read stopped early, the element it was in tells its id when the bytes read show
// it whole (a cut may fall inside the number), and nothing otherwise.
TEST(PollReader, TheFirstElementOfAnAnswerCutShort) {
  struct Case {
    std::string prefix;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"result":[{"update_id":7,"message":{"text":"aaaa)", "7"},
      {R"({"result":[{"update_id":-3,"message")", "-3"},
      {R"({"ok":true,"result":[{"update_id":18)", std::nullopt},
      {R"({"ok":true,"result":[{"update_id":18,)", "18"},
      {R"({"ok":true,"result":[{"update_id":18})", "18"},
      {R"({"ok":true,"result":[{"message":{"update_id":5},"update_id":9)", std::nullopt},
      {R"({"ok":true,"result":[{"message":{"update_id":5},"update_id":9})", "9"},
      {R"({"ok":true,"result":[{"message":{}},{"update_id":4)", std::nullopt},
      {R"({"ok":true,"result":[{"update_id":"7","message")", "\"7\""},
      {R"({"ok":true,"other":[{"update_id":3,)", std::nullopt},
      {R"({"ok":true,"result":[[{"update_id":3,)", std::nullopt},
      {R"({"ok":true,"result":[)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = read(c.prefix);
    EXPECT_NE(a.ending, poll::Ending::Whole) << c.prefix.substr(0, 80);
    std::optional<std::string> id;
    if (!a.items.empty())
      if (auto m = a.items[0].mark("update_id")) id = std::string(*m);
    EXPECT_EQ(id, c.id) << c.prefix.substr(0, 80);
  }
  std::string deep(100'000, '[');
  deep += R"({"update_id":1,)";
  auto a = read(deep);
  EXPECT_EQ(a.ending, poll::Ending::Malformed);
  EXPECT_TRUE(a.items.empty());
}

TEST(PollReader, TextsThatAreNoAnswer) {
  const std::vector<std::string> malformed = {
      "",
      "[]",
      "\"result\"",
      R"({"ok":true,"result":[]} x)",
      R"({"ok":true,"ok":false,"result":[]})",
      R"({"result":[],"result":[]})",
      R"({"ok":true,"result":[1,]})",
      R"({"ok":true,"result":[01]})",
      R"({"ok":true,"result":[1.]})",
      R"({"ok":true,"result":["a\x"]})",
      "{\"ok\":true,\"result\":[\"a\nb\"]}",
      R"({"ok":true,"result":[tru]})",
      R"({"ok":true,"result":[],})",
      R"({"ok" true})",
      R"({"ok":true,"result":[{"a":1}})",
      R"({"ok":true,"result":[)" + std::string(300, '[') + std::string(300, ']') + "]}",
  };
  for (const auto& text : malformed) EXPECT_EQ(read(text).ending, poll::Ending::Malformed) << text.substr(0, 60);
  // Keys nobody reads may repeat, and the list may be something else or missing.
  auto other = read(R"({"x":1,"x":2,"ok":true,"result":null})");
  EXPECT_EQ(other.ending, poll::Ending::Whole);
  EXPECT_EQ(other.list, poll::Answer::List::Null);
  EXPECT_EQ(read(R"({"ok":true,"result":{}})").list, poll::Answer::List::Other);
  EXPECT_EQ(read(R"({"ok":true})").list, poll::Answer::List::Absent);
}

}  // namespace
