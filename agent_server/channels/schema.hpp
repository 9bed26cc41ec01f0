// The six channel tables: created, brought up to date and legacy rows (from before
// connections existed) adopted into a default connection. Idempotent: it runs at the
// start of every channel write.
#pragma once

#include "agent_server/channels/channels.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::schema {

// On an open write transaction; the plugins and plugin_configs tables already exist.
tovira::platform::Result<void> ensure(Connection& conn);
// The tables and columns alone, without the adoption of legacy rows: what a schema that has
// not changed since it last ran needs no more.
tovira::platform::Result<void> ensure_tables(Connection& conn);
// The legacy rows adopted, on a schema `ensure_tables` brought up to date.
tovira::platform::Result<void> adopt(Connection& conn);

}  // namespace tovira_app_server::channels::schema
