// Who holds a local TCP port in the listening state, as far as this user can see: this
// process, another process of this same program (a second Tovira), or something else.
#pragma once

#include <cstdint>

namespace tovira_desktop::browser::extension {

enum class PortHolder { Unknown, ThisProcess, ThisProgram, Other };

// Reads /proc/net/tcp{,6} for a listening socket on `port` and looks for it among the open
// files of the processes this user may read; bounded in the processes and files it visits.
PortHolder port_holder(uint16_t port);

}  // namespace tovira_desktop::browser::extension
