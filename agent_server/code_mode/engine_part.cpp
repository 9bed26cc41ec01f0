// The engine's calls as the rest of the program makes them, each through the script engine
// part, opened on the first.
#include <atomic>

#include "agent_server/code_mode/engine/part.hpp"
#include "platform/module/module.hpp"

// Weak: a program that links the engine in defines it; the executable and the agent server's
// part do not, and open the file instead.
extern "C" const tovira_app_server::code_mode::EngineTable* tovira_script_engine() __attribute__((weak));

namespace tovira_app_server::code_mode {

using tovira::platform::Result;

namespace {
// The table once loaded, for the crash handler, which may not wait for the loader's lock.
std::atomic<const EngineTable*> g_loaded{nullptr};
}  // namespace

Result<const EngineTable*> engine_part() {
  static tovira::platform::module::Part<EngineTable> part(kEnginePartFile, kEnginePartEntry, "script engine",
                                                          &tovira_script_engine);
  auto table = part.get();
  if (table) g_loaded.store(*table, std::memory_order_release);
  return table;
}

Result<void> execute(RunParams params) {
  auto engine = engine_part();
  if (!engine) return std::unexpected(engine.error());
  return (*engine)->execute(std::move(params));
}

// A part that cannot be loaded is left for the run to meet and report as its outcome.
void prepare_engine() {
  if (auto engine = engine_part()) (*engine)->prepare_engine();
}

void prepare_catalog(std::string summary_json) {
  if (auto engine = engine_part()) (*engine)->prepare_catalog(std::move(summary_json));
}

void rouse_engine() {
  if (auto engine = engine_part()) (*engine)->rouse_engine();
}

bool engine_memory_crash() {
  // An engine never loaded never ended the process.
  const EngineTable* engine = g_loaded.load(std::memory_order_acquire);
  return engine && engine->memory_crash();
}

}  // namespace tovira_app_server::code_mode
