// The JSON readers on a wide object (n members) against the reference of the same members
// spread over n one-member objects in an array: the same bytes and values, so the ratio of the
// two shows what a wide object costs beyond its size. Linear reading keeps it near 1 at every n.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/json.hpp"

namespace {

namespace json = tovira::platform::json;

std::string members(std::size_t n, bool wide) {
  std::string out = wide ? "{" : "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    std::string member = "\"key" + std::to_string(i) + "\":" + std::to_string(i);
    out += wide ? member : "{" + member + "}";
  }
  out += wide ? "}" : "]";
  return out;
}

template <bool Wide, bool Strict>
void BM_Read(benchmark::State& state) {
  const std::string text = members(static_cast<std::size_t>(state.range(0)), Wide);
  for (auto _ : state) {
    auto value = Strict ? json::parse_strict(text) : json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_Read<true, false>)->Name("WideObject")->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read<false, false>)->Name("ArrayOfMembers")->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read<true, true>)->Name("WideObjectStrict")->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read<false, true>)->Name("ArrayOfMembersStrict")->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
