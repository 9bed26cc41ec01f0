// The script engine part: SpiderMonkey with the engine over it (engine.hpp), kept in a file
// of its own beside the executable and loaded when a Code Mode worker starts, or by the
// first cell a process runs itself, so the agent server, the window and every other start
// that runs no JavaScript map none of it. Programs that link the engine in (the tests, the
// benches, the fuzz targets, the automation build) use the linked-in table and open no
// file. What needs no engine (output pieces, byte-limited prefixes) stays outside it.
#pragma once

#include <cstdint>
#include <string>

#include "agent_server/code_mode/engine/engine.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode {

// What the part offers: the engine.hpp calls of the same names, over our own types.
struct EngineTable {
  // Raised whenever a member is added, moved or changes type.
  static constexpr std::uint32_t kRevision = 1;
  std::uint32_t revision = kRevision;
  tovira::platform::Result<void> (*execute)(RunParams params) = nullptr;
  void (*prepare_engine)() = nullptr;
  void (*prepare_catalog)(std::string summary_json) = nullptr;
  void (*rouse_engine)() = nullptr;
  // Async-signal-safe, as engine_memory_crash is.
  bool (*memory_crash)() = nullptr;
};

inline constexpr const char* kEnginePartFile = "tovira-engine.so";
inline constexpr const char* kEnginePartEntry = "tovira_script_engine";

// The part's table, loaded on the first call; "the script engine part is missing: reinstall"
// (with the loader's reason) when it cannot be.
tovira::platform::Result<const EngineTable*> engine_part();

namespace engine_detail {
// The engine itself, which only the part's table names.
tovira::platform::Result<void> execute(RunParams params);
void prepare_engine();
void prepare_catalog(std::string summary_json);
void rouse_engine();
bool engine_memory_crash();
}  // namespace engine_detail

}  // namespace tovira_app_server::code_mode
