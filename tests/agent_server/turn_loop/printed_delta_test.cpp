// Streamed deltas in their printed form: the same bytes the JSON printer gives for the value
// the emitter used to build, the same value for consumers that read JSON, and the live
// timeline's item text after many of them.
#include <random>

#include <gtest/gtest.h>

#include "agent_server/timeline/notice.hpp"
#include "agent_server/timeline/timeline.hpp"
#include "agent_server/turn/sampling.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
using tovira_app_server::chat_model::StreamDelta;
using tovira_app_server::timeline::Delta;
using tovira_app_server::timeline::Notice;
using tovira_app_server::timeline::Timeline;

// Invalid UTF-8 comes out as U+FFFD instead of making dump() throw, and the indent of -1 keeps the
// output on one line. This is the reference that both json::dump and the printed deltas are held
// to.
std::string library_dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What one delta becomes on each road: the value through the plain emitter, the printed
// form through the delta sink.
struct Both {
  Json value;
  std::string printed;
  Json rebuilt;
};

// Both callbacks write into the local `out` by reference, so this relies on delta() calling its
// sink before it returns. The text is copied into a string of its own, because a Delta only has to
// be good for the length of the call.
Both emit_both(const std::string& session, const std::string& turn_id, std::string_view item, std::string_view piece) {
  Both out;
  turn::Emitter plain(session, turn_id, [&](Json f) { out.value = std::move(f); });
  plain.delta(item, piece);
  turn::Emitter fast(
      session, turn_id, [](Json) { ADD_FAILURE() << "a delta took the value road"; },
      [&](const Delta& d) {
        out.printed = std::string(d.text);
        out.rebuilt = Notice(d).json();
      });
  fast.delta(item, piece);
  return out;
}

TEST(PrintedDelta, SameBytesAsThePrinter) {
  // The length of 14 is explicit because the embedded nul would otherwise end the string. The
  // literal has 13 bytes, so its terminating nul is taken in too and the piece ends in a second
  // zero byte. The later entries are malformed UTF-8: a stray byte, a sequence cut short, an
  // overlong form, a surrogate and a code point above U+10FFFF.
  const std::vector<std::string> pieces = {
      "",
      "word ",
      "quote \" backslash \\ slash /",
      std::string("nul \0 and \x01\x1f\x7f", 14),
      "\b\t\n\f\r",
      "中文 ✓ 😀 é",
      "bad \xff byte",
      "cut \xe4\xb8",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "above \xf4\x90\x80\x80",
      std::string(70000, 'x'),
  };
  // The ids need the same escaping as the piece, so they carry quotes, a backslash, a newline,
  // multibyte text and a lone invalid byte.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"s1", "t1"}, {"sess\"ion", "tu\\rn\n"}, {"会话", "\xff"}};
  for (const auto& [session, turn_id] : ids) {
    for (const std::string& piece : pieces) {
      Both b = emit_both(session, turn_id, "msg_\x01", piece);
      EXPECT_EQ(b.printed, json::dump(b.value)) << library_dump(b.value);
      EXPECT_EQ(b.printed, library_dump(b.value));
      EXPECT_EQ(b.rebuilt, b.value);
      EXPECT_EQ(json::dump(b.rebuilt), b.printed);
    }
  }
  Both b = emit_both("s", "t", "m", "hi");
  // A literal pins the order of the keys as well, which the comparisons above could not catch if
  // both roads changed together.
  EXPECT_EQ(
      b.printed,
      R"({"jsonrpc":"2.0","method":"item/delta","params":{"itemId":"m","delta":"hi","sessionId":"s","turnId":"t"}})");
}

TEST(PrintedDelta, RandomPieces) {
  // The seed is fixed, so a failing round number points to the same generator state on the next
  // run.
  std::mt19937 rng(11);
  auto random_string = [&] {
    std::string s(rng() % 32, '\0');
    for (auto& c : s) {
      // About half the bytes are printable ASCII (0x20 to 0x7e), a quarter are UTF-8 continuation
      // bytes (0x80 to 0xbf) and a quarter are anything. Broken and truncated sequences are
      // therefore frequent, while quotes and backslashes still turn up.
      switch (rng() % 4) {
        case 0: c = static_cast<char>(rng() % 256); break;
        case 1: c = static_cast<char>(0x80 + rng() % 64); break;
        default: c = static_cast<char>(0x20 + rng() % 95);
      }
    }
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string piece = random_string();
    // The order in which the two random_string() arguments are evaluated is up to the compiler, so
    // turn id and item may swap between builds. The checks hold for either.
    Both b = emit_both("s", random_string(), random_string(), piece);
    ASSERT_EQ(b.printed, library_dump(b.value)) << i;
    ASSERT_EQ(b.rebuilt, b.value) << i;
  }
}

TEST(Notice, AValueIsLentAndPrintedAsThePrinterDoes) {
  Json value = J(R"({"jsonrpc":"2.0","method":"turn/started","params":{"sessionId":"s","turnId":"t"}})");
  Notice notice(value);
  // Comparing addresses proves that no copy is made, so the value has to outlive the notice.
  EXPECT_EQ(&notice.json(), &value);
  EXPECT_FALSE(notice.printed());
  EXPECT_EQ(notice.delta(), nullptr);
  // The string starts non-empty to show that print_to appends and does not overwrite.
  std::string out = "x";
  notice.print_to(out);
  EXPECT_EQ(out, "x" + json::dump(value));

  std::string text;
  // The argument orders differ: print_delta takes item, piece, session, turn, while Delta lists
  // session, turn, item, piece and then the text. Mixing them up still compiles, since all of them
  // are strings.
  tovira_app_server::timeline::print_delta(text, "i", "p", "s", "t");
  Delta d{"s", "t", "i", "p", text};
  Notice printed(d);
  ASSERT_TRUE(printed.printed());
  EXPECT_EQ(*printed.printed(), text);
  // A sink written for JSON values sees the value, built once.
  tovira_app_server::timeline::Sink sink = [&](const Json& seen) {
    EXPECT_EQ(json::dump(seen), text);
    EXPECT_EQ(&seen, &printed.json());
  };
  sink(printed);
}

// The sink captures `this`, so a Seen must stay in place and outlive every sink that fn() handed
// out.
struct Seen {
  std::vector<std::string> lines;
  tovira_app_server::timeline::Sink fn() {
    return [this](const Notice& n) {
      std::string line;
      n.print_to(line);
      lines.push_back(std::move(line));
    };
  }
};

// The session is fixed at "s" and the turn defaults to "t", the same ids that Wired gives its
// emitter, so frames built here and the emitter's deltas belong to one turn.
Json frame(const std::string& method, Json params, const std::string& tid = "t") {
  params["sessionId"] = "s";
  params["turnId"] = tid;
  return Json::object({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// Publishes through the turn's emitter, the way the runtime wires it.
struct Wired {
  // Members are initialised in this order, and `sink` calls seen.fn(), so `seen` has to come
  // before it. The emitter's lambdas hold `this`, so a Wired must not be copied or moved.
  Timeline timeline;
  Seen seen;
  tovira_app_server::timeline::Sink sink = seen.fn();
  std::shared_ptr<std::atomic<bool>> suppressed = std::make_shared<std::atomic<bool>>(false);
  turn::Emitter emitter{"s", "t", [this](Json f) { timeline.publish(std::move(f), sink, suppressed); },
                        [this](const Delta& d) { timeline.publish_delta(d, sink, suppressed); }};
};

TEST(PrintedDelta, TimelineKeepsTheTextOfManyDeltas) {
  Wired w;
  w.timeline.start_recording();
  w.timeline.publish(frame("turn/started", Json::object()), w.sink);
  uint64_t reply = 0;
  turn::SamplingAttempt attempt = turn::SamplingAttempt::start("m", 1, 1, w.emitter);
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    // Every seventh piece ends in a quote, a two-byte character and a newline, so escaped pieces
    // are mixed with plain ones in the joined text.
    std::string piece = "w" + std::to_string(i) + (i % 7 == 0 ? "\"é\n" : " ");
    attempt.on_delta(StreamDelta{StreamDelta::Kind::Text, piece}, reply, w.emitter);
    expected += piece;
  }
  attempt.on_delta(StreamDelta{StreamDelta::Kind::Reasoning, "thinking"}, reply, w.emitter);
  EXPECT_EQ(attempt.text, expected);
  // turn/started, the llm item, the agent message, every piece as its own delta, the reasoning.
  ASSERT_EQ(w.seen.lines.size(), 3u + 10000u + 1u);
  // Three lines precede the pieces, so piece i is at index 3 + i. Index 10 is piece 7, one of
  // those that need escaping.
  auto line = json::parse(w.seen.lines[3 + 7]);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["params"]["delta"], "w7\"é\n");
  EXPECT_EQ((*line)["params"]["itemId"], attempt.message_id);

  auto st = w.timeline.snapshot();
  const auto& live = st.turns.at("s");
  ASSERT_EQ(live.items.size(), 2u);
  EXPECT_EQ(live.items[1]["id"], attempt.message_id);
  EXPECT_EQ(live.items[1]["text"], expected);
  EXPECT_EQ(live.items[0]["text"], "thinking");
}

TEST(PrintedDelta, TimelineRecordsOnlyTheCurrentTurnAndHonoursSuppression) {
  Wired w;
  // The text "{}" does not match the other fields on purpose: seeing "{}" in the sink shows that
  // the printed text is forwarded as it is and not printed again.
  Delta other{"s", "t0", "a", "old", "{}"};
  // Not recording: forwarded, nothing kept.
  w.timeline.publish_delta(other, w.sink);
  EXPECT_EQ(w.seen.lines, std::vector<std::string>{"{}"});
  EXPECT_TRUE(w.timeline.snapshot().turns.empty());

  w.timeline.start_recording();
  w.timeline.publish(frame("turn/started", Json::object()), w.sink);
  w.timeline.publish(frame("item/started", Json::object({{"item", Json::object({{"id", "a"}})}})), w.sink);
  w.timeline.publish_delta(other, w.sink);  // an earlier turn's piece: forwarded, not recorded
  w.emitter.delta("a", "x");
  w.emitter.delta("missing", "y");  // an item never started: forwarded only
  *w.suppressed = true;
  w.emitter.delta("a", "dropped");
  // One line before recording, two frames, one piece of the earlier turn, then "x" and "y" from
  // the emitter make six. The suppressed piece adds none.
  EXPECT_EQ(w.seen.lines.size(), 1u + 2u + 1u + 2u);
  auto st = w.timeline.snapshot();
  EXPECT_EQ(st.turns.at("s").items.at(0)["text"], "x");
}

}  // namespace
