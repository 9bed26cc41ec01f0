// The HTTP part (platform/http/part.hpp): the transfer engine over libcurl behind one table.
// Built as a file of its own beside the executable, and linked straight into the programs
// that carry the engine themselves (the tests, the fuzz targets, the automation build).
#include "platform/http/part.hpp"

extern "C" __attribute__((visibility("default"))) const tovira::platform::http::detail::HttpTable*
tovira_http_engine() {
  namespace detail = tovira::platform::http::detail;
  static const detail::HttpTable table{
      .revision = detail::HttpTable::kRevision,
      .create = &detail::engine_create,
      .shutdown = &detail::engine_shutdown,
      .active = &detail::engine_active,
      .on_engine_thread = &detail::on_engine_thread,
      .start = &detail::engine_start,
      .abort = &detail::transfer_abort,
      .abort_after = &detail::transfer_abort_after,
      .describe = &detail::describe_request,
      .resume = &detail::transfer_resume,
  };
  return &table;
}
