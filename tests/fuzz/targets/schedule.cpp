// The schedule file as it is found on disk: every task and its rule read, each task's view
// and next fire time computed; and a run report as the model writes it.
#include "agent_server/schedule/schedule.hpp"
#include "platform/json/json.hpp"
#include "tests/fuzz/support/peer.hpp"
#include "tests/fuzz/support/target.hpp"

namespace schedule = tovira_app_server::schedule;
namespace ptime = tovira::platform::time;

TOVIRA_FUZZ_TARGET(schedule) {
  static const ptime::Zone zone = ptime::Zone::named("Asia/Shanghai").value_or(ptime::Zone::utc());
  static const ptime::Zone dst = ptime::Zone::named("America/New_York").value_or(ptime::Zone::utc());
  constexpr ptime::Millis now = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  auto file = tovira::fuzz::scratch() / "tasks.json";
  tovira::fuzz::write_file(file, input);
  if (auto tasks = schedule::Store::read(file)) {
    for (const auto& task : *tasks) {
      (void)task.view(now, zone);
      (void)task.next_run(now, dst);
      (void)task.rule.due(task.anchor_at, now, dst);
      (void)task.to_json();
    }
  }
  (void)schedule::Report::parse(input);
  if (auto value = tovira::platform::json::parse(input)) {
    if (auto rule = schedule::Rule::from_json(*value)) {
      if (rule->normalize()) {
        (void)rule->next(now, now - 86'400'000, dst);
        (void)rule->due(now - 3'600'000, now, zone);
      }
    }
  }
}
