// Streaming a 100 MB chat-completions answer of small text deltas from a loopback server:
// the whole model request (HTTP, event framing, decoding, the caller's callback) against
// reading the same bytes from the same server without decoding. Prints the ratio of the
// two and the heap allocations per delta (counted by the replaced operator new below).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "agent_server/chat_model/model.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace cm = tovira_app_server::chat_model;
namespace http = tovira::platform::http;
namespace async = tovira::platform::async;

constexpr std::size_t kStreamBytes = 100u << 20;

// The route's handler captures this, so a Fixture must stay where it was built. Members are
// destroyed in reverse order, so the server goes before the body its handler reads.
struct Fixture {
  std::string body;
  std::size_t deltas = 0;
  tovira::testing::LoopbackHttpServer server;

  Fixture() {
    for (int i = 0; body.size() < kStreamBytes; ++i, ++deltas)
      body +=
          R"(data: {"id":"chatcmpl-8Zx","object":"chat.completion.chunk","created":1700000000,"model":"gpt-x","choices":[{"index":0,"delta":{"content":"tok)" +
          std::to_string(i % 1000) + R"( "},"finish_reason":null}]})" + "\n\n";
    // The closing events come after the loop and are left out of deltas, which therefore holds
    // only the events that carry text.
    body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    server.route("POST", "/v1/chat/completions", [this](const tovira::testing::RecordedRequest&) {
      auto reply = tovira::testing::Reply::text(200, body, "text/event-stream");
      reply.chunk_size = 65536;
      return reply;
    });
  }
};

// Built on first use and then shared, so both benchmarks read identical bytes from one server, and
// building the body falls outside their timed parts.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Zero means not measured yet. The benchmarks leave their results here for main, which prints
// after both have run.
double g_raw_seconds = 0, g_decode_seconds = 0, g_allocs_per_delta = 0;

void BM_RawRead(benchmark::State& state) {
  auto& f = fixture();
  auto client = http::Client::create().value();
  for (auto _ : state) {
    http::Request request;
    request.method = "POST";
    request.url = f.server.url("/v1/chat/completions");
    request.body = "{}";
    // The answer is over 100 MiB, so the limit on the response size is lifted as far as the type
    // allows.
    request.max_response_bytes = UINT64_MAX;
    std::size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    // The callback only adds up sizes and keeps no data, so the time is that of the transfer
    // without decoding.
    auto r = client.send(std::move(request), {nullptr, [&](std::string_view chunk) {
                                                bytes += chunk.size();
                                                return true;
                                              }});
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The total must match the body exactly, so a shortened answer cannot pass as a fast one.
    if (!r || bytes != f.body.size()) state.SkipWithError("raw read failed");
    // Keeps the fastest iteration, with zero standing for no value yet: times of 0.30, 0.25 and
    // 0.28 s leave 0.25.
    g_raw_seconds = g_raw_seconds == 0 ? s : std::min(g_raw_seconds, s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}

void BM_ModelStream(benchmark::State& state) {
  auto& f = fixture();
  cm::Json spec = cm::Json::object();
  spec["baseUrl"] = f.server.url("/v1");
  spec["model"] = "gpt-x";
  // Prepared once outside the loop, so its cost is not in the timings; value() throws if the
  // preparation failed.
  auto model = cm::ChatModel::prepare(spec, {}, std::string("sk-bench"), false, {}).value();
  async::Runtime rt;
  for (auto _ : state) {
    cm::TokenUsage usage;
    std::size_t text = 0, deltas = 0;
    auto callback = [&](const cm::StreamDelta& d) {
      text += d.text.size();
      ++deltas;
    };
    // The counter covers the whole process, so whatever the loopback server allocates through
    // operator new while it answers is included as well.
    uint64_t before = g_allocations.load();
    auto start = std::chrono::steady_clock::now();
    // block_on waits for the result, so the coroutine can use usage and callback by reference
    // while both are still alive.
    auto r = rt.block_on([&]() -> async::Task<std::expected<cm::Round, cm::ModelError>> {
      co_return co_await model.stream(usage, callback);
    });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t allocations = g_allocations.load() - before;
    // One callback per text event is expected: a delta lost, split or merged, or an extra call for
    // the closing events, marks the run as failed.
    if (!r || deltas != f.deltas) state.SkipWithError("model stream failed");
    g_decode_seconds = g_decode_seconds == 0 ? s : std::min(g_decode_seconds, s);
    // Overwritten on each pass, so the printed figure is the last iteration's, whereas the times
    // keep the best.
    g_allocs_per_delta = static_cast<double>(allocations) / static_cast<double>(f.deltas);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
  state.counters["allocs_per_delta"] = g_allocs_per_delta;
}

// The fixed count of five is what the summary in main calls "best of 5"; change the two together.
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ModelStream)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter leaves one benchmark out, its time stays zero and the summary is omitted, which
  // also avoids dividing by zero. Times of 0.120 s and 0.100 s would print as 1.20x.
  if (g_raw_seconds > 0 && g_decode_seconds > 0)
    std::printf(
        "model stream / raw read (best of 5): %.3f s / %.3f s = %.2fx (goal: under 1.5x); %zu deltas, %.4f allocations "
        "per delta\n",
        g_decode_seconds, g_raw_seconds, g_decode_seconds / g_raw_seconds, fixture().deltas, g_allocs_per_delta);
  return 0;
}
