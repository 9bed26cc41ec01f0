// Memory the connections kept between operations hold while nothing runs.
#pragma once

#include <cstddef>

namespace tovira::platform::sqlite {

// Drops the page caches of every connection kept idle for reuse (and of each file's log
// keeper): for a process with no operation running, which would rather give those pages back
// than keep them for an operation that may come much later and reads them again in
// microseconds from the system's own cache. Returns the bytes SQLite freed.
std::size_t release_idle_memory();

}  // namespace tovira::platform::sqlite
