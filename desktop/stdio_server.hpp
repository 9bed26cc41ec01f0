// The agent server alone on standard input and output, for scripting: one JSON-RPC frame
// per line in; replies and notifications, one per line, out.
#pragma once

namespace tovira_desktop {
int run_stdio_server();
// Off in every mode: the process holds keys and tokens in memory.
void disable_core_dumps();
}  // namespace tovira_desktop
