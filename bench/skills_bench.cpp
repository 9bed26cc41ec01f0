// Skills: discovery of a turn's catalog over 8 roots holding 500 skills (the first pass
// after the folders were written, and warm passes), and what the catalog adds to a turn's
// preparation with 32 skills named in the message against none.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "agent_server/skills/skills.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace skills = tovira_app_server::skills;

struct Machine {
  tovira::testing::TempHome temp;
  fs::path home = temp.path() / "home";
  fs::path workspace = temp.path() / "ws";
  std::string message;
  Machine() {
    const fs::path roots[] = {home / ".agents/skills",
                              home / ".tovira/skills",
                              workspace / ".claude/skills",
                              workspace / ".agents/skills",
                              home / ".claude/skills",
                              home / ".codex/skills",
                              temp.path() / "npm/lib/node_modules",
                              home / ".nvm/versions/node/v20/lib/node_modules"};
    for (int i = 0; i < 500; ++i) {
      fs::path dir = roots[i % 8] / ("skill-" + std::to_string(i));
      fs::create_directories(dir);
      std::ofstream(dir / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: Does task number " << i
                                      << " well.\n---\n# Skill " << i << "\n\n"
                                      << std::string(2000, 'x') << "\n";
      if (i < 32) message += " $skill-" + std::to_string(i);
    }
    setenv("npm_config_prefix", (temp.path() / "npm").c_str(), 1);
  }
};

Machine& machine() {
  static auto* m = new Machine();
  return *m;
}

void BM_DiscoveryFirstPass(benchmark::State& state) {
  std::unique_ptr<Machine> fresh;
  for (auto _ : state) {
    state.PauseTiming();
    fresh.reset();  // the folders of the last pass go outside the timing
    fresh = std::make_unique<Machine>();
    skills::Store store(fresh->home, fresh->home / ".tovira", nullptr, {});
    state.ResumeTiming();
    auto catalog = store.catalog(fresh->workspace.string(), nullptr);
    benchmark::DoNotOptimize(catalog);
    state.PauseTiming();
    if (catalog.skills().size() != 500) state.SkipWithError("not every skill was found");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DiscoveryFirstPass)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DiscoveryWarm(benchmark::State& state) {
  Machine& m = machine();
  skills::Store store(m.home, m.home / ".tovira", nullptr, {});
  for (auto _ : state) benchmark::DoNotOptimize(store.catalog(m.workspace.string(), nullptr));
}
BENCHMARK(BM_DiscoveryWarm)->Unit(benchmark::kMillisecond);

// What a turn's preparation does with the catalog: the list in the instructions and the
// skills the message names.
void BM_TurnSkills(benchmark::State& state) {
  Machine& m = machine();
  skills::Store store(m.home, m.home / ".tovira", nullptr, {});
  std::string message = state.range(0) ? m.message : std::string("no skill named here");
  for (auto _ : state) {
    auto catalog = store.catalog(m.workspace.string(), nullptr);
    std::string text = catalog.instructions(200000) + catalog.selected(message);
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(state.range(0) ? "32 selected" : "none selected");
}
BENCHMARK(BM_TurnSkills)->Arg(0)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
