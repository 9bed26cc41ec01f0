// The agent server alone on standard input and output, for scripting: one JSON-RPC frame
// per line in; replies and notifications, one per line, out.
#pragma once

namespace tovira_desktop {
int run_stdio_server();
}  // namespace tovira_desktop
