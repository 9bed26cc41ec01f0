// The script prelude: JavaScript that builds the globals a cell sees from the host object.
#pragma once

namespace tovira_app_server::code_mode::engine_detail {
extern const char* const kPrelude;
}
