// The script engine part's one entry (desktop/engine_part.map makes it the file's only
// visible symbol).
#include "agent_server/code_mode/engine/part.hpp"

extern "C" __attribute__((visibility("default"))) const tovira_app_server::code_mode::EngineTable*
tovira_script_engine() {
  namespace cm = tovira_app_server::code_mode;
  static const cm::EngineTable table{
      .revision = cm::EngineTable::kRevision,
      .execute = &cm::engine_detail::execute,
      .prepare_engine = &cm::engine_detail::prepare_engine,
      .prepare_catalog = &cm::engine_detail::prepare_catalog,
      .rouse_engine = &cm::engine_detail::rouse_engine,
      .memory_crash = &cm::engine_detail::engine_memory_crash,
  };
  return &table;
}
