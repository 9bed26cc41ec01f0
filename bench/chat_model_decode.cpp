// Decoding model streams held in memory: bytes per second of the event-stream reading for
// each wire protocol on a stream of small text deltas, and heap allocations per delta
// (counted by the replaced global operator new below).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "agent_server/chat_model/reading.hpp"
#include "platform/json/json.hpp"

namespace {
// Raised by operator new on every thread and never set back to zero, so a measurement is the
// difference between two loads. Relaxed order is enough because only the total matters.
std::atomic<uint64_t> g_allocations{0};
}

// Replacing the global operator covers the whole program, so allocations made inside the stream
// reader and the JSON code are counted too, not only those written here.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for a size of zero, which would be thrown as bad_alloc although memory
  // is left; asking for one byte avoids that.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single form, so an array allocation is counted once, there.
void* operator new[](std::size_t n) { return operator new(n); }
// Memory comes from malloc above, so each form of delete has to end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace cm = tovira_app_server::chat_model;

constexpr std::size_t kStreamBytes = 32u << 20;
// Chunks are cut without regard to event boundaries, so the reader has to carry a partial event
// from one feed to the next.
constexpr std::size_t kChunk = 16384;

// One small text delta as each provider sends it.
std::string delta_event(cm::WireProtocol protocol, int i) {
  // The number wraps at 1000, which keeps each word short: 7 and 1007 both give "tok7 ", and the
  // longest is seven characters, as in "tok999 ".
  std::string word = "tok" + std::to_string(i % 1000) + " ";
  switch (protocol) {
    case cm::WireProtocol::ChatCompletions:
      return R"(data: {"id":"chatcmpl-8Zx","object":"chat.completion.chunk","created":1700000000,"model":"gpt-x","choices":[{"index":0,"delta":{"content":")" +
             word + R"("},"finish_reason":null}]})" + "\n\n";
    case cm::WireProtocol::Responses:
      // The line break inside the raw string is part of the stream; indenting the data line would
      // change the bytes sent.
      return R"(event: response.output_text.delta
data: {"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":")" +
             word + R"(","sequence_number":)" + std::to_string(i) + "}\n\n";
    case cm::WireProtocol::AnthropicMessages:
      return R"(event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
             word + "\"}}\n\n";
    case cm::WireProtocol::Gemini:
      return R"(data: {"candidates":[{"content":{"parts":[{"text":")" + word +
             R"("}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":9,"totalTokenCount":9},"modelVersion":"g"})" +
             "\n\n";
  }
  // A protocol added to the enum needs its own case: with an empty event the body in make_stream
  // would stop growing and its loop would not reach kStreamBytes.
  return {};
}

// The Anthropic deltas refer to content block 0, so that block is opened first; the other streams
// begin directly with a delta.
std::string opening(cm::WireProtocol protocol) {
  if (protocol == cm::WireProtocol::AnthropicMessages)
    return "data: {\"type\":\"message_start\",\"message\":{}}\n\n"
           "data: "
           "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  return {};
}

struct Stream {
  std::string body;
  std::size_t deltas = 0;
};

Stream make_stream(cm::WireProtocol protocol) {
  Stream s;
  s.body = opening(protocol);
  // The size is tested before each append, so the body ends on a whole event at or just past
  // kStreamBytes. The opening is not counted as a delta.
  for (int i = 0; s.body.size() < kStreamBytes; ++i, ++s.deltas) s.body += delta_event(protocol, i);
  return s;
}

void BM_Decode(benchmark::State& state) {
  auto protocol = static_cast<cm::WireProtocol>(state.range(0));
  Stream stream = make_stream(protocol);
  cm::Json request = cm::Json::object();
  uint64_t allocations = 0, deltas = 0;
  for (auto _ : state) {
    cm::TokenUsage usage;
    std::size_t text = 0;
    auto callback = [&](const cm::StreamDelta& d) { text += d.text.size(); };
    // Taken before the reading is constructed, so its set-up allocations are included in the
    // figure.
    uint64_t before = g_allocations.load();
    cm::StreamReading reading(protocol, request, usage, callback);
    for (std::size_t at = 0; at < stream.body.size(); at += kChunk)
      if (reading.feed(std::string_view(stream.body).substr(at, kChunk))) break;
    allocations += g_allocations.load() - before;
    deltas += stream.deltas;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.body.size()));
  state.counters["allocs_per_delta"] = static_cast<double>(allocations) / static_cast<double>(deltas);
  state.counters["ns_per_delta"] =
      benchmark::Counter(static_cast<double>(deltas), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Decode)
    ->ArgName("protocol")
    ->Arg(static_cast<int>(cm::WireProtocol::ChatCompletions))
    ->Arg(static_cast<int>(cm::WireProtocol::Responses))
    ->Arg(static_cast<int>(cm::WireProtocol::AnthropicMessages))
    ->Arg(static_cast<int>(cm::WireProtocol::Gemini))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
