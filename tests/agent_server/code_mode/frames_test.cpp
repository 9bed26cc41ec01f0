// The worker frame protocol: exact forms, the 16 MiB line cap, and what readers refuse.
#include <gtest/gtest.h>

#include <unistd.h>

#include "agent_server/code_mode/process/frames.hpp"
#include "agent_server/code_mode/texts.hpp"

namespace cm = tovira_app_server::code_mode;
namespace pr = tovira_app_server::code_mode::process;

// Pins down the line protocol between the worker and its parent: encode and encode_reply turn a
// value into one JSON line ending in a line feed, and the parse functions turn a line back into a
// value. Several tests feed the same content twice, once exactly as encode writes it and once in
// another valid JSON form, because both have to give the same meaning. FrameReader sits below the
// parsers: bytes are fed in, scan() reports whether a line is ready, and take() hands it over.
// Broken input has to be refused at either level.
TEST(Frames, ExactFormsAreCompactAndOneLine) {
  EXPECT_EQ(*pr::encode(pr::Packet(cm::Request(cm::request::NextBatchResult{}))),
            "{\"Request\":\"NextBatchResult\"}\n");
  // The line feed and the quote are escaped, which keeps the frame on one line, while é goes out
  // as plain UTF-8. `truncated` is left out when false and written only when true, as the next
  // case shows.
  EXPECT_EQ(*pr::encode(pr::Packet(cm::Request(cm::request::Output{"a\nb\"é", false, false}))),
            "{\"Request\":{\"Output\":{\"text\":\"a\\nb\\\"é\",\"request_yield\":false}}}\n");
  EXPECT_EQ(*pr::encode(pr::Packet(cm::Request(cm::request::Output{"", true, true}))),
            "{\"Request\":{\"Output\":{\"text\":\"\",\"request_yield\":true,\"truncated\":true}}}\n");
  EXPECT_EQ(*pr::encode(pr::Packet(pr::Finished{{}})), "{\"Finished\":{\"Ok\":null}}\n");
  EXPECT_EQ(*pr::encode(pr::Packet(pr::Finished{std::unexpected(std::string("x"))})),
            "{\"Finished\":{\"Err\":\"x\"}}\n");
  EXPECT_EQ(*pr::encode_reply(cm::Reply("ok")), "{\"Ok\":\"ok\"}\n");
  // The summary is placed in the frame as JSON, not as a quoted string, unlike the arguments of a
  // tool call below, which stay text.
  EXPECT_EQ(*pr::encode(pr::Initialization{"s", "[]", 30000}),
            "{\"source\":\"s\",\"summary\":[],\"budget_ms\":30000}\n");
  cm::request::InvokeBatch batch{{{"a", "{}"}, {"b", "[]"}}};
  EXPECT_EQ(*pr::encode(pr::Packet(cm::Request(batch))),
            "{\"Request\":{\"InvokeBatch\":{\"calls\":[{\"name\":\"a\",\"arguments\":\"{}\"},{\"name\":\"b\","
            "\"arguments\":\"[]\"}]}}}\n");
}

TEST(Frames, PacketsReadBackAndBadOnesAreRefused) {
  // Reading is more lenient than writing: a request without content may also come as an object
  // holding null, and the line may end in CR LF.
  auto unit = pr::parse_packet("{\"Request\":{\"NextBatchResult\":null}}\r\n");
  ASSERT_TRUE(unit);
  EXPECT_TRUE(std::holds_alternative<cm::request::NextBatchResult>(std::get<cm::Request>(*unit)));
  // Fields may come in any order, an unknown one is ignored, and a missing `truncated` reads as
  // false.
  auto out = pr::parse_packet("{\"Request\":{\"Output\":{\"request_yield\":false,\"text\":\"a\",\"extra\":1}}}");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(std::get<cm::request::Output>(std::get<cm::Request>(*out)), (cm::request::Output{"a", false, false}));
  // A call may also be given as an array, its name first and its arguments second.
  auto batch = pr::parse_packet("{\"Request\":{\"InvokeBatch\":{\"calls\":[[\"n\",\"{}\"]]}}}");
  ASSERT_TRUE(batch) << batch.error();
  // Refused in turn: a request lacking its content, two top-level keys, an unknown request, a
  // missing field, an empty line, text after the document, and a key given twice.
  for (const char* bad : {"{\"Request\":\"Invoke\"}", "{\"Finished\":{\"Ok\":null},\"Request\":\"NextBatchResult\"}",
                          "{\"Request\":{\"Bogus\":{}}}", "{\"Request\":{\"Load\":{}}}", "\n", "{} x",
                          "{\"Request\":{\"Store\":{\"key\":\"a\",\"key\":\"b\",\"value\":\"v\"}}}"})
    EXPECT_FALSE(pr::parse_packet(bad)) << bad;
  auto missing = pr::parse_initialization("{\"source\":\"s\",\"summary\":[]}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `budget_ms`");
  auto load = pr::parse_packet("{\"Request\":{\"Load\":{}}}");
  EXPECT_EQ(load.error(), "missing field `key`");
}

// A successful end carries nothing: the script's value went out as output before it. Any
// other shape of success is refused.
TEST(Frames, ASuccessfulEndCarriesNothing) {
  EXPECT_EQ(*pr::encode(pr::Packet(pr::Finished{{}})), "{\"Finished\":{\"Ok\":null}}\n");
  auto plain = pr::parse_packet("{\"Finished\":{\"Ok\":null}}\n");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(std::get<pr::Finished>(*plain).outcome);
  EXPECT_EQ(*pr::encode(pr::Packet(pr::Finished{std::unexpected(std::string("x"))})),
            "{\"Finished\":{\"Err\":\"x\"}}\n");
  // Null is the only accepted content of Ok; even an empty object is refused.
  for (const char* bad :
       {"{\"Finished\":{\"Ok\":{}}}", "{\"Finished\":{\"Ok\":1}}", "{\"Finished\":{\"Ok\":{\"text\":\"42\"}}}",
        "{\"Finished\":{\"Ok\":\"text\"}}", "{\"Finished\":{\"Ok\":[\"a\"]}}"})
    EXPECT_FALSE(pr::parse_packet(bad)) << bad;
}

// A finished frame in the form encode writes reads back as the same packet the full reader
// makes of it in any other form, whatever its text holds; a broken one is refused.
TEST(Frames, FinishedFramesReadBackInEitherForm) {
  // The texts contain the very characters that close a frame, such as "}}, along with quotes, a
  // backslash and control characters. A reader that took the first closing sequence for the end
  // would cut them short.
  const std::expected<void, std::string> cases[] = {
      {},
      std::unexpected(std::string("")),
      std::unexpected(std::string("\"}}\u4e2d\t")),
      std::unexpected(std::string("}}}\"\\\n\u00e9\x01")),
  };
  for (const auto& outcome : cases) {
    std::string line = *pr::encode(pr::Packet(pr::Finished{outcome}));
    SCOPED_TRACE(line);
    // The same document with a space after its first colon: no longer the encoded form.
    std::string spaced = line;
    // The first colon follows "Finished", outside any string, so the space changes the form of the
    // document but not its meaning.
    spaced.insert(spaced.find(':') + 1, " ");
    for (const std::string& form : {line, spaced}) {
      auto read = pr::parse_packet(form);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(std::get<pr::Finished>(*read).outcome, outcome);
    }
  }
  // An unknown escape, one brace too many, one too few, trailing text, and a raw control character
  // inside a string.
  for (const char* bad :
       {"{\"Finished\":{\"Err\":\"a\\q\"}}", "{\"Finished\":{\"Err\":\"a\"}}}", "{\"Finished\":{\"Err\":\"a\"}",
        "{\"Finished\":{\"Ok\":null}} x", "{\"Finished\":{\"Err\":\"a\x01\"}}"})
    EXPECT_FALSE(pr::parse_packet(bad)) << bad;
}

// A catalog sent ahead reads back only in the form encode writes it; any other line is an
// initialization for the worker.
TEST(Frames, ACatalogAheadReadsBackInItsOwnFormOnly) {
  // The name holds ] and } and an escaped quote, and the description ends in an escaped backslash.
  // Finding the end of the array therefore takes tracking of strings and escapes, not just
  // counting brackets.
  const std::string summary = R"([{"name":"a]\"}","description":"x\\"},{"name":"b"}])";
  auto line = pr::encode(pr::CatalogAhead{summary});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"summary\":" + summary + "}\n");
  auto read = pr::parse_catalog_ahead(*line);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->summary_json, summary);
  // Each line misses the exact form in one respect: it is an initialization, lacks the line feed,
  // has a space before it or after the colon, holds an object instead of an array, has a further
  // field or brace, or leaves a string open.
  for (const std::string& other :
       {*pr::encode(pr::Initialization{"s", "[]", 1}), std::string("{\"summary\":[]}"),
        std::string("{\"summary\":[]} \n"), std::string("{\"summary\":{}}\n"), std::string("{\"summary\": []}\n"),
        std::string("{\"summary\":[],\"budget_ms\":1}\n"), std::string("{\"summary\":[]}}\n"),
        std::string("{\"summary\":[\"]}\n")})
    EXPECT_FALSE(pr::parse_catalog_ahead(other)) << other;
}

// The form encode writes keeps its summary as text for the engine; the script text is read
// whole whatever brackets, quotes or escapes it holds; any other form is read in full.
TEST(Frames, InitializationReadsBackInEitherForm) {
  const std::string summary = R"([{"name":"a]\"}","parallelRead":true,"description":"x\\"},{"name":"b"}])";
  for (std::string source : {std::string("return 1"), std::string("text(\"]}\\\"\n\u00e9\")"), std::string()}) {
    auto line = pr::encode(pr::Initialization{source, summary, 1234});
    ASSERT_TRUE(line);
    auto init = pr::parse_initialization(*line);
    ASSERT_TRUE(init) << init.error();
    EXPECT_EQ(init->source, source);
    EXPECT_EQ(init->summary_json, summary);
    // Just one of the two summary members is filled. The encoded form leaves `summary` null and
    // keeps the text; the other forms below parse it into `summary` and leave `summary_json`
    // empty.
    EXPECT_TRUE(init->summary.is_null());
    EXPECT_EQ(init->budget_ms, 1234u);
  }
  struct Case {
    const char* line;
    bool ok;
  };
  // The third line has the usual field order but an object as its summary, and it is still
  // accepted here; the worker turns such a summary down later. The refused ones have a leading
  // zero, a negative budget, trailing text or a repeated key.
  for (const Case& c : {Case{"{\"budget_ms\":5,\"source\":\"s\",\"summary\":[1]}", true},
                        Case{"{\"source\": \"s\",\"summary\":[1],\"budget_ms\":5}", true},
                        Case{"{\"source\":\"s\",\"summary\":{\"a\":1},\"budget_ms\":5}", true},
                        Case{"{\"source\":\"s\",\"summary\":[1],\"budget_ms\":05}", false},
                        Case{"{\"source\":\"s\",\"summary\":[1],\"budget_ms\":-5}", false},
                        Case{"{\"source\":\"s\",\"summary\":[1],\"budget_ms\":5} x", false},
                        Case{"{\"source\":\"s\",\"summary\":[1],\"budget_ms\":5,\"budget_ms\":6}", false}}) {
    auto init = pr::parse_initialization(c.line);
    ASSERT_EQ(init.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(init->source, "s") << c.line;
    EXPECT_TRUE(init->summary_json.empty()) << c.line;
    EXPECT_FALSE(init->summary.is_null()) << c.line;
    EXPECT_EQ(init->budget_ms, 5u) << c.line;
  }
}

TEST(Frames, LineCapOnWriteAndRead) {
  // {"Ok":"…"} wraps the text in 9 bytes.
  std::string fits(pr::kFrameCap - 1 - 9, 'x');
  // The wrapper's 9 bytes and the line feed bring this line to exactly kFrameCap, so the cap
  // includes the line feed. One more byte of text makes the writer refuse.
  auto line = pr::encode_reply(cm::Reply(fits));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), pr::kFrameCap);
  auto too_big = pr::encode_reply(cm::Reply(fits + "x"));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), cm::texts::kFrameTooLarge);

  pr::FrameReader reader;
  reader.feed(line->data(), line->size());
  ASSERT_EQ(reader.scan(), pr::FrameReader::Status::Line);
  EXPECT_EQ(reader.take().size(), pr::kFrameCap);

  // kFrameCap bytes and then the line feed: the line is one byte too long, and its line feed is
  // the first byte past the cap.
  std::string over(pr::kFrameCap, 'y');
  over += "\n{\"Ok\":\"next\"}\n";
  pr::FrameReader r2;
  r2.feed(over.data(), over.size());
  EXPECT_EQ(r2.scan(), pr::FrameReader::Status::TooLong);
  // Exactly 16 MiB + 1 bytes were consumed: the next frame is intact.
  EXPECT_EQ(r2.buffered(), std::string("{\"Ok\":\"next\"}\n").size());
  // The reader stays usable after TooLong, so one oversized line does not cost the frame behind
  // it.
  ASSERT_EQ(r2.scan(), pr::FrameReader::Status::Line);
  EXPECT_EQ(*pr::parse_reply(r2.take()), "next");
}

TEST(Frames, StreamEndsAreIncomplete) {
  // Nothing at all, and a complete JSON document without its line feed. Both count as incomplete,
  // since only the line feed ends a frame.
  for (std::string input : {std::string(), std::string("{\"Ok\":\"x\"}")}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The input is small enough for the pipe's buffer, so writing before anyone reads does not
    // block. The write end has to be closed before read_frame, or it would wait for more instead
    // of seeing the end.
    ASSERT_TRUE(pr::write_all(fds[1], input));
    ::close(fds[1]);
    pr::FrameReader reader;
    auto got = pr::read_frame(fds[0], reader);
    ::close(fds[0]);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), cm::texts::kIncompleteFrame);
  }
}
