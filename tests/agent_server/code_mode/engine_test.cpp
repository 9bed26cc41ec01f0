// The script engine against a recording host: globals, batching, limits and error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_server/code_mode/engine/engine.hpp"
#include "platform/json/json.hpp"
#include "agent_server/code_mode/texts.hpp"

namespace cm = tovira_app_server::code_mode;
using namespace std::chrono_literals;

namespace {

// Runs scripts through cm::execute against a fake host and checks both what the script sent out
// and how the run ended. Recorder supplies the host callback, keeps a copy of each request and
// answers by fixed rules, so a test can assert on the order and content of the traffic as well as
// on the joined output text. run() fills in generous limits, while tests about one particular
// limit pass a short budget or build RunParams themselves. The callback holds a pointer to its
// Recorder, which therefore has to outlive the run.
struct Recorder {
  std::vector<cm::Request> requests;
  // Names of batched calls not collected yet, oldest first; NextBatchResult takes from the front,
  // so results come back in call order.
  std::vector<std::string> pending_batch;
  std::string output;
  // A test may replace this to choose the reply or error of a single call; batched calls do not
  // pass through it.
  std::function<cm::Reply(const cm::request::Invoke&)> on_invoke = [](const cm::request::Invoke& i) {
    return cm::Reply(std::string("{\"tool\":\"") + i.name + "\"}");
  };

  cm::HostFn host() {
    return [this](cm::Request r) -> cm::Reply {
      requests.push_back(r);
      if (auto* i = std::get_if<cm::request::Invoke>(&r)) return on_invoke(*i);
      if (auto* b = std::get_if<cm::request::InvokeBatch>(&r)) {
        for (auto& c : b->calls) pending_batch.push_back(c.name);
        return std::string();
      }
      if (std::holds_alternative<cm::request::NextBatchResult>(r)) {
        // Relies on the engine asking for a result only while one is outstanding, since front() on
        // an empty vector is undefined.
        std::string name = pending_batch.front();
        pending_batch.erase(pending_batch.begin());
        // The quotes make the reply a JSON string, whereas the default on_invoke replies with a
        // JSON object.
        return "\"" + name + "\"";
      }
      if (auto* o = std::get_if<cm::request::Output>(&r)) {
        output += o->text;
        return std::string();
      }
      // An empty reply means the key has no value; the script's load() then gives undefined.
      if (std::holds_alternative<cm::request::Load>(r)) return std::string();
      return std::string();
    };
  }
};

tovira::platform::Result<void> run(
    Recorder& rec, std::string source, std::chrono::milliseconds budget = 30000ms,
    std::string catalog =
        R"([{"name":"read_file","parallelRead":true,"description":"d"},{"name":"write_file","parallelRead":false,"description":""}])") {
  cm::RunParams p;
  p.source = source;
  p.catalog_json = std::move(catalog);
  p.budget = budget;
  // Far beyond the default budget and the short ones passed in, so a run started here meets its
  // budget first.
  p.hard_deadline = std::chrono::steady_clock::now() + 600s;
  p.host = rec.host();
  return cm::execute(std::move(p));
}

}  // namespace

// A returned string goes out without quotes, other JSON values as compact JSON, and undefined or a
// function as nothing at all. text() and notify() end each call with a line feed, so
// text(undefined) still leaves an empty line: "a\n", "\n", then the object's line.
TEST(Engine, FinalValuesRenderAsText) {
  struct Case {
    const char* source;
    const char* output;
  } cases[] = {{"return 42", "42"},
               {"return 'hi'", "hi"},
               {"return {a: [1, 'x']}", "{\"a\":[1,\"x\"]}"},
               {"return undefined", ""},
               {"return () => 1", ""},
               {"return null", "null"},
               {"text('a'); text(undefined); notify({b: 1})", "a\n\n{\"b\":1}\n"}};
  for (const auto& c : cases) {
    Recorder rec;
    auto r = run(rec, c.source);
    ASSERT_TRUE(r) << c.source << ": " << r.error();
    EXPECT_EQ(rec.output, c.output) << c.source;
  }
}

// Only read_file is marked parallelRead in the default catalog, which is what lets its calls be
// grouped. The script's own check on r[4].tool works because the fifth call is a single Invoke and
// so gets the object reply.
TEST(Engine, FiveParallelReadsGoAsBatchOfFourThenOneInvoke) {
  Recorder rec;
  auto r = run(rec,
               "const r = await Promise.all([1,2,3,4,5].map(i => tools.read_file({path: 'f' + i})));\n"
               "if (r.length !== 5 || r[4].tool !== 'read_file') throw new Error('bad ' + JSON.stringify(r));\n"
               "return 42");
  ASSERT_TRUE(r) << r.error();
  // Guards the indexing below: one batch, four collections, one single call and the output of 42
  // make seven requests.
  ASSERT_GE(rec.requests.size(), 7u);
  auto* batch = std::get_if<cm::request::InvokeBatch>(&rec.requests[0]);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->calls.size(), 4u);
  EXPECT_EQ(batch->calls[0].arguments, "{\"path\":\"f1\"}");
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(std::holds_alternative<cm::request::NextBatchResult>(rec.requests[i]));
  // The leftover read goes out alone as a plain Invoke; the cell host refuses a batch of one.
  auto* single = std::get_if<cm::request::Invoke>(&rec.requests[5]);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->arguments, "{\"path\":\"f5\"}");
  EXPECT_EQ(rec.output, "42");
}

TEST(Engine, SingleQueuedReadIsAnInvokeAndToolErrorsReject) {
  Recorder rec;
  // "plain text" is not JSON, so this also shows that such a reply reaches the script as the
  // string itself. The error reply turns into a rejected promise whose message is the host's text.
  rec.on_invoke = [](const cm::request::Invoke& i) -> cm::Reply {
    if (i.name == "write_file") return std::unexpected(std::string("denied"));
    return std::string("plain text");
  };
  auto r = run(rec,
               "const a = await tools.read_file();\n"
               "let msg = '';\n"
               "try { await tools.write_file({}); } catch (e) { msg = e.message; }\n"
               "return a + '|' + msg");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rec.output, "plain text|denied");
  ASSERT_TRUE(std::holds_alternative<cm::request::Invoke>(rec.requests[0]));
  // A call without an argument is sent as an empty object, because tool arguments have to be a
  // JSON object.
  EXPECT_EQ(std::get<cm::request::Invoke>(rec.requests[0]).arguments, "{}");
}

TEST(Engine, EndlessLoopEndsAtTheBudget) {
  Recorder rec;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(rec, "for(;;){}", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cm::texts::kStoppedOrTimedOut);
  // A loose upper bound that tells a stop at 300 ms from a run that went on for long, without
  // depending on exact timing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  Recorder rec2;
  // After the await the loop runs as a promise job rather than in the script's first turn, so the
  // budget has to interrupt that path too.
  r = run(rec2, "await null; for(;;){}", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cm::texts::kStoppedOrTimedOut);
}

TEST(Engine, CancellationStopsARunningScript) {
  Recorder rec;
  cm::RunParams p;
  p.source = "for(;;){}";
  p.catalog_json = "[]";
  p.hard_deadline = std::chrono::steady_clock::now() + 600s;
  p.host = rec.host();
  // The token is copied into the thread before p is moved into execute; both copies refer to the
  // same cancellation, so cancel() reaches the running script.
  std::thread canceller([token = p.cancel] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto r = cm::execute(std::move(p));
  // Joined before the first assertion, since a failed ASSERT returns from the test and destroying
  // a joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cm::texts::kStoppedOrTimedOut);
}

// The hard deadline has a text of its own, distinct from the one that a spent budget and a
// cancellation share.
TEST(Engine, HardDeadlineWins) {
  Recorder rec;
  cm::RunParams p;
  p.source = "for(;;){}";
  p.catalog_json = "[]";
  p.hard_deadline = std::chrono::steady_clock::now() + 200ms;
  p.host = rec.host();
  auto r = cm::execute(std::move(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cm::texts::kHardDeadline);
}

TEST(Engine, AllocationLoopsEndWithOutOfMemory) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The cap reads glibc's allocator counters, which stay at zero once the sanitizer's
  // allocator takes its place; a worker's data-segment limit still holds there.
  GTEST_SKIP() << "glibc's allocator is replaced by the sanitizer's";
#endif
  // Two ways to grow without end: arrays full of element slots, and buffers of 1 MiB each (1 << 20
  // bytes). Keeping them all in `a` stops the collector from freeing any, so the cap has to count
  // both kinds of memory.
  for (const char* source : {"const a = []; for (;;) a.push(new Array(65536).fill({}));",
                             "const a = []; for (;;) a.push(new ArrayBuffer(1 << 20));"}) {
    Recorder rec;
    cm::RunParams p;
    p.source = source;
    p.catalog_json = "[]";
    p.hard_deadline = std::chrono::steady_clock::now() + 600s;
    p.host = rec.host();
    p.malloc_cap = cm::kEngineMemoryLimit;
    auto r = cm::execute(std::move(p));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("out of memory"), std::string::npos) << r.error();
  }
}

// The string doubles on each turn and `keep` holds on to every step. Only the failure is checked,
// not its text, so the test does not depend on which limit is met first.
TEST(Engine, StringGrowthEndsWithAnEngineError) {
  Recorder rec;
  auto r = run(rec, "let s = 'x'; const keep = []; for (;;) { s = s + s; keep.push(s + '!'); }");
  ASSERT_FALSE(r);
}

TEST(Engine, DeepRecursionEndsWithAStackError) {
  Recorder rec;
  auto r = run(rec, "function f(n) { return f(n + 1) + 1; } return f(0);");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion"), std::string::npos) << r.error();
}

TEST(Engine, ErrorTexts) {
  Recorder rec;
  auto r = run(rec, "throw new TypeError('boom')");
  ASSERT_FALSE(r);
  // An Error object is reported as "Error: " and its message whatever its class, so TypeError does
  // not show; what follows the first line is left open.
  EXPECT_EQ(r.error().message.rfind("Error: boom\n", 0), 0u) << r.error();
  r = run(rec, "throw 7");
  ASSERT_FALSE(r);
  // A thrown value that is not an Error has a different text, compared here in full.
  EXPECT_EQ(r.error(), "Exception generated by spidermonkey: 7\n");
  r = run(rec, "this is not javascript");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Error: ", 0), 0u) << r.error();
}

TEST(Engine, GlobalsAreReadOnlyAndSharedMemoryIsGone) {
  Recorder rec;
  auto r =
      run(rec,
          "const out = [typeof Atomics, typeof SharedArrayBuffer, typeof WebAssembly];\n"
          "for (const n of ['tools', 'text', 'setTimeout']) {\n"
          "  try { globalThis[n] = 1; out.push('assigned ' + n); } catch (e) { out.push(e instanceof TypeError); }\n"
          "}\n"
          "out.push(typeof tools.read_file, typeof tools.tool_search, Object.isFrozen(tools), ALL_TOOLS.length);\n"
          "out.push(Object.getPrototypeOf(tools) === null, typeof host);\n"
          "return out");
  ASSERT_TRUE(r) << r.error();
  // Reading the list in order: three absent globals, then three times true because each assignment
  // threw a TypeError. ALL_TOOLS has 2 entries although tools.tool_search exists as well, so the
  // search tool is callable but not listed. The last two show that `tools` has no prototype and
  // that no `host` global is visible.
  EXPECT_EQ(
      rec.output,
      "[\"undefined\",\"undefined\",\"undefined\",true,true,true,\"function\",\"function\",true,2,true,\"undefined\"]");
}

TEST(Engine, ExitAndTimers) {
  Recorder rec;
  auto r = run(rec, "text('before'); exit(); text('after')");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rec.output, "before\n");

  Recorder rec2;
  // exit() unwinds the script with something a catch can swallow; once caught, the script carries
  // on and its return value counts.
  r = run(rec2, "try { exit(); } catch (e) {} return 'kept going'");
  ASSERT_TRUE(r);
  EXPECT_EQ(rec2.output, "kept going");

  Recorder rec3;
  // Timers with equal delays fire in the order they were set, hence b before c. The delay of -5 is
  // accepted and fires before the 20 ms ones, and the cleared timer never adds its x.
  r = run(
      rec3,
      "const order = [];\n"
      "await new Promise(res => { setTimeout(() => order.push('b'), 20); setTimeout(() => order.push('c'), 20);\n"
      "  setTimeout(() => order.push('a'), -5); const id = setTimeout(() => order.push('x'), 1); clearTimeout(id);\n"
      "  setTimeout(res, 40); });\n"
      "return order.join('')");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rec3.output, "abc");

  Recorder rec4;
  // At most one of the first 200 timers is alive at a time, yet the run fails: the limit counts
  // timers set, and clearing one gives nothing back.
  r = run(rec4, "for (let i = 0; i < 200; i++) clearTimeout(setTimeout(() => {}, 1)); setTimeout(() => {});");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Code Mode timer limit exceeded"), std::string::npos);

  Recorder rec5;
  // Nothing is left that could settle this promise, so the run ends with its own error instead of
  // idling until the budget is gone.
  r = run(rec5, "await new Promise(() => {})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cm::texts::kPromiseStuck);
}

TEST(Engine, TimerWaitsDoNotUseTheBudget) {
  Recorder rec;
  // The 600 ms wait is twice the 300 ms budget, so this passes only if time spent waiting on a
  // timer is not charged.
  auto r = run(rec, "await new Promise(res => setTimeout(res, 600)); return 'ok'", 300ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rec.output, "ok");
}

TEST(Engine, HostLimitsAreCheckedBeforeTheHost) {
  Recorder rec;
  // Each value sits just past a limit: the arguments {"a":"…"} come to 1048576 + 8 bytes, and the
  // keys are 257 characters long. The errors have to be thrown inside the script, where its catch
  // blocks collect them; the second recorded request is the output of the final list.
  auto r = run(rec,
               "const out = [];\n"
               "try { await tools.write_file({a: 'x'.repeat(1048576)}); } catch (e) { out.push(e.message); }\n"
               "try { store('k'.repeat(257), 1); } catch (e) { out.push(e.message); }\n"
               "try { load('k'.repeat(257)); } catch (e) { out.push(e.message); }\n"
               "try { store('k', undefined); } catch (e) { out.push(e.message); }\n"
               "out.push(load('never') === undefined);\n"
               "return out");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rec.output, std::string("[\"") + cm::texts::kToolArgsTooLarge + "\",\"" +
                            cm::texts::kStoreKeyOrValueTooLong + "\",\"" + cm::texts::kStoreKeyTooLong +
                            "\",\"store requires a JSON value\",true]");
  // Only the load of 'never' reached the host.
  ASSERT_EQ(rec.requests.size(), 2u);
}

TEST(Engine, LargeOutputIsStreamedInPiecesAndCut) {
  Recorder rec;
  // Each é takes two bytes in UTF-8, so the text is 9000000 bytes, more than kOutputCap. The run
  // still succeeds: output past the cap is dropped rather than raised as an error.
  auto r = run(rec, "text('é'.repeat(4500000))");
  ASSERT_TRUE(r) << r.error();
  std::size_t total = 0;
  std::size_t pieces = 0;
  for (auto& req : rec.requests) {
    // std::get throws on another kind of request, so this loop also proves that nothing but output
    // was sent.
    auto& o = std::get<cm::request::Output>(req);
    EXPECT_LE(o.text.size(), cm::kOutputPiece);
    total += o.text.size();
    ++pieces;
  }
  EXPECT_EQ(total, cm::kOutputCap);
  EXPECT_EQ(pieces, 32u);
  // The cut is announced on the last piece; the first one was sent without the mark.
  EXPECT_TRUE(std::get<cm::request::Output>(rec.requests.back()).truncated);
  EXPECT_FALSE(std::get<cm::request::Output>(rec.requests.front()).truncated);
}

// A catalog handed over already read gives the script the same `tools` and `ALL_TOOLS` as its
// text read by the engine's own JSON reader, whatever the summary holds.
TEST(Engine, ACatalogReadAheadGivesTheScriptWhatItsTextGives) {
  const std::string script =
      "return JSON.stringify([ALL_TOOLS, Object.keys(tools), Object.keys(tools).map(k => typeof tools[k]),"
      " Object.isFrozen(tools), Object.isFrozen(ALL_TOOLS), ALL_TOOLS.every(Object.isFrozen)])";
  std::string many = "[";
  for (int i = 0; i < 300; ++i) many += (i ? "," : "") + std::string(R"({"name":"tool_)") + std::to_string(i) + R"("})";
  many += "]";
  // Awkward catalogs on purpose: names that are not strings, keys such as __proto__ and "0",
  // entries that are not objects, and a tool named like the built-in search. The numbers matter
  // too: 9007199254740993 is 2^53 + 1, which a script number cannot hold, so both ways have to
  // round it alike.
  const char* summaries[] = {
      "[]",
      R"([{"name":"read_file","parallelRead":true,"description":"d"},{"name":"write_file","parallelRead":false,"description":""}])",
      R"([{"name":"工具","parallelRead":true,"description":"读取\u6587件 \"quoted\" \\ \n tab\t"}])",
      R"([{"name":5},{"name":true},{"name":null},{"name":[1,[2,3]]},{"name":{"a":1}},{}])",
      R"([{"name":18446744073709551615},{"name":-9223372036854775808},{"name":9007199254740993},{"name":1.5e300},{"name":-0.0}])",
      R"([{"name":"x","parallelRead":"true","description":7},{"name":"y","parallelRead":1,"description":null}])",
      R"([{"__proto__":{"name":"hidden"},"name":"p"},{"constructor":1,"name":"c","0":"zero","1":"one"}])",
      R"([5,"text",[],[{"name":"nested"}]])",
      R"([null])",
      R"([{"name":"tool_search"}])",
  };
  std::vector<std::string> all(std::begin(summaries), std::end(summaries));
  all.push_back(many);
  for (const auto& summary : all) {
    // Shortened because the catalog of 300 tools would swamp a failure message.
    SCOPED_TRACE(summary.substr(0, 200));
    Recorder from_text;
    auto by_text = run(from_text, script, 30000ms, summary);
    auto value = tovira::platform::json::parse_strict(summary);
    ASSERT_TRUE(value) << value.error().message;
    Recorder from_value;
    cm::RunParams p;
    p.source = script;
    // Only a pointer is handed over, so `value` has to stay alive until execute returns.
    p.catalog_value = &*value;
    p.hard_deadline = std::chrono::steady_clock::now() + 600s;
    p.host = from_value.host();
    auto by_value = cm::execute(std::move(p));
    // A catalog may fail, as long as it fails both ways. The message takes the error from
    // whichever side failed, and is evaluated only when the two differ.
    ASSERT_EQ(by_value.has_value(), by_text.has_value()) << (by_text ? by_value.error() : by_text.error());
    if (!by_text) {
      EXPECT_EQ(by_value.error(), by_text.error());
    }
    EXPECT_EQ(from_value.output, from_text.output);
  }
}
